// The automation object's port and USB lists over the fake device source, with pseudo-terminals
// as the ports; a recording window stands in for the dialog.
#include <gtest/gtest.h>

#include "PtyPair.h"
#include "ZindleFolder.h"
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "ZindleApp.h"
#include "ZindleDlgAutoProxy.h"
#include "common/Logger.h"
#include "platform/serial.h"
#include "platform/test_time.h"

// Exercises CZindleDlgAutoProxy in the test's own process and checks both the lists it keeps and
// the ones it posts to a window. Settings, ports and USB records are files in a temporary folder,
// so a test writes them before NewObject when the first enumeration is to see them. NewObject
// initialises, enumerates and pumps the message queue; ListRecorder turns the posted messages into
// four vectors. Those vectors are current only after a Pump, while the object's own lists can be
// read directly. Log records are collected through a hook for the tests to count or search.
extern char** environ;

using namespace win;
namespace fs = std::filesystem;

namespace {


// The dialog's side of WM_LIST_RESET / WM_LIST_ADD_STRING: the four lists as they stand.
class ListRecorder : public Window {
 public:
  ListRecorder() { Create("ListRecorder", nullptr); }
  std::vector<std::string> lists[kZindleListCount];

 protected:
  LRESULT WndProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (msg == WM_LIST_RESET && wParam < kZindleListCount) lists[wParam].clear();
    if (msg == WM_LIST_ADD_STRING) {
      // The receiver owns the posted Bstr. It is deleted outside the range check, so a text for a
      // list number that does not exist is freed too. A null Bstr is recorded as an empty text.
      auto* text = reinterpret_cast<Bstr*>(lParam);
      if (wParam < kZindleListCount) lists[wParam].push_back(text->value_or(""));
      delete text;
    }
    return Window::WndProc(msg, wParam, lParam);
  }
};

// Dispatches what is queued for this thread and returns once the queue is empty, without waiting.
// Work posted later by another thread needs another call, which is why the watcher test pumps
// repeatedly.
void Pump() {
  MSG msg;
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
}

class PortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = folder_.dir;
    CoInitialize();
    // The hook captures this, so TearDown has to remove it before the fixture is destroyed.
    common::SetLogHook([this](const common::LogRecordView& r) {
      std::lock_guard<std::mutex> hold(lock_);
      log_.push_back(r.info);
    });
    // Set before a test creates an object, so that the messages of the first enumeration already
    // reach the recorder.
    app_.SetDialogWindow(dialog_.GetSafeHwnd());
    RouteDeviceProblemsToLog();
    folder_.Settings("Device2=vid_0abc&pid_0002\n");
  }
  void TearDown() override {
    // Objects are released before the last pump, so that texts still in the queue reach the
    // recorder and are freed there.
    for (auto* o : objects_) o->Release();
    Pump();
    common::SetLogHook(nullptr);
    devices::SetDeviceProblemSink(nullptr);
    SetCommPortSettingsFile("");
  }
  // Ports COM<n> on pseudo-terminals.
  void Ports(std::initializer_list<int> numbers) {
    // Opening the file truncates it, so a second call replaces the port list. The pairs stay in
    // ptys_ until the fixture ends, which keeps the slave paths valid. Ports({1, 3}) writes one
    // COM1 line and one COM3 line, each with its own terminal.
    std::ofstream out(dir_ / "ports.ini");
    out << "[Ports]\n";
    for (int n : numbers) {
      ptys_.push_back(std::make_unique<PtyPair>());
      out << "COM" << n << "=" << ptys_.back()->slave << "\n";
    }
  }
  // Repeats the Device2 line from SetUp and puts extra after it. The extra text can carry on the
  // same section, as with a Device3 line, or open a new one such as [Modems].
  void Zindle(const std::string& extra) { folder_.Settings("Device2=vid_0abc&pid_0002\n" + extra); }
  void Record(const std::string& name, const std::string& text) { folder_.Record(name, text); }
  static std::string Copier(const std::string& node, const char* product = "0001", bool configured = true) {
    return ZindleFolder::UsbRecord(node, product, configured);
  }
  // The reference from new stays with objects_ and is released in TearDown, so callers must not
  // release the pointer they get. Passing false for init or enumerate leaves that step to the
  // test, for cases where its order or failure matters.
  CZindleDlgAutoProxy* NewObject(bool init = true, bool enumerate = true) {
    auto* o = new CZindleDlgAutoProxy;
    objects_.push_back(o);
    if (init) {
      EXPECT_TRUE(o->InitializeServer());
    }
    if (enumerate) o->EnumCommunicationPorts();
    Pump();
    return o;
  }
  // Counts records equal to the whole text, so a trailing newline matters, as in
  // "EnumUSBDevices\n". Logged, in contrast, accepts a match anywhere in a record.
  int LogCount(const std::string& text) {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<int>(std::count(log_.begin(), log_.end(), text));
  }
  bool Logged(const std::string& part) {
    std::lock_guard<std::mutex> hold(lock_);
    return std::any_of(log_.begin(), log_.end(), [&](const std::string& s) { return s.find(part) != std::string::npos; });
  }

  ZindleFolder folder_;
  fs::path dir_;
  CZindleApp app_;
  ListRecorder dialog_;
  std::vector<std::unique_ptr<PtyPair>> ptys_;
  std::vector<CZindleDlgAutoProxy*> objects_;
  // Guards log_, so that a record logged on another thread cannot change the vector during a
  // search.
  std::mutex lock_;
  std::vector<std::string> log_;
};

