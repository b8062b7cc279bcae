// Device sources: serial port naming, USB lists and the watcher, on the fake source and on the
// machine's own tty subsystem.
#include <gtest/gtest.h>

#include "PtyPair.h"
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/devices.h"
#include "platform/serial.h"

using namespace devices;
namespace fs = std::filesystem;

namespace {


// Each test gets a temporary folder with the records in dev and ports.ini beside it, outside the
// watched folder. problems_ collects the reports and is guarded by lock_, because some arrive from
// other threads.
class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/devices-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "dev");
    SetDeviceProblemSink([this](const std::string& t) {
      std::lock_guard<std::mutex> hold(lock_);
      problems_.push_back(t);
    });
    // An empty [Ports] section, so that a test starts without entries of its own or of the
    // machine.
    Ports("");
  }
  void TearDown() override {
    // The sink captures this fixture, so it is taken out before the fixture goes.
    SetDeviceProblemSink(nullptr);
    win::SetCommPortSettingsFile("");
    fs::remove_all(dir_);
  }
  void Ports(const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // settings are pointed at it.
    std::ofstream(dir_ / "ports.ini") << "[Ports]\n" << text;
    win::SetCommPortSettingsFile((dir_ / "ports.ini").string());
  }
  // Written whole (a rename), as a watcher must never see half a record.
  void Record(const std::string& name, const std::string& text) {
    // The leading dot keeps the half-written file from being taken for a record. The stream has
    // closed before the rename, which the watcher sees as a move into the folder.
    std::ofstream(dir_ / "dev" / ".tmp") << text;
    fs::rename(dir_ / "dev" / ".tmp", dir_ / "dev" / name);
  }
  bool HasProblem(const std::string& part) {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& p : problems_)
      if (p.find(part) != std::string::npos) return true;
    return false;
  }
  fs::path dir_;
  std::mutex lock_;
  std::vector<std::string> problems_;
};

// Covers each way a port is listed or refused: two entries naming real terminals, a relative path,
// a regular file, and default ports with and without a UART. The expected order is by number;
// sorted as text, COM10 would come before COM2.
TEST_F(DevicesTest, SerialPortsFollowThePortMapping) {
  PtyPair a, b;
  Ports("COM2=" + a.slave + "\nCOM4=relative/tty\nCOM5=" + (dir_ / "ports.ini").string() + "\nCOM7=" + b.slave + "\n");
  Record("s9", "subsystem=tty\ndevnode=/dev/ttyS9\nuart=1\n");
  Record("s2", "subsystem=tty\ndevnode=/dev/ttyS2\nuart=0\n");
  Record("usb0", "subsystem=tty\ndevnode=/dev/ttyUSB0\n");
  auto source = OpenFakeSource((dir_ / "dev").string());
  ASSERT_TRUE(source);
  // COM10 is the UART at ttyS9; ttyS2 has no UART behind it; ttyUSB0 has no port number.
  EXPECT_EQ(source->SerialPorts(), (std::vector<std::string>{"COM2", "COM7", "COM10"}));
  EXPECT_TRUE(HasProblem("COM4 names relative/tty"));
  EXPECT_TRUE(HasProblem("COM5 names"));
  EXPECT_TRUE(HasProblem("/dev/ttyUSB0 has no port number"));
  EXPECT_TRUE(HasProblem("/dev/ttyS2 has no port number"));
}

// While the port is held, IsTerminalPath must say yes, whether its own open succeeds or fails with
// EBUSY.
TEST_F(DevicesTest, AHeldTerminalIsStillListed) {
  PtyPair a;
  Ports("COM1=" + a.slave + "\n");
  win::HCOMM held = win::OpenCommPort("COM1");
  ASSERT_NE(held, nullptr);
  auto source = OpenFakeSource((dir_ / "dev").string());
  EXPECT_EQ(source->SerialPorts(), (std::vector<std::string>{"COM1"}));
  win::CloseCommPort(held);
}