using Nums = std::vector<unsigned>;
using Texts = std::vector<std::string>;

TEST_F(PortsTest, AModemPortLeavesTheSerialListAfterTheFirstCall) {
  Ports({1, 3});
  Zindle("[Modems]\nPorts=COM3, COM4\n");  // COM4 does not exist
  auto* o = NewObject();
  EXPECT_EQ(o->SerialPorts(), (Nums{1}));
  EXPECT_EQ(o->ModemPorts(), (Nums{3}));
  EXPECT_EQ(o->FreeSerialPorts(), (Nums{1}));
  EXPECT_EQ(o->FreeModemPorts(), (Nums{3}));
  // The object already keeps COM3 out of its serial list, but the window's list 0 still shows it
  // after the first enumeration. The second enumeration drops it there.
  EXPECT_EQ(dialog_.lists[0], (Texts{"COM1", "COM3"}));
  EXPECT_EQ(dialog_.lists[1], (Texts{"COM3"}));
  o->EnumCommunicationPorts();
  Pump();
  EXPECT_EQ(dialog_.lists[0], (Texts{"COM1"}));
  EXPECT_EQ(dialog_.lists[1], (Texts{"COM3"}));
}

TEST_F(PortsTest, PortNumbersFromNames) {
  // "COM" is matched case-sensitively and anywhere in the name, and the digits after it are read
  // up to the first other character, so "xCOM7y" gives 7. With no digits a 0 is still added;
  // without "COM" nothing is.
  const struct {
    const char* name;
    Nums expect;
  } cases[] = {{"COM10", {10}}, {"COM1", {1}}, {"COM", {0}}, {"xCOM7y", {7}}, {"com3", {}}, {"LPT1", {}}};
  for (const auto& c : cases) {
    // AddComPortNumber appends to the list it is given, so each case starts with an empty one.
    Nums list;
    CZindleDlgAutoProxy::AddComPortNumber(c.name, list);
    EXPECT_EQ(list, c.expect) << c.name;
  }
  Ports({10});
  EXPECT_EQ(NewObject()->SerialPorts(), (Nums{10}));
}

TEST_F(PortsTest, AllocationsTakeFreePortsThenTheFirstThatOpens) {
  Ports({1, 2});
  auto* o = NewObject();
  // The free list starts as {1, 2}. Two calls use it up, and from then on the ports are tried in
  // order by opening them.
  EXPECT_EQ(o->GetAvailableSerialPort(), 1);
  EXPECT_EQ(o->GetAvailableSerialPort(), 2);
  EXPECT_TRUE(o->FreeSerialPorts().empty());
  EXPECT_EQ(o->GetAvailableSerialPort(), 1);  // not recorded: the same again
  EXPECT_EQ(o->GetAvailableSerialPort(), 1);
  // With COM1 held, the search moves on to 2; with both held, nothing opens and the result is -1.
  // That COM1 can be opened here shows that an allocation does not keep the port open.
  HCOMM one = OpenCommPort("COM1");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(o->GetAvailableSerialPort(), 2);
  HCOMM two = OpenCommPort("COM2");
  EXPECT_EQ(o->GetAvailableSerialPort(), -1);
  // No modem ports are configured, so there is nothing to hand out.
  EXPECT_EQ(o->GetAvailableModemPort(), -1);
  CloseCommPort(one);
  CloseCommPort(two);
}

TEST_F(PortsTest, LockAndRelease) {
  Ports({1, 2});
  auto* o = NewObject();
  HCOMM held = OpenCommPort("COM1");
  EXPECT_FALSE(o->LockSerialPort(1));  // busy: nothing changes
  EXPECT_EQ(o->FreeSerialPorts(), (Nums{1, 2}));
  o->ReleaseComPort(1);  // busy: not released
  EXPECT_EQ(o->FreeSerialPorts(), (Nums{1, 2}));
  CloseCommPort(held);
  o->ReleaseComPort(1);
  o->ReleaseComPort(1);
  // A release appends without looking for duplicates: {1, 2} becomes {1, 2, 1, 1} after two
  // releases of port 1.
  EXPECT_EQ(o->FreeSerialPorts(), (Nums{1, 2, 1, 1}));
  EXPECT_TRUE(o->LockSerialPort(1));  // one lock removes every copy
  EXPECT_EQ(o->FreeSerialPorts(), (Nums{2}));
  // Port 1 can be opened but is no longer in the free list, so a second lock fails. The modem lock
  // on 2 fails because 2 is free as a serial port, not as a modem port.
  EXPECT_FALSE(o->LockSerialPort(1));
  EXPECT_FALSE(o->LockModemPort(2));
  // Numbers outside 1-255 change nothing.
  for (LONG bad : {0, -1, 256, 0x7FFFFFFF, static_cast<LONG>(0x80000000)}) {
    // The values are those just outside the range, 0 and 256, then -1 and both ends of a 32-bit
    // LONG.
    o->ReleaseComPort(bad);
    EXPECT_FALSE(o->LockSerialPort(bad)) << bad;
    EXPECT_FALSE(o->LockModemPort(bad)) << bad;
  }
  EXPECT_EQ(o->FreeSerialPorts(), (Nums{2}));
  EXPECT_TRUE(o->FreeModemPorts().empty());
}

TEST_F(PortsTest, EnumerationBeforeInitializationListsNoPorts) {
  Ports({1});
  Record("copier", Copier("/dev/bus/usb/001/004"));
  auto* o = NewObject(false, true);
  EXPECT_TRUE(o->SerialPorts().empty());
  EXPECT_TRUE(o->UsbDevicePaths().empty());
  EXPECT_TRUE(o->InitializeServer());
  o->EnumCommunicationPorts();
  Pump();
  // After an enumeration that ran ahead of InitializeServer, the next one still lists no ports,
  // although it does pick up the copier.
  EXPECT_TRUE(o->SerialPorts().empty());
  EXPECT_TRUE(dialog_.lists[0].empty());
  EXPECT_EQ(o->UsbDevicePaths(), (Texts{"/dev/bus/usb/001/004"}));
  EXPECT_EQ(dialog_.lists[2], (Texts{"/dev/bus/usb/001/004"}));
}

TEST_F(PortsTest, NoCopier) {
  // The product matches a listed copier and the device is configured; the vendor alone keeps it
  // out.
  Record("other", "subsystem=usb\ndevnode=/dev/bus/usb/001/009\nvendor=1234\nproduct=0001\nconfigured=1\n");
  auto* o = NewObject();
  EXPECT_EQ(o->DefaultUSBDevicePath(), "");
  EXPECT_FALSE(o->USBDeviceAvailable(Bstr("/dev/bus/usb/001/009")));
  EXPECT_EQ(o->GetUSBDevicePathFromSerialNum(Bstr("No Serial Number")), "");
}

TEST_F(PortsTest, OneCopierIsListedWithItsPathAndNoSerialNumber) {
  Record("copier", Copier("/dev/bus/usb/001/004"));
  Record("idle", Copier("/dev/bus/usb/001/005", "0001", false));  // not configured: not listed
  auto* o = NewObject();
  // The last part of the id is the name of the record, and the hex digits of the ids appear in
  // upper case.
  EXPECT_EQ(o->UsbDeviceIdList(), (Texts{"USB\\VID_0ABC&PID_0001\\copier"}));
  EXPECT_EQ(o->UsbDevicePaths(), (Texts{"/dev/bus/usb/001/004"}));
  EXPECT_EQ(o->UsbSerialNumbers(), (Texts{"No Serial Number"}));
  EXPECT_EQ(o->DefaultUSBDevicePath(), "/dev/bus/usb/001/004");
  // The placeholder text works as a lookup key just like a real serial number. Both this lookup
  // and USBDeviceAvailable compare case-sensitively, as the refused variants below show.
  EXPECT_EQ(o->GetUSBDevicePathFromSerialNum(Bstr("No Serial Number")), "/dev/bus/usb/001/004");
  EXPECT_EQ(o->GetUSBDevicePathFromSerialNum(Bstr("no serial number")), "");
  EXPECT_TRUE(o->USBDeviceAvailable(Bstr("/dev/bus/usb/001/004")));
  EXPECT_FALSE(o->USBDeviceAvailable(Bstr("/DEV/BUS/USB/001/004")));
  EXPECT_EQ(dialog_.lists[2], (Texts{"/dev/bus/usb/001/004"}));
  EXPECT_EQ(dialog_.lists[3], (Texts{"No Serial Number"}));
}