// "abc" and "0ABC" are the same vendor, as are "123" and "0123" the same product, so a and b
// match, while c differs in its product. b is written first but a is listed first, which shows the
// order is by name.
TEST_F(DevicesTest, UsbDevicesByIdsInNameOrderAndBadRecordsSkipped) {
  Record("b", "subsystem=usb\ndevnode=/dev/bus/usb/001/005\nvendor=abc\nproduct=0123\nconfigured=1\n");
  Record("a", "subsystem=usb\ndevnode=/dev/bus/usb/001/004\nvendor=0ABC\nproduct=123\n");
  Record("c", "subsystem=usb\ndevnode=/dev/bus/usb/001/006\nvendor=0abc\nproduct=0124\nconfigured=1\n");
  // Each bad record fails a different check. All but x4 and x6 name a usb device, so a check that
  // let one through could show up in the list or leave its report missing.
  const struct {
    const char* name;
    std::string text;
    const char* problem;
  } bad[] = {
      {"x1", "subsystem=usb\ndevnode=/dev/x\nvendor=zz\nproduct=1\n", "x1: bad vendor id"},
      {"x2", "subsystem=usb\ndevnode=/dev/x\nvendor=1\nproduct=12345\n", "x2: bad product id"},
      {"x3", "subsystem=usb\ndevnode=/dev/x\nvendor=1\n", "x3: no vendor or product id"},
      {"x4", "subsystem=net\ndevnode=/dev/x\n", "x4: no subsystem"},
      {"x5", "subsystem=usb\ndevnode=dev/x\nvendor=abc\nproduct=123\n", "x5: no absolute devnode"},
      {"x6", "garbage\n", "x6: line without"},
      {"x7", "subsystem=usb\ndevnode=/dev/x\nvendor=abc\nproduct=123\n# " + std::string(kMaxDeviceRecordBytes, 'p') + "\n",
       "x7: longer than"},
      {"x8", "subsystem=usb\ndevnode=/" + std::string(PATH_MAX, 'd') + "\nvendor=abc\nproduct=123\n",
       "x8: devnode longer than a path can be"},
  };
  for (const auto& b : bad) Record(b.name, b.text);
  auto source = OpenFakeSource((dir_ / "dev").string());
  // Two devices in spite of the eight bad records: one refused file does not stop the enumeration.
  const auto found = source->UsbDevices(0x0abc, 0x0123);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].deviceId, "USB\\VID_0ABC&PID_0123\\a");
  EXPECT_EQ(found[0].devNode, "/dev/bus/usb/001/004");
  // Record a has no configured line, which counts as not configured.
  EXPECT_FALSE(found[0].configured);
  EXPECT_EQ(found[1].devNode, "/dev/bus/usb/001/005");
  EXPECT_TRUE(found[1].configured);
  for (const auto& b : bad) EXPECT_TRUE(HasProblem(b.problem)) << b.name;
  EXPECT_EQ(OpenFakeSource((dir_ / "none").string()), nullptr);
}

// Each enumeration reads only the records that changed since the last one: a bad record is
// reported once, and again when it is written anew.
TEST_F(DevicesTest, OnlyChangedRecordsAreReadAgain) {
  Record("a", "subsystem=usb\ndevnode=/dev/bus/usb/001/004\nvendor=1\nproduct=2\n");
  Record("bad", "garbage\n");
  auto source = OpenFakeSource((dir_ / "dev").string());
  // Matches "device record bad: ...", the report that carries the file name.
  const auto reports = [&] {
    std::lock_guard<std::mutex> hold(lock_);
    return std::count_if(problems_.begin(), problems_.end(), [](const std::string& p) { return p.find("bad:") != std::string::npos; });
  };
  // Three enumerations but a single report: the refusal is cached along with the file's stamp.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(source->UsbDevices(1, 2).size(), 1u);
  EXPECT_EQ(reports(), 1);
  // The rename puts a new file under the old name, so the stamp differs and the record is read
  // again, this time as a good one.
  Record("bad", "subsystem=usb\ndevnode=/dev/bus/usb/001/009\nvendor=1\nproduct=2\n");
  EXPECT_EQ(source->UsbDevices(1, 2).size(), 2u);
  // A deleted record must leave the result as well, and not live on in the cache.
  fs::remove(dir_ / "dev" / "a");
  const auto left = source->UsbDevices(1, 2);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].devNode, "/dev/bus/usb/001/009");
  Record("bad", "garbage again\n");
  EXPECT_TRUE(source->UsbDevices(1, 2).empty());
  // The second report comes from the second bad text; the good version in between gave none.
  EXPECT_EQ(reports(), 2);
}

// The enumeration runs on a second thread, because it returns only after this one removes .stall.
TEST_F(DevicesTest, AStallHoldsTheEnumerationUntilItGoes) {
  Record("a", "subsystem=usb\ndevnode=/dev/bus/usb/001/004\nvendor=1\nproduct=2\n");
  std::ofstream(dir_ / "dev" / ".stall") << "";
  auto source = OpenFakeSource((dir_ / "dev").string());
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_EQ(source->UsbDevices(1, 2).size(), 1u);
    done = true;
  });
  while (!HasProblem("stalled")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The report is sent after .stalled is created and before the wait begins, so both checks hold
  // here without a further delay.
  EXPECT_FALSE(done);
  EXPECT_TRUE(fs::exists(dir_ / "dev" / ".stalled"));
  fs::remove(dir_ / "dev" / ".stall");
  t.join();
  EXPECT_TRUE(done);
  // Records removes .stalled before it reads the folder, so it is gone once the thread has been
  // joined.
  EXPECT_FALSE(fs::exists(dir_ / "dev" / ".stalled"));
}