TEST_F(PortsTest, OneDeviceUnderTwoIdsIsListedTwice) {
  // Device3 names ids that already match without it, as the test above shows. The path is added
  // once per matching entry with no check for duplicates, and the case of the hex digits makes no
  // difference.
  Zindle("Device3=vid_0ABC&pid_0001\n");
  Record("copier", Copier("/dev/bus/usb/001/004"));
  auto* o = NewObject();
  EXPECT_EQ(o->UsbDevicePaths(), (Texts{"/dev/bus/usb/001/004", "/dev/bus/usb/001/004"}));
}

TEST_F(PortsTest, EachPendingChangeRunsOneEnumeration) {
  Record("copier", Copier("/dev/bus/usb/001/004", "0002"));  // before the watch: no event of its own
  auto* o = NewObject();
  // NewObject has already enumerated, so the count is taken as a baseline and only the difference
  // is checked.
  const int before = LogCount("EnumUSBDevices\n");
  auto* n = o->Notifier();
  ASSERT_NE(n, nullptr);
  // Carries the Device2 ids from SetUp, 0abc and 0002, so the notifier accepts it.
  devices::UsbEvent ours{false, true, 0x0abc, 0x0002};
  n->OnDeviceChange(DBT_DEVICEARRIVAL, PackUsbEvent(ours));
  n->OnDeviceChange(DBT_DEVICEARRIVAL, PackUsbEvent(ours));
  // Other devices, events without ids and other events are ignored.
  n->OnDeviceChange(DBT_DEVICEARRIVAL, PackUsbEvent({false, true, 0x0abc, 0x0003}));
  n->OnDeviceChange(DBT_DEVICEREMOVECOMPLETE, PackUsbEvent({true, false, 0, 0}));
  n->OnDeviceChange(DBT_DEVNODES_CHANGED, 0);
  // OnDeviceChange only counts; the enumerations run when Pump dispatches messages. Two arrivals
  // therefore stay pending here and give two enumerations below, not one merged run.
  EXPECT_EQ(n->PendingArrivals(), 2);
  EXPECT_EQ(n->PendingRemovals(), 0);
  Pump();
  EXPECT_EQ(n->PendingArrivals(), 0);
  EXPECT_EQ(LogCount("EnumUSBDevices\n") - before, 2);
  // Still one path after several enumerations: each run rebuilds the list and does not add to it.
  EXPECT_EQ(o->UsbDevicePaths(), (Texts{"/dev/bus/usb/001/004"}));
}

TEST_F(PortsTest, TheWatcherRefreshesItsOwnObject) {
  auto* a = NewObject();
  auto* b = NewObject();
  Record("copier", Copier("/dev/bus/usb/001/004"));
  // Pumping lets a refresh run on this thread, and the short sleep gives the watcher time to
  // notice the file.
  const auto pump = [&] {
    Pump();
    Sleep(1);
  };
  // The result of the wait is not checked, because the two expectations after it show which object
  // missed the change.
  TestWaitUntil(
      [&] {
        return a->USBDeviceAvailable(Bstr("/dev/bus/usb/001/004")) && b->USBDeviceAvailable(Bstr("/dev/bus/usb/001/004"));
      },
      20000, pump);
  EXPECT_TRUE(a->USBDeviceAvailable(Bstr("/dev/bus/usb/001/004")));
  EXPECT_TRUE(b->USBDeviceAvailable(Bstr("/dev/bus/usb/001/004")));
  // Deleting the record file plays the part of unplugging the device.
  fs::remove(dir_ / "dev" / "copier");
  TestWaitUntil([&] { return !a->USBDeviceAvailable(Bstr("/dev/bus/usb/001/004")); }, 20000, pump);
  EXPECT_EQ(a->DefaultUSBDevicePath(), "");
}

TEST_F(PortsTest, BadCallsGetDispatchErrors) {
  Record("copier", Copier("/dev/bus/usb/001/004"));
  auto* o = NewObject();
  // Arguments are not converted: the text "1" is refused where a number is due, and the number 9
  // where a text is due. Ids 0 and 12 belong to no method.
  const struct {
    DISPID id;
    Args args;
    HRESULT hr;
  } cases[] = {
      {0, {}, DISP_E_MEMBERNOTFOUND},
      {12, {}, DISP_E_MEMBERNOTFOUND},
      {DISPID_ReleaseComPort, {}, DISP_E_BADPARAMCOUNT},
      {DISPID_LockSerialPort, {VARIANT::I4(1), VARIANT::I4(2)}, DISP_E_BADPARAMCOUNT},
      {DISPID_DefaultUSBDevicePath, {VARIANT::I4(1)}, DISP_E_BADPARAMCOUNT},
      {DISPID_LockModemPort, {VARIANT::Text("1")}, DISP_E_TYPEMISMATCH},
      {DISPID_USBDeviceAvailable, {VARIANT::I4(9)}, DISP_E_TYPEMISMATCH},
      {DISPID_ProcessUSBDeviceChange, {VARIANT::I4(1)}, DISP_E_TYPEMISMATCH},
  };
  for (const auto& c : cases) {
    DISPPARAMS p{c.args};
    VARIANT r;
    EXPECT_EQ(o->Invoke(c.id, DISPATCH_METHOD, &p, &r), c.hr) << c.id;
    // A refused call leaves the result variant empty.
    EXPECT_EQ(r.vt, VT_EMPTY) << c.id;
  }
  // Null, empty and very long texts: an empty text and false.
  for (const Bstr& text : {Bstr(), Bstr(""), Bstr(std::string(1 << 20, 'x'))}) {
    DISPPARAMS p{{VARIANT::Text(text)}};
    // One variant takes both results, so the second call also has to replace the text left by the
    // first with a boolean.
    VARIANT r;
    EXPECT_EQ(o->Invoke(DISPID_GetUSBDevicePathFromSerialNum, DISPATCH_METHOD, &p, &r), S_OK);
    EXPECT_EQ(r.vt, VT_BSTR);
    // The result is an empty text and not a null one, even when the argument was null.
    EXPECT_EQ(r.bstrVal, Bstr(""));
    EXPECT_EQ(o->Invoke(DISPID_USBDeviceAvailable, DISPATCH_METHOD, &p, &r), S_OK);
    EXPECT_EQ(r.vt, VT_BOOL);
    EXPECT_FALSE(r.boolVal);
  }
  DISPPARAMS none;
  VARIANT r;
  EXPECT_EQ(o->Invoke(DISPID_DefaultUSBDevicePath, DISPATCH_METHOD, &none, &r), S_OK);
  EXPECT_EQ(r.bstrVal, Bstr("/dev/bus/usb/001/004"));
  // Null parameters are accepted for a method without arguments, and initialising an object a
  // second time succeeds again.
  EXPECT_EQ(o->Invoke(DISPID_InitializeServer, DISPATCH_METHOD, nullptr, &r), S_OK);
  EXPECT_TRUE(r.boolVal);
}

TEST_F(PortsTest, MalformedSettingsFallBackAndAreLogged) {
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before it is loaded.
  std::ofstream(dir_ / "bad.ini") << "[USB]\nDevice1=vid_12&pid_0001\nDevice2=vid_0abc&pid_0002\n"
                                  << "[Modems]\nPorts=COM3 LPT1,COM0 COM256\n[Devices]\nSource=wmi\n";
  const ZindleSettings s = LoadZindleSettings((dir_ / "bad.ini").string());
  const ZindleSettings defaults;
  // "vid_12" has too few digits, so the first entry keeps its default, while the valid Device2
  // beside it is still taken.
  EXPECT_EQ(s.usbDevices[0], defaults.usbDevices[0]);
  EXPECT_EQ(s.usbDevices[1], (UsbDeviceIds{0x0abc, 0x0002}));
  // Spaces and commas both separate names. COM3 stays; LPT1 is no COM name, and 0 and 256 lie
  // outside 1 to 255.
  EXPECT_EQ(s.modemPorts, (Texts{"COM3"}));
  EXPECT_FALSE(s.fakeSource);
  for (const char* part : {"Device1", "LPT1", "COM0", "COM256", "not wmi"}) EXPECT_TRUE(Logged(part)) << part;
  std::ofstream(dir_ / "bad2.ini") << "[Devices]\nSource=fake\nFolder=relative\n";
  // A relative folder is refused, and the source then does not count as fake.
  EXPECT_FALSE(LoadZindleSettings((dir_ / "bad2.ini").string()).fakeSource);
  EXPECT_TRUE(Logged("absolute folder"));
}