TEST_F(DevicesTest, TheWatcherReportsUsbArrivalsAndRemovalsWithTheirIds) {
  // Present before the watch starts: it must cause no arrival, yet its removal must carry ids.
  Record("old", "subsystem=usb\ndevnode=/dev/bus/usb/001/002\nvendor=1\nproduct=2\n");
  auto source = OpenFakeSource((dir_ / "dev").string());
  // These three are declared before the monitor and so outlive it; its destructor joins the thread
  // that uses them.
  std::mutex m;
  std::condition_variable cv;
  std::vector<UsbEvent> events;
  auto monitor = source->WatchUsb([&](const UsbEvent& e) {
    std::lock_guard<std::mutex> hold(m);
    events.push_back(e);
    cv.notify_all();
  });
  ASSERT_TRUE(monitor);
  auto waitFor = [&](std::size_t n) {
    std::unique_lock<std::mutex> hold(m);
    // The 20 seconds are only a limit for a failing run; the wait ends as soon as the events are
    // there.
    return cv.wait_for(hold, std::chrono::seconds(20), [&] { return events.size() >= n; });
  };
  Record("tty", "subsystem=tty\ndevnode=/dev/ttyS0\nuart=1\n");  // not USB: no event
  Record("new", "subsystem=usb\ndevnode=/dev/bus/usb/001/003\nvendor=abc\nproduct=def\n");
  ASSERT_TRUE(waitFor(1));
  // A tty record was never remembered, so its removal is silent too. A stray event would break the
  // count of two or the ids checked below.
  fs::remove(dir_ / "dev" / "tty");
  fs::remove(dir_ / "dev" / "old");  // known from before the watch began
  ASSERT_TRUE(waitFor(2));
  // Declared after the monitor, so the lock is released before the monitor is destroyed, and a
  // callback still running could finish.
  std::lock_guard<std::mutex> hold(m);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[0].removal);
  EXPECT_EQ(events[0].vendor, 0xabc);
  EXPECT_EQ(events[0].product, 0xdef);
  EXPECT_TRUE(events[1].removal);
  EXPECT_TRUE(events[1].hasIds);
  EXPECT_EQ(events[1].vendor, 1);
  EXPECT_EQ(events[1].product, 2);
}

TEST(UsbProductText, ParsesTheUdevForm) {
  // The bcd part may be absent, as in "abcd/ef01". Refused are a text without a slash, a vendor of
  // five digits and one that is not hex.
  const struct {
    const char* text;
    bool ok;
    std::uint16_t vendor, product;
  } cases[] = {
      {"4f9/42/100", true, 0x4f9, 0x42}, {"abcd/ef01", true, 0xabcd, 0xef01}, {"", false, 0, 0},
      {"4f9", false, 0, 0},              {"12345/1/0", false, 0, 0},          {"x/1/0", false, 0, 0},
  };
  for (const auto& c : cases) {
    std::uint16_t v = 0, p = 0;
    EXPECT_EQ(ParseUsbProduct(c.text, &v, &p), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.vendor) << c.text;
      EXPECT_EQ(p, c.product) << c.text;
    }
  }
}

// The machine's own tty subsystem, read without udevd.
TEST_F(DevicesTest, UdevListsTheMachinesRealUarts) {
  auto source = OpenUdevSource();
  ASSERT_TRUE(source);
  PtyPair a;
  // The pseudo terminal gives the list one sure entry even on a machine without a UART. Its high
  // number puts it behind the usual ttyS ports, so it is expected last.
  Ports("COM200=" + a.slave + "\n");
  const auto names = source->SerialPorts();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "COM200");
  // One name means only the pseudo terminal was found, so there is no UART path to check.
  if (names.size() == 1) GTEST_SKIP() << "this machine has no real serial UART";
  for (const auto& n : names) {
    const std::string path = win::CommPortDevicePath(n.c_str());
    EXPECT_TRUE(fs::exists(path)) << n << " " << path;
  }
  // Ids that no attached device is expected to have: the query must come back empty and not fail.
  EXPECT_TRUE(source->UsbDevices(0xfffe, 0xfffd).empty());
}

}  // namespace