TEST_F(PortsTest, AMissingSourceFailsInitialization) {
  // Replaces the file from SetUp. The folder is absolute, so the settings are accepted and it is
  // opening the source that fails.
  std::ofstream(dir_ / "Zindle.ini") << "[Devices]\nSource=fake\nFolder=/nonexistent/zindle\n";
  // Initialisation is left out here because NewObject expects it to succeed.
  auto* o = NewObject(false, false);
  EXPECT_FALSE(o->InitializeServer());
  EXPECT_TRUE(Logged("device source cannot be opened"));
}

// Ports held by another process through the serial library are listed but not available.
TEST_F(PortsTest, PortsHeldByAnotherProcess) {
  Ports({1, 2});
  int in[2], out[2];
  // With close-on-exec the child keeps only the ends duplicated onto its standard input and
  // output. If it inherited in[1], its input would never reach end of file and it would go on
  // holding the port.
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  const std::string holder = (fs::read_symlink("/proc/self/exe").parent_path() / "porthelper_port_holder").string();
  const std::string ini = (dir_ / "ports.ini").string();
  char* argv[] = {const_cast<char*>(holder.c_str()), const_cast<char*>(ini.c_str()), const_cast<char*>("COM2"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, holder.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops its copies of the child's ends; with out[1] still open, the read below would
  // hang if the child exited without printing.
  close(in[0]);
  close(out[1]);
  char buf[8] = {};
  // Blocks until the holder has printed "held", so COM2 is in use before the object enumerates. A
  // result of 0 means the holder ended without opening it.
  ASSERT_GT(read(out[0], buf, 5), 0);
  auto* o = NewObject();
  EXPECT_EQ(o->SerialPorts(), (Nums{1, 2}));
  EXPECT_EQ(o->FreeSerialPorts(), (Nums{1}));
  EXPECT_FALSE(CZindleDlgAutoProxy::IsPortAvailable(2));
  close(in[1]);  // the holder lets go
  int status = 0;
  // The holder closes the port before it exits, so waiting for the exit makes the check on port 2
  // below reliable.
  waitpid(pid, &status, 0);
  close(out[0]);
  EXPECT_TRUE(CZindleDlgAutoProxy::IsPortAvailable(2));
}

// The machine's own serial terminals, through udev.
TEST_F(PortsTest, TheMachinesSerialTerminals) {
  std::ofstream(dir_ / "Zindle.ini") << "[Devices]\nSource=udev\n";
  // The test assigns no ports of its own, so what is listed comes from the machine, and a machine
  // without terminals skips the test.
  std::ofstream(dir_ / "ports.ini") << "[Ports]\n";
  auto* o = NewObject();
  if (o->SerialPorts().empty()) GTEST_SKIP() << "this machine has no serial terminal";
  for (unsigned p : o->SerialPorts()) {
    // Maps the listed number back to its device path, which has to exist.
    const std::string path = CommPortDevicePath(("COM" + std::to_string(p)).c_str());
    EXPECT_TRUE(fs::exists(path)) << p;
  }
}

}  // namespace

namespace {

TEST_F(PortsTest, AWatcherThatCannotStartIsLoggedOnceAndEnumerationGoesOn) {
  // Initialised while the folder is still there, so that it is the first enumeration that finds
  // nothing to watch.
  auto* o = NewObject(true, false);
  fs::remove_all(dir_ / "dev");  // nothing to watch
  o->EnumCommunicationPorts();
  EXPECT_EQ(LogCount("RegisterForDeviceNotifications : USB device changes are not watched"), 1);
  fs::create_directories(dir_ / "dev");
  Record("copier", Copier("/dev/bus/usb/001/004"));
  // The folder is back, and these calls find the copier directly, with no message pumped. The
  // count below stays at 1, so the message is not repeated.
  o->EnumCommunicationPorts();
  o->EnumCommunicationPorts();
  EXPECT_EQ(o->UsbDevicePaths(), (Texts{"/dev/bus/usb/001/004"}));
  EXPECT_EQ(LogCount("RegisterForDeviceNotifications : USB device changes are not watched"), 1);
}

}  // namespace
