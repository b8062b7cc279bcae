// The driver extension through its exports: the USB link against a device served on a Unix
// socket, and the RNDIS link against a small copier on the loopback range.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "drvext/Gavrel.h"
#include "fake_copier.h"
#include "private_network.h"
#include "usb_folder.h"
#include "platform/thread.h"
#include "platform/test_time.h"
#include "platform/usb.h"

namespace {

namespace fs = std::filesystem;
using fake::Be16;
using fake::Be32;
using fake::Bytes;
using fake::Put16;
using fake::Put32;
using fake::RpcCall;
using win::DWORD;

// Divides the library's own time-outs so that losses show up quickly. The receive silence of 13 s
// that drops an RNDIS link becomes 650 ms with 20. Tests in which a stalled machine must not look
// like a lost link set a smaller divisor themselves.
constexpr DWORD kDivisor = 20;
// An upper bound, not a delay: the waits return as soon as their condition holds, so a generous
// value costs time only when a test is failing.
constexpr int kWaitMs = 30000;


// One loaded copy of the library, beside its own settings file.
struct Gavrel {
  // The pointer types are taken from the declarations in the header, so a changed export signature
  // reaches the callers here without a second edit.
  decltype(&::InitializeUSBDriverExt) InitializeUSBDriverExt;
  decltype(&::InitializeProtocol) InitializeProtocol;
  decltype(&::ShutdownDriverExt) ShutdownDriverExt;
  decltype(&::SetSerialPortEx) SetSerialPortEx;
  decltype(&::TXEltPacket) TXEltPacket;

  // Gives a test a library with fresh state by copying the file into a folder of its own and
  // opening that copy. The dynamic loader recognises a file it has already loaded and would hand
  // back the same instance, so each folder must be new. The settings are written before dlopen, so
  // they are in place however early the library reads them.
  static Gavrel Load(const fs::path& folder, const std::string& settings) {
    // The library under test, linked by this program, sits in the build's bin folder.
    Dl_info info{};
    // dladdr maps the address of a linked export back to the shared object that holds it, which
    // avoids hard-coding the build folder. It returns 0 on failure.
    EXPECT_NE(::dladdr(reinterpret_cast<void*>(&::TXEltPacket), &info), 0);
    fs::copy_file(info.dli_fname, folder / "libGavrel.so", fs::copy_options::overwrite_existing);
    std::ofstream(folder / "MorvKivoSetup32.ini") << settings;
    // Each copy has its own state; copies stay loaded until the program ends.
    void* h = ::dlopen((folder / "libGavrel.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(h, nullptr) << ::dlerror();
    Gavrel g{};
    // The names are looked up as plain text, so the exports need C linkage; a C++ mangled name
    // would not be found.
    g.InitializeUSBDriverExt = reinterpret_cast<decltype(g.InitializeUSBDriverExt)>(::dlsym(h, "InitializeUSBDriverExt"));
    g.InitializeProtocol = reinterpret_cast<decltype(g.InitializeProtocol)>(::dlsym(h, "InitializeProtocol"));
    g.ShutdownDriverExt = reinterpret_cast<decltype(g.ShutdownDriverExt)>(::dlsym(h, "ShutdownDriverExt"));
    g.SetSerialPortEx = reinterpret_cast<decltype(g.SetSerialPortEx)>(::dlsym(h, "SetSerialPortEx"));
    g.TXEltPacket = reinterpret_cast<decltype(g.TXEltPacket)>(::dlsym(h, "TXEltPacket"));
    return g;
  }
};

// The caller's thread with its owner window; records what the library posts and sends to it.
class Owner {
 public:
  // A record of one call to the window procedure. For a status message w is the kind and l the
  // value. For a packet the bytes are copied into packet and l is set to 0, because the pointer it
  // carried ends with the call.
  struct Message {
    win::UINT msg;
    win::WPARAM w;
    win::LPARAM l;
    Bytes packet;
  };

  // The window is created inside the new thread because messages are dispatched on the thread that
  // created their window. The constructor returns only once hwnd_ is set, and hwnd_ does not
  // change after that, which is why hwnd() can read it without the lock.
  Owner() {
    thread_ = std::thread([this] {
      win::HWND hwnd = win::CreateWindow("GavrelOwner", "TarnelMsgWnd", [this](win::HWND h, win::UINT m, win::WPARAM w, win::LPARAM l) {
        return Proc(h, m, w, l);
      });
      {
        std::lock_guard<std::mutex> g(lock_);
        hwnd_ = hwnd;
      }
      changed_.notify_all();
      // GetMessage gives 0 for the quit message and a negative value on an error; both end the
      // loop.
      win::MSG msg;
      while (win::GetMessage(&msg, nullptr, 0, 0) > 0) win::DispatchMessage(&msg);
      win::DestroyWindow(hwnd);
    });
    std::unique_lock<std::mutex> g(lock_);
    changed_.wait(g, [this] { return hwnd_ != nullptr; });
  }
  // PostQuitMessage ends the loop of the thread that calls it, so it has to go through Run to
  // reach the owner's thread; called directly it would leave join waiting. A packet still held in
  // Proc would block this Run as well, so holding must be switched off before an Owner is
  // destroyed.
  ~Owner() {
    Run([] { win::PostQuitMessage(0); });
    thread_.join();
  }

  win::HWND hwnd() const { return hwnd_; }

  // Runs f on the owner's thread (as the driver box calls the library) and waits for it.
  void Run(std::function<void()> f) { win::SendMessage(hwnd_, win::WM_APP + 1, 0, reinterpret_cast<win::LPARAM>(&f)); }
  // Runs f from the thread's message loop, so only after whatever the thread is running now has
  // returned (a sent call is answered inside any wait of that thread).
  void RunQueued(std::function<void()> f) {
    // The posted message carries the address of call, and call refers to done and f, all of them
    // in this frame. PostMessage returns before they are used, so the wait at the end is what
    // keeps them alive long enough.
    bool done = false;
    std::function<void()> call = [&] {
      f();
      std::lock_guard<std::mutex> g(lock_);
      done = true;
      changed_.notify_all();
    };
    win::PostMessage(hwnd_, win::WM_APP + 1, 0, reinterpret_cast<win::LPARAM>(&call));
    std::unique_lock<std::mutex> g(lock_);
    changed_.wait(g, [&] { return done; });
  }

  // While held, a delivered packet keeps the library's delivery thread in its call until released.
  void HoldPackets(bool hold) {
    {
      // The flag changes under the lock so that Proc cannot miss the change between testing
      // holding_ and going to sleep.
      std::lock_guard<std::mutex> g(lock_);
      holding_ = hold;
    }
    changed_.notify_all();
  }
  // held_ counts the packets held since construction and is not lowered on release, nor by Clear.
  // After a first held packet a further call therefore returns true at once.
  bool WaitForHeldPacket() {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::milliseconds(kWaitMs), [this] { return held_ > 0; });
  }

  // Returns a copy, so that callers can walk through it while the owner's thread goes on
  // recording.
  std::vector<Message> Messages() {
    std::lock_guard<std::mutex> g(lock_);
    return messages_;
  }
  // WaitFor searches everything recorded so far, so a test that expects the same status a second
  // time must clear first, or the old record satisfies the wait.
  void Clear() {
    std::lock_guard<std::mutex> g(lock_);
    messages_.clear();
  }
  // Tests pred against the whole record now and again after each notification, so a message that
  // arrived before the call counts too. pred runs with lock_ held: it must not call Messages,
  // Packets or another method that takes the lock, or it would deadlock.
  bool WaitFor(const std::function<bool(const Message&)>& pred, int timeoutMs = kWaitMs) {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
      for (const auto& m : messages_)
        if (pred(m)) return true;
      return false;
    });
  }
  bool WaitForStatus(win::WPARAM kind, win::LPARAM value, int timeoutMs = kWaitMs) {
    return WaitFor([=](const Message& m) { return m.msg == WM_DRIVEREXT_STATUS && m.w == kind && m.l == value; },
                   timeoutMs);
  }
  // Counts what has been recorded up to now, without waiting. A count of 0 therefore says
  // something only after a step that would have brought the message.
  int CountStatus(win::WPARAM kind, win::LPARAM value) {
    int n = 0;
    for (const auto& m : Messages()) n += m.msg == WM_DRIVEREXT_STATUS && m.w == kind && m.l == value;
    return n;
  }
  std::vector<Bytes> Packets() {
    std::vector<Bytes> out;
    for (const auto& m : Messages())
      if (m.msg == WM_DRIVEREXT_NOTIFY) out.push_back(m.packet);
    return out;
  }

 private:
  // Runs on the owner's thread. WM_APP + 1 carries the address of a function from Run or
  // RunQueued, and the sender keeps that function alive until it has run. Status and packet
  // messages are recorded and answered with 1; the rest go to the default procedure.
  win::LRESULT Proc(win::HWND h, win::UINT m, win::WPARAM w, win::LPARAM l) {
    if (m == win::WM_APP + 1) {
      (*reinterpret_cast<std::function<void()>*>(l))();
      return 0;
    }
    if (m == WM_DRIVEREXT_STATUS || m == WM_DRIVEREXT_NOTIFY) {
      Message rec{m, w, l, {}};
      if (m == WM_DRIVEREXT_NOTIFY) {
        // For a packet message w is the number of bytes and l the address of the first one.
        const auto* p = reinterpret_cast<const std::uint8_t*>(l);
        rec.packet.assign(p, p + w);  // valid only during the call
        rec.l = 0;
      }
      {
        std::unique_lock<std::mutex> g(lock_);
        // Recorded before the hold below, so a held packet is already visible to Packets and
        // WaitFor.
        messages_.push_back(std::move(rec));
        // The wait gives up lock_, so the test's thread can still read the record and release the
        // packet. The owner's thread itself is stuck here, however: Run on this Owner does not
        // return until HoldPackets(false).
        if (m == WM_DRIVEREXT_NOTIFY && holding_) {
          ++held_;
          changed_.notify_all();
          changed_.wait(g, [this] { return !holding_; });
        }
      }
      changed_.notify_all();
      return 1;
    }
    return win::DefWindowProc(h, m, w, l);
  }

  // Started in the constructor's body and not in an initialiser list, because the thread uses the
  // members declared below, which must exist first.
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  win::HWND hwnd_ = nullptr;
  std::vector<Message> messages_;
  bool holding_ = false;
  int held_ = 0;
};

// The base of all the link tests: a temporary folder for library copies, scaled time-outs and a
// searchable record of the debug output.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set again for every test, since some tests change the divisor and leave it changed.
    win::SetTimeoutDivisorForTesting(kDivisor);
    win::SetDebugSink(win::DebugSink::Memory);
    // Discards output left by an earlier test, which could otherwise satisfy a log check in this
    // one.
    win::TakeDebugOutput();
    char tmpl[] = "/tmp/gavrelXXXXXX";
    // mkdtemp writes the generated name over the X characters, so the template has to be a
    // writable array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_FALSE(usbtest::kDeviceFolder.path.empty());
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of TearDown. Library copies
    // that are still loaded stay usable after their files are gone.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Debug output gathered so far (the memory sink is emptied by each take).
  std::string Log() {
    // Taking empties the sink, so the pieces are joined in log_ and a line can be found by several
    // checks in turn. A test that wants only new lines must clear log_ and take the sink's
    // remainder as well.
    log_ += win::TakeDebugOutput();
    return log_;
  }
  bool LogHas(const std::string& text) { return Log().find(text) != std::string::npos; }
  // Polls every 10 ms, and each look moves new output from the sink into log_.
  bool WaitForLog(const std::string& text, int timeoutMs = kWaitMs) {
    return win::TestWaitUntil([&] { return LogHas(text); }, timeoutMs,
                              [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
  }

  // The counter gives each library its own folder, lib0, lib1 and so on. The settings file has a
  // fixed name, so two libraries in one folder would share it.
  Gavrel Load(const std::string& settings) {
    fs::path folder = dir_ / ("lib" + std::to_string(loads_++));
    fs::create_directories(folder);
    return Gavrel::Load(folder, settings);
  }

  fs::path dir_;
  std::string log_;
  int loads_ = 0;
};

// ---------------------------------------------------------------------------------------------
// No link
// ---------------------------------------------------------------------------------------------
TEST_F(LinkTest, NoLinkPresent) {
  // Both links are switched off. The open must then fail in two ways at once, with the return
  // value 3 and with a loss status to the owner, and sending must be refused before the attempt as
  // well as after it.
  Gavrel g = Load("[Pontix]\nUSBLink=0\nRNDISLink=0\n");
  Owner owner;
  const std::uint8_t packet[30] = {};
  // Starts at a value that the check below does not accept, so that a call that never ran is
  // noticed.
  DWORD result = 99;
  owner.Run([&] { EXPECT_EQ(g.TXEltPacket(packet, sizeof(packet), 1), 0u); });
  owner.Run([&] { result = g.InitializeUSBDriverExt(owner.hwnd()); });
  EXPECT_EQ(result, 3u);
  EXPECT_TRUE(owner.WaitForStatus(DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_LOSS));
  EXPECT_TRUE(LogHas("please check USB connection"));
  EXPECT_TRUE(LogHas("Gavrel.dll:  InitializeDriverExt open failure\n"));
  owner.Run([&] { EXPECT_EQ(g.TXEltPacket(packet, sizeof(packet), 1), 0u); });
}

// ---------------------------------------------------------------------------------------------
// USB link
// ---------------------------------------------------------------------------------------------
// The copier's device: answers status and ping, takes packets sent down.
class Device {
 public:
  // The default pipe names are those of the SIP and SIPX cases; the ccm case passes its own pair.
  explicit Device(std::string bulk = "PIPE01", std::string interrupt = "PIPE04")
      : server(usb::kCopierInterfaceClass, 0,
               [this](usb::DWORD code, const std::vector<std::uint8_t>& in, usb::DWORD) { return Control(code, in); },
               std::move(bulk), std::move(interrupt)) {}

  // Answers one control request. The output starts as zeros, as long as the input, and each case
  // fills in its bytes. at() throws if the buffer is too small for the answer, so a short request
  // does not write outside it.
  usb::DeviceServer::ControlResult Control(usb::DWORD code, const std::vector<std::uint8_t>& in) {
    usb::DeviceServer::ControlResult r;
    r.output.assign(in.size(), 0);
    switch (code) {
      case usb::IOCTL_KV_GET_DEVICE_STATUS:
        r.output.at(2) = status;
        break;
      case usb::IOCTL_KV_GET_PING_DESCRIPTOR:
        // Each kind of bad ping breaks one thing: Refused fails the request, OtherKind changes
        // byte 1 from 0x12 to 0x11, and Short cuts the answer to 3 bytes so that the high byte of
        // the word is lost. The word is sent low byte first: 0x1234 goes out as 0x34 0x12.
        r.ok = ping != Ping::Refused;
        r.output.at(1) = ping == Ping::OtherKind ? 0x11 : 0x12;
        r.output.at(2) = static_cast<std::uint8_t>(pingWord);
        r.output.at(3) = static_cast<std::uint8_t>(pingWord >> 8);
        if (ping == Ping::Short) r.output.resize(3);
        break;
      case usb::IOCTL_KV_SEND_ELT_PACKET: {
        // A packet sent down starts with its length in two bytes, low byte first: 66 bytes arrive
        // as 0x42 0x00 and then the packet. The copy is limited to the bytes that came, and since
        // at(1) has succeeded, in.size() - 2 cannot wrap.
        std::size_t n = in.at(0) | (in.at(1) << 8);
        std::lock_guard<std::mutex> g(lock);
        sent.emplace_back(in.begin() + 2, in.begin() + 2 + static_cast<long>(std::min(n, in.size() - 2)));
        break;
      }
      case usb::IOCTL_KV_CLOSE_DEVICE:
        ++closes;
        break;
      default:
        r.ok = false;
    }
    return r;
  }

  // Announces a packet on the interrupt pipe and hands it over on the bulk pipe.
  void Deliver(const Bytes& packet) {
    // The report is 0, the kind 0x13 and the length with its low byte first: 326 bytes give 0x46
    // 0x01. It goes before the block because the library takes the size of its bulk read from it.
    server.SendInterruptReport({0, 0x13, static_cast<std::uint8_t>(packet.size()),
                                static_cast<std::uint8_t>(packet.size() >> 8)});
    server.SendBulkBlock(packet);
  }
  std::vector<Bytes> Sent() {
    std::lock_guard<std::mutex> g(lock);
    return sent;
  }

  // These are atomic because a test changes or reads them while the device is answering requests.
  std::atomic<std::uint8_t> status{0};
  enum class Ping { Answer, Refused, Short, OtherKind };
  std::atomic<Ping> ping{Ping::Answer};
  std::atomic<std::uint16_t> pingWord{usb::kPingAliveMarker};
  std::atomic<int> closes{0};
  std::mutex lock;
  std::vector<Bytes> sent;
  // Must stay the last member. Its handler uses the fields above, so they have to be constructed
  // before the server and destroyed after it.
  usb::DeviceServer server;
};

// Builds a packet with the 26-byte header. A payload of 40 gives a total of 66 at offset 4 and 54
// at offset 20, which counts the 14-byte transport header but not the 12-byte network header. The
// header bytes that are not set keep the fill value, so the comparisons cover them too.
Bytes EltPacket(std::size_t payload, std::uint8_t fill) {
  Bytes p(26 + payload, fill);
  Put16(&p[0], 3);
  Put16(&p[2], 1);
  Put16(&p[4], static_cast<std::uint16_t>(p.size()));
  Put16(&p[20], static_cast<std::uint16_t>(payload + 14));
  return p;
}

// Pairs a Type setting with the pipes that the device serves for it.
struct PipeCase {
  const char* type;
  const char* bulk;
  const char* interrupt;
};

class UsbPipeTest : public LinkTest, public ::testing::WithParamInterface<PipeCase> {};

// The type goes into the settings and the pipe names go to the device, so packets pass only when
// the library's choice of pipes for that type agrees with the device's.
TEST_P(UsbPipeTest, PacketRoundTripAndReopen) {
  Device device(GetParam().bulk, GetParam().interrupt);
  // The device has to be served before the library is initialised, because the open looks for it
  // there and then.
  ASSERT_TRUE(device.server.Start());
  Gavrel g = Load(std::string("[USBDr]\nType=") + GetParam().type + "\n[Pontix]\nUSBLink=auto\nRNDISLink=0\n");
  Owner owner;
  DWORD result = 99;
  owner.Run([&] { result = g.InitializeUSBDriverExt(owner.hwnd()); });
  ASSERT_EQ(result, 0u) << Log();
  ASSERT_TRUE(owner.WaitForStatus(DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_OK)) << Log();

  Bytes out = EltPacket(40, 0xA5);
  // The result 1 means only that the packet was accepted. The outcome comes later as a status
  // whose value is the third argument, here 77.
  owner.Run([&] { EXPECT_EQ(g.TXEltPacket(out.data(), static_cast<DWORD>(out.size()), 77), 1u); });
  ASSERT_TRUE(owner.WaitForStatus(DRIVEREXT_TX_DONE, 77));
  ASSERT_EQ(device.Sent().size(), 1u);
  EXPECT_EQ(device.Sent()[0], out);

  // An empty packet is refused, and the send thread goes on.
  owner.Run([&] { EXPECT_EQ(g.TXEltPacket(out.data(), 0, 0), 0u); });
  owner.Run([&] { EXPECT_EQ(g.TXEltPacket(out.data(), static_cast<DWORD>(out.size()), 78), 1u); });
  ASSERT_TRUE(owner.WaitForStatus(DRIVEREXT_TX_DONE, 78));

  // A zero-length announcement is skipped; the next packet still arrives whole.
  device.server.SendInterruptReport({0, 0x13, 0, 0});
  // With its header this packet has 326 bytes, more than 255, so both length bytes of the
  // announcement matter.
  Bytes in = EltPacket(300, 0x3C);
  device.Deliver(in);
  ASSERT_TRUE(owner.WaitFor([](const Owner::Message& m) { return m.msg == WM_DRIVEREXT_NOTIFY; }));
  ASSERT_EQ(owner.Packets().size(), 1u);
  EXPECT_EQ(owner.Packets()[0], in);

  // Shut down twice: the second close finds the device closed.
  owner.Run([&] { result = g.ShutdownDriverExt(); });
  EXPECT_NE(result, 0u);
  EXPECT_EQ(device.closes, 1);
  owner.Run([&] { result = g.ShutdownDriverExt(); });
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(owner.CountStatus(DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_LOSS), 0) << "a requested close is no loss";

  // Opened again with the owner stored by the last initialisation.
  owner.Clear();
  // The Clear before this is needed: the COMM_OK of the first open would otherwise end the next
  // wait at once.
  owner.Run([&] { g.SetSerialPortEx(1); });
  ASSERT_TRUE(owner.WaitForStatus(DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_OK));
  owner.Run([&] { EXPECT_NE(g.ShutdownDriverExt(), 0u); });
}

// The generated name becomes part of the test's name, so each type must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Types, UsbPipeTest,
                         ::testing::Values(PipeCase{"SIP", "PIPE01", "PIPE04"}, PipeCase{"ccm", "PIPE00", "PIPE01"},
                                           PipeCase{"SIPX", "PIPE01", "PIPE04"}),
                         [](const auto& info) { return std::string(info.param.type); });

// The device opens but reports status 1. The library must give the open up and close the device
// again, and not leave a handle behind.
TEST_F(LinkTest, UsbDeviceStatusNotReadyFailsTheOpen) {
  Device device;
  device.status = 1;
  ASSERT_TRUE(device.server.Start());
  Gavrel g = Load("[Pontix]\nUSBLink=1\nRNDISLink=0\n");
  Owner owner;
  DWORD result = 99;
  owner.Run([&] { result = g.InitializeUSBDriverExt(owner.hwnd()); });
  EXPECT_EQ(result, 3u);
  EXPECT_TRUE(owner.WaitForStatus(DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_LOSS));
  EXPECT_EQ(device.closes, 1);
  // The handles may go a little after the status arrives, so the count is polled first and then
  // checked, which also prints the count on a failure.
  win::TestWaitUntil([&] { return device.server.OpenCount("") == 0; }, kWaitMs,
                     [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
  EXPECT_EQ(device.server.OpenCount(""), 0);
}

TEST_F(LinkTest, UsbPingResetAndRecovery) {
  Device device;
  ASSERT_TRUE(device.server.Start());
  Gavrel g = Load("[Pontix]\nUSBLink=1\nRNDISLink=0\n");
  Owner owner;
  owner.Run([&] { EXPECT_EQ(g.InitializeUSBDriverExt(owner.hwnd()), 0u); });
  ASSERT_TRUE(owner.WaitForStatus(DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_OK));

  // A reset word reports the loss but keeps the device; the alive word brings it back.
  device.pingWord = 0x1234;
  ASSERT_TRUE(owner.WaitForStatus(DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_LOSS));
  EXPECT_TRUE(LogHas("commLoss-Machine in reset"));
  EXPECT_EQ(device.closes, 0);
  // Removes the earlier COMM_OK, so that the next wait sees the recovery and not the first open.
  owner.Clear();
  device.pingWord = usb::kPingAliveMarker;
  ASSERT_TRUE(owner.WaitForStatus(DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_OK));

  // A failed ping closes the device; the next tick opens it again by itself.
  for (auto failure : {Device::Ping::Refused, Device::Ping::Short, Device::Ping::OtherKind}) {
    owner.Clear();
    log_.clear();
    // The count is read afresh in each round, because every failed ping adds one close and the
    // rounds share one device.
    int closes = device.closes;
    device.ping = failure;
    ASSERT_TRUE(owner.WaitForStatus(DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_LOSS));
    EXPECT_TRUE(WaitForLog("commLoss-Ping failure"));
    EXPECT_EQ(device.closes, closes + 1);
    // Put right before waiting for the link, so that the re-opened device does not fail its next
    // ping again.
    device.ping = Device::Ping::Answer;
    ASSERT_TRUE(owner.WaitForStatus(DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_OK));
    EXPECT_TRUE(WaitForLog("attempting to re-open the device"));
  }
  owner.Run([&] { EXPECT_NE(g.ShutdownDriverExt(), 0u); });
}

TEST_F(LinkTest, UsbDeviceVanishesMidTransfer) {
  Device device;
  ASSERT_TRUE(device.server.Start());
  Gavrel g = Load("[Pontix]\nUSBLink=1\nRNDISLink=0\n");
  Owner owner;
  owner.Run([&] { EXPECT_EQ(g.InitializeUSBDriverExt(owner.hwnd()), 0u); });
  ASSERT_TRUE(owner.WaitForStatus(DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_OK));
  // A packet is announced, then the device is gone before its block comes.
  device.server.SendInterruptReport({0, 0x13, 100, 0});
  // Waits until the library is in its bulk read. If the device vanished earlier, the loss would be
  // met at another point and the test would miss the case it is meant for.
  ASSERT_TRUE(WaitForLog("Attempting to read 100 bytes from the bulk pipe"));
  device.server.Vanish();
  ASSERT_TRUE(owner.WaitForStatus(DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_LOSS));
  // Seen by the waiting bulk read, or by a ping that came first on a slow machine.
  EXPECT_TRUE(WaitForLog("commLoss-Bulk pipe failure,tried to read 100 bytes, read 0 bytes", 2000) ||
              LogHas("commLoss-Ping failure"))
      << Log();
  EXPECT_TRUE(owner.Packets().empty());
  // Packets accepted after the loss are refused.
  Bytes out = EltPacket(10, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The loss has already closed the device, so the shutdown finds nothing to close and returns 0,
  // and the packet is refused at once.
  owner.Run([&] {
    EXPECT_EQ(g.ShutdownDriverExt(), 0u);
    EXPECT_EQ(g.TXEltPacket(out.data(), static_cast<DWORD>(out.size()), 5), 0u);
  });
  // Pipe reads and pings can both notice that the device is gone, but the owner must hear of one
  // loss only.
  EXPECT_EQ(owner.CountStatus(DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_LOSS), 1);
}

struct BadReport {
  const char* name;
  Bytes report;
  const char* line;
};

TEST_F(LinkTest, UsbBadInterruptReportsDropTheLink) {
  // A good report has four bytes: 0, 0x13 and a length. Each case breaks one of these rules. In
  // the fourth the length bytes 0x01 0x04 mean 0x0401, that is 1025 bytes. The logged bytes are
  // hexadecimal without leading zeros.
  const BadReport cases[] = {
      {"short", {0, 0x13, 5}, "Interrupt pipe read 3 bytes: 0 13 5 \n"},
      {"oversized", {0, 0x13, 5, 0, 0, 0}, "comLoss-Interrupt pipe failure"},
      {"other kind", {0, 0x55, 5, 0}, "Interrupt pipe read 4 bytes: 0 55 5 0 \n"},
      {"beyond the buffer", {0, 0x13, 0x01, 0x04}, "Interrupt pipe read 4 bytes: 0 13 1 4 \n"},
      {"empty", {}, "comLoss-Interrupt pipe failure"},
  };
  Device device;
  ASSERT_TRUE(device.server.Start());
  Gavrel g = Load("[Pontix]\nUSBLink=1\nRNDISLink=0\n");
  Owner owner;
  // One library serves all the cases, so each round also shows that a link dropped by a bad report
  // can be opened again.
  for (const auto& c : cases) {
    owner.Clear();
    owner.Run([&] { EXPECT_EQ(g.InitializeUSBDriverExt(owner.hwnd()), 0u); });
    ASSERT_TRUE(owner.WaitForStatus(DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_OK)) << c.name;
    ASSERT_TRUE(device.server.SendInterruptReport(c.report)) << c.name;
    ASSERT_TRUE(owner.WaitForStatus(DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_LOSS)) << c.name;
    EXPECT_TRUE(WaitForLog(c.line)) << c.name << "\n" << Log();
    EXPECT_TRUE(owner.Packets().empty()) << c.name;
    owner.Run([&] { g.ShutdownDriverExt(); });
    // Both stores are emptied because two cases expect the same line; text left from the oversized
    // report would satisfy the check for the empty one.
    log_.clear();
    win::TakeDebugOutput();
  }
}

// After a loss the ping tick re-opens the device, first waiting for the lost link's threads; this
// thread answers sent calls while it waits, so a shutdown can run inside that tick.
TEST_F(LinkTest, UsbShutdownDuringTheReopeningTickKeepsTheDeviceClosed) {
  Device device;
  ASSERT_TRUE(device.server.Start());
  Gavrel g = Load("[Pontix]\nUSBLink=1\nRNDISLink=0\n");
  Owner caller;  // opens the link, so the ping timer runs on its thread
  Owner owner;
  caller.Run([&] { EXPECT_EQ(g.InitializeUSBDriverExt(owner.hwnd()), 0u); });
  ASSERT_TRUE(owner.WaitForStatus(DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_OK));

  // The delivery thread stays in its call to the owner: the tick waits for it until released
  // (or for the unscaled wait for ending threads, longer than any busy machine's delay here).
  owner.HoldPackets(true);
  device.Deliver(EltPacket(10, 1));
  ASSERT_TRUE(owner.WaitForHeldPacket());
  win::SetTimeoutDivisorForTesting(1);
  // The kind 0x55 drops the link while the delivery thread is still held, so the next tick finds a
  // lost link with a thread that has not ended.
  ASSERT_TRUE(device.server.SendInterruptReport({0, 0x55, 0, 0}));
  // The result is kept and asserted only after the release below. An assertion here would leave
  // the test with the packet still held, and the Owner's destructor would then wait for ever.
  const bool ticked = WaitForLog("attempting to re-open the device");
  // Run sends its message, and the waiting tick answers sent messages, so the shutdown runs nested
  // inside the tick. A posted call would run only after the tick and miss the case.
  if (ticked) caller.Run([&] { g.ShutdownDriverExt(); });
  owner.HoldPackets(false);
  // An empty posted call serves as a barrier: it runs from the message loop, so when it returns
  // the tick has ended and any re-opening it was going to do is done.
  caller.RunQueued([] {});
  win::SetTimeoutDivisorForTesting(kDivisor);
  ASSERT_TRUE(ticked) << Log();

  win::TestWaitUntil([&] { return device.server.OpenCount("") == 0; }, kWaitMs,
                     [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
  EXPECT_EQ(device.server.OpenCount(""), 0) << Log();
  DWORD result = 99;
  // The interrupted tick must not leave the library in a state that prevents a later, requested
  // open.
  caller.Run([&] { result = g.InitializeUSBDriverExt(owner.hwnd()); });
  EXPECT_EQ(result, 0u) << Log();
  caller.Run([&] { g.ShutdownDriverExt(); });
}

TEST_F(LinkTest, UsbPacketTooLongForTheDeviceFails) {
  Device device;
  ASSERT_TRUE(device.server.Start());
  Gavrel g = Load("[Pontix]\nUSBLink=1\nRNDISLink=0\n");
  Owner owner;
  owner.Run([&] { EXPECT_EQ(g.InitializeUSBDriverExt(owner.hwnd()), 0u); });
  ASSERT_TRUE(owner.WaitForStatus(DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_OK));
  // The device gets two length bytes in front of the packet, so 1022 bytes make a transfer of 1024
  // and 1023 make one of 1025.
  Bytes fits = EltPacket(1022 - 26, 1), tooLong = EltPacket(1023 - 26, 2);
  owner.Run([&] {
    EXPECT_EQ(g.TXEltPacket(fits.data(), static_cast<DWORD>(fits.size()), 1), 1u);
    // The long packet is accepted here too. Its length is refused later, when it is sent, so the
    // failure arrives as a status with its tag 2 and is followed by the loss of the link.
    EXPECT_EQ(g.TXEltPacket(tooLong.data(), static_cast<DWORD>(tooLong.size()), 2), 1u);
  });
  EXPECT_TRUE(owner.WaitForStatus(DRIVEREXT_TX_DONE, 1));
  EXPECT_TRUE(owner.WaitForStatus(DRIVEREXT_TX_FAILED, 2));
  EXPECT_TRUE(owner.WaitForStatus(DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_LOSS));
  ASSERT_EQ(device.Sent().size(), 1u);
  EXPECT_EQ(device.Sent()[0], fits);
  owner.Run([&] { g.ShutdownDriverExt(); });
}

// ---------------------------------------------------------------------------------------------
// RNDIS link
// ---------------------------------------------------------------------------------------------
constexpr char kPc[] = "127.0.0.10";
// Must agree with the addresses in RndisSettings, since the copier binds to this one and the
// library sends to the one in its settings.
constexpr char kCopyController[] = "127.0.0.11";

// The extra line goes in before the [Pontix] heading, so a key given there belongs to the [RNDIS]
// section.
std::string RndisSettings(const std::string& extra) {
  return std::string("[RNDIS]\nLaptopIPAddress=127.0.0.10\nMachineIPAddress=127.0.0.11\n"
                     "CopyControllerIPAddress=127.0.0.11\nNetworkControllerIPAddress=127.0.0.12\n") +
         extra + "\n[Pontix]\nUSBLink=0\nRNDISLink=1\n";
}


// The program asked for is the four bytes after the 40-byte call header, so at least 44 bytes are
// needed. CountGetAddr relies on this test coming first before it reads offset 40.
bool IsGetAddr(const fake::Copier::Datagram& d) { return d.dest == 50000 && d.payload.size() >= 44; }
int CountGetAddr(const std::vector<fake::Copier::Datagram>& ds, std::uint32_t program) {
  int n = 0;
  for (const auto& d : ds) n += IsGetAddr(d) && Be32(&d.payload[40]) == program;
  return n;
}

// An ELT packet from machine services to the copy controller.
Bytes EltToCopier(std::uint16_t sourcePort, std::uint16_t destPort, const Bytes& payload) {
  // The network addresses are 3 for this PC and 1 for the copy controller; replies carry them the
  // other way round.
  return fake::NetworkPacket(3, 1, payload, sourcePort, destPort);
}

class RndisTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    if (IsSkipped()) return;
    REQUIRE_PRIVATE_LOOPBACK();
    copier_ = std::make_unique<fake::Copier>(kCopyController, kPc);
    ASSERT_TRUE(copier_->Start());
  }
  void TearDown() override {
    // The copier stops before the base class removes its folder.
    copier_.reset();
    LinkTest::TearDown();
  }

  // Opens the link and waits for the copier to be configured.
  void OpenResolved(Gavrel& g, Owner& owner) {
    // The result 0 means only that the link is open. COMM_OK follows once the controller's port
    // has been found, so a test that sends its own calls must wait for both. A failed assertion
    // here leaves only this helper, not the test.
    DWORD result = 99;
    owner.Run([&] { result = g.InitializeUSBDriverExt(owner.hwnd()); });
    ASSERT_EQ(result, 0u) << Log();
    ASSERT_TRUE(owner.WaitForStatus(DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_OK)) << Log();
  }

  std::unique_ptr<fake::Copier> copier_;
};

TEST_F(RndisTest, AutoConfigurationFindsTheProgramOffset) {
  // The controller registered its programs without offset; the setting leaves it unspecified.
  copier_->Register(0x20000008, 0x0401);
  // No offset is given, so the library starts with 0x10000000 and asks for 0x20000008 + 0x10000000
  // = 0x30000008, which the copier has not registered.
  Gavrel g = Load(RndisSettings(""));
  Owner owner;
  OpenResolved(g, owner);
  auto received = copier_->Received();
  // Five attempts at least with the default offset (a late timer tick may add one), then offset 0.
  EXPECT_GE(CountGetAddr(received, 0x30000008), 5);
  EXPECT_GE(CountGetAddr(received, 0x20000008), 1);
  // firstZero starts past the end and is lowered to the earliest call with offset 0, while
  // lastDefault moves to the latest call with the default offset. The comparison then proves that
  // the two series do not overlap. That both exist is checked by the counts above.
  std::size_t lastDefault = 0, firstZero = received.size();
  for (std::size_t i = 0; i < received.size(); ++i) {
    if (!IsGetAddr(received[i])) continue;
    if (Be32(&received[i].payload[40]) == 0x30000008) lastDefault = i;
    if (Be32(&received[i].payload[40]) == 0x20000008) firstZero = std::min(firstZero, i);
  }
  EXPECT_LT(lastDefault, firstZero);
  EXPECT_TRUE(WaitForLog("Gavrel.dll::AutoConfigureThread: No Port for Copy Controller APIs Offset: 0x10000000\n"));
  EXPECT_TRUE(LogHas("Gavrel.dll::AutoConfigureThread: so trying: 0x00000000\n"));
  EXPECT_TRUE(LogHas("Gavrel.dll::AutoConfigureThread: Copy Controller APIs Offset resolved to: 0x00000000\n"));
  EXPECT_TRUE(LogHas("Gavrel.dll::ConvertRPCGetAddrReply: Diagnostic Service Port: 1025\n"));
  // The calls carry the controller's address and own XIDs; their replies stay inside.
  const auto& first = received.at(0).payload;
  // The library's own transaction numbers count down from 0xFFFFFFFF, so the second call carries
  // 0xFFFFFFFE.
  EXPECT_EQ(Be32(&first[0]), 0xFFFFFFFFu);
  EXPECT_EQ(first[55], 10);
  EXPECT_EQ(std::string(first.begin() + 56, first.begin() + 66), kCopyController);
  EXPECT_EQ(received.at(0).source, 0x10FF);
  EXPECT_EQ(Be32(&received.at(1).payload[0]), 0xFFFFFFFEu);
  EXPECT_TRUE(owner.Packets().empty());
  EXPECT_TRUE(owner.WaitForStatus(DRIVEREXT_TX_DONE, static_cast<win::LPARAM>(0xFFFFFFFFu)));
  owner.Run([&] { EXPECT_NE(g.ShutdownDriverExt(), 0u); });
}

TEST_F(RndisTest, UnresolvedAutoConfigurationDropsTheLink) {
  // Offset 0 is tried only when the copier answers with an empty address and the offset is
  // 0x10000000. Silence does not cause the switch, and neither does an empty answer with another
  // offset such as 0x20000000.
  struct Case {
    fake::Copier::Rpcbind rpcbind;
    const char* offset;
    bool switches;  // tries offset 0 after the fifth empty answer
  } cases[] = {
      {fake::Copier::Rpcbind::Silent, "0x10000000", false},
      {fake::Copier::Rpcbind::EmptyAddress, "0x10000000", true},
      {fake::Copier::Rpcbind::EmptyAddress, "0x20000000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    auto copier = std::make_unique<fake::Copier>(kCopyController, kPc);
    // The fixture's copier has to go before the new one starts, so that a single copier answers on
    // the address. In later rounds this does nothing.
    copier_.reset();
    ASSERT_TRUE(copier->Start());
    copier->SetRpcbind(c.rpcbind);
    Gavrel g = Load(RndisSettings(std::string("CopyControllerAPIsOffset=") + c.offset));
    Owner owner;
    owner.Run([&] { EXPECT_EQ(g.InitializeUSBDriverExt(owner.hwnd()), 0u); });
    // A longer limit than usual, because the link is given up only after about ten calls have gone
    // unresolved.
    ASSERT_TRUE(owner.WaitForStatus(DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_LOSS, 60000));
    EXPECT_TRUE(WaitForLog("CopyControllerAPIsOffset not resolved\n"));
    owner.Run([&] { g.ShutdownDriverExt(); });
    // Ten calls; the close that follows the tenth at once may cut it off before it is sent (a busy
    // machine), and an empty answer to the tenth may bring an eleventh forward before the close.
    EXPECT_TRUE(copier->WaitFor([](const auto& ds) { return ds.size() >= 9u; }));
    auto received = copier->Received();
    EXPECT_GE(received.size(), 9u);
    EXPECT_LE(received.size(), 11u);
    EXPECT_EQ(LogHas("so trying: 0x00000000"), c.switches);
    if (c.switches) {
      // Five calls with the default offset and four with offset 0 add up to the minimum of nine
      // calls checked above.
      EXPECT_GE(CountGetAddr(received, 0x30000008), 5);
      EXPECT_GE(CountGetAddr(received, 0x20000008), 4);
    }
    EXPECT_EQ(owner.CountStatus(DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_OK), 0);
    EXPECT_EQ(owner.CountStatus(DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_LOSS), 1);
    EXPECT_TRUE(WaitForLog("Gavrel.dll: AutoConfigureThread terminating\n"));
    log_.clear();
    win::TakeDebugOutput();
  }
}

TEST_F(RndisTest, PacketRoundTrip) {
  // Registered under the number with the offset already added, so the first GETADDR finds a port.
  copier_->Register(0x30000008, 0x0401);
  copier_->SetCallHandler(fake::ReplyWithAB);
  Gavrel g = Load(RndisSettings("CopyControllerAPIsOffset=0x10000000"));
  Owner owner;
  OpenResolved(g, owner);
  EXPECT_GE(CountGetAddr(copier_->Received(), 0x30000008), 1);  // the bind timer may ask again on a busy machine

  // An RPC call of machine services: program number offset, ports mapped.
  Bytes call = EltToCopier(0x1005, 0x0400, RpcCall(0x42, 0x20000016, 1, 7));
  owner.Run([&] { EXPECT_EQ(g.TXEltPacket(call.data(), static_cast<DWORD>(call.size()), 501), 1u); });
  ASSERT_TRUE(owner.WaitForStatus(DRIVEREXT_TX_DONE, 501));
  ASSERT_TRUE(copier_->WaitFor([](const auto& ds) {
    for (const auto& d : ds)
      if (d.dest == 0xC400) return true;
    return false;
  }));
  for (const auto& d : copier_->Received()) {
    if (d.dest != 0xC400) continue;
    EXPECT_EQ(d.source, 0x1005);
    EXPECT_EQ(Be32(&d.payload[12]), 0x30000016u);
  }
  ASSERT_TRUE(owner.WaitFor([](const Owner::Message& m) { return m.msg == WM_DRIVEREXT_NOTIFY; }));
  Bytes reply = owner.Packets().at(0);
  // The 26 header bytes are put back in front of the copier's reply of 28 bytes and one result
  // byte, 55 in all. The length at offset 20 is then 29 + 14 = 43.
  ASSERT_EQ(reply.size(), 26u + 29u);
  EXPECT_EQ(Be16(&reply[0]), 1);       // from the copy controller
  EXPECT_EQ(Be16(&reply[2]), 3);       // to this PC
  EXPECT_EQ(Be16(&reply[16]), 0x0400);  // session ports restored
  EXPECT_EQ(Be16(&reply[18]), 0x1005);
  EXPECT_EQ(Be16(&reply[20]), 29 + 14);
  EXPECT_EQ(Be32(&reply[26]), 0x42u);
  EXPECT_EQ(reply.back(), 0xAB);

  // Machine services' own GETADDR: the reply's universal address arrives in the ELT form.
  Bytes getaddr(64, 0);
  // An rpcbind call: program 100000, version 3, procedure 3. The program asked for is at offset
  // 40, its version at 44, and the address text at 56 after its length.
  Put32(&getaddr[0], 0x77);
  Put32(&getaddr[8], 2);
  Put32(&getaddr[12], 100000);
  Put32(&getaddr[16], 3);
  Put32(&getaddr[20], 3);
  Put32(&getaddr[40], 0x20000008);
  Put32(&getaddr[44], 1);
  Put32(&getaddr[52], 8);
  std::memcpy(&getaddr[56], "10.1.0.2", 8);
  // Another source port than the call before, so that the two kinds of reply can be told apart by
  // the port they come back to.
  Bytes eltGetaddr = EltToCopier(0x1006, 111, getaddr);
  owner.Clear();
  owner.Run([&] { EXPECT_EQ(g.TXEltPacket(eltGetaddr.data(), static_cast<DWORD>(eltGetaddr.size()), 502), 1u); });
  ASSERT_TRUE(owner.WaitFor([](const Owner::Message& m) { return m.msg == WM_DRIVEREXT_NOTIFY; }));
  Bytes addrReply = owner.Packets().at(0);
  EXPECT_EQ(Be16(&addrReply[16]), 111);
  EXPECT_EQ(Be16(&addrReply[18]), 0x1006);
  ASSERT_GE(addrReply.size(), 26u + 28u + 7u);
  // The low byte of the text length; the seven characters follow directly after it.
  EXPECT_EQ(addrReply[26 + 27], 7);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&addrReply[26 + 28]), 7), "1.0.1.4");

  // An empty address for a call of machine services is passed on and changes nothing.
  copier_->SetRpcbind(fake::Copier::Rpcbind::EmptyAddress);
  owner.Clear();
  owner.Run([&] { EXPECT_EQ(g.TXEltPacket(eltGetaddr.data(), static_cast<DWORD>(eltGetaddr.size()), 503), 1u); });
  ASSERT_TRUE(owner.WaitFor([](const Owner::Message& m) { return m.msg == WM_DRIVEREXT_NOTIFY; }));
  Bytes emptyReply = owner.Packets().at(0);
  // Just the headers and a reply of 28 bytes whose text length is 0. The link must survive this,
  // because the question came from machine services and not from the library's own keep-alive.
  ASSERT_EQ(emptyReply.size(), 26u + 28u);
  EXPECT_EQ(Be32(&emptyReply[26]), 0x77u);
  EXPECT_EQ(emptyReply[26 + 27], 0);
  EXPECT_EQ(owner.CountStatus(DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_LOSS), 0);
  owner.Run([&] { EXPECT_NE(g.ShutdownDriverExt(), 0u); });
}

TEST_F(RndisTest, BadDatagramsAreDroppedAndTheLinkStays) {
  // Unscaled silence (13 s) and keep-alive: a stall of a busy machine must not drop the link
  // here, where only the bad datagrams are on trial.
  win::SetTimeoutDivisorForTesting(1);
  copier_->Register(0x30000008, 0x0401);
  Gavrel g = Load(RndisSettings("CopyControllerAPIsOffset=0x10000000"));
  Owner owner;
  OpenResolved(g, owner);
  // A reply to a call of machine services, so that the port is expected.
  auto expectReplyOn = [&](std::uint16_t port) {
    // Sending a call from a port makes the library expect a reply to that port. Without it the
    // datagrams below would be dropped for having no known type, before reaching the check on
    // trial.
    Bytes call = EltToCopier(port, 0x0400, RpcCall(0x1, 0x20000016, 1, 7));
    owner.Run([&] { g.TXEltPacket(call.data(), static_cast<DWORD>(call.size()), 9); });
  };
  Bytes reply(28, 0);
  Put32(&reply[4], 1);
  Bytes zeroSum = reply;  // a payload whose checksum is 0
  // Two extra bytes steer the checksum. It is first computed with them at zero, and the result is
  // then stored in them. The ones' complement sum becomes 0xFFFF, whose complement is 0. This
  // works because the bytes start at an even offset, 8 + 28 = 36.
  zeroSum.resize(30);
  {
    Bytes udp(8 + zeroSum.size(), 0);
    Put16(&udp[0], 0xC400);
    Put16(&udp[2], 0x1005);
    Put16(&udp[4], static_cast<std::uint16_t>(udp.size()));
    std::memcpy(&udp[8], zeroSum.data(), zeroSum.size());
    std::uint16_t c = fake::Checksum(0x7F00000B, 0x7F00000A, udp.data(), udp.size());
    Put16(&zeroSum[28], c);
  }
  // Each case sends one datagram and names the log line that proves which check it reached. UDP
  // writes a computed checksum of 0 as 0xFFFF, because a 0 in the field means that there is none.
  // The short one is 3 bytes behind a 20-byte IP header, hence 23.
  struct Case {
    const char* name;
    std::function<void()> send;
    const char* line;
  } cases[] = {
      {"bad checksum", [&] { copier_->Send(0xC400, 0x1005, reply, fake::Copier::Sum::Bad); },
       "Gavrel.dll::ReceiveRNDISPacketThread:Error: Dropped corrupted UDP Packet\n"},
      {"no checksum", [&] { copier_->Send(0xC400, 0x1005, reply, fake::Copier::Sum::Zero); },
       "Gavrel.dll::ReceiveRNDISPacketThread:Error: Dropped corrupted UDP Packet\n"},
      {"all-ones zero checksum", [&] { copier_->Send(0xC400, 0x1005, zeroSum, fake::Copier::Sum::AllOnesForZero); },
       "UDP Header checksum: ffff\n"},
      {"shorter than its headers", [&] { copier_->SendRaw({0xC4, 0x00, 0x10}); },
       "Gavrel.dll::ReceiveRNDISPacketThread:Error: Dropped short packet of 23 bytes\n"},
      {"plain UDP payload", [&] { copier_->Send(0xC777, 0x1077, Bytes{1, 2, 3}); },
       "Gavrel.dll::ReceiveRNDISPacketThread:Error: dropped packet as non valid Message Type\n"},
      {"GETADDR reply naming another host",
       [&] {
         Bytes call(64, 0);
         Put32(&call[8], 2);
         Put32(&call[12], 100000);
         Put32(&call[16], 3);
         Put32(&call[20], 3);
         Put32(&call[40], 0x20000008);
         Bytes elt = EltToCopier(0x1008, 111, call);
         // The copier's own answer is switched off so that the reply built below is the one that
         // meets the expected call.
         copier_->SetRpcbind(fake::Copier::Rpcbind::Silent);
         owner.Run([&] { g.TXEltPacket(elt.data(), static_cast<DWORD>(elt.size()), 10); });
         // A keep-alive may follow the call: any datagram of the call's port will do.
         EXPECT_TRUE(copier_->WaitFor([](const auto& ds) {
           return std::any_of(ds.begin(), ds.end(), [](const auto& d) { return d.source == 0x1008; });
         }));
         Bytes r(28 + 16, 0);
         Put32(&r[4], 1);
         // "127.0.0.19.4.1" has 14 characters and is padded to 16, as text in RPC messages fills
         // whole groups of four bytes. The last two numbers are the port: 4 * 256 + 1 = 1025.
         Put32(&r[24], 14);
         std::memcpy(&r[28], "127.0.0.19.4.1", 14);
         copier_->Send(50000, 0x1008, r);
         // Switched back so that the library's keep-alives are answered again and silence does not
         // drop the link.
         copier_->SetRpcbind(fake::Copier::Rpcbind::Answer);
       },
       "that contains Internet Address: 127.0.0.19\n"},
  };
  for (const auto& c : cases) {
    expectReplyOn(0x1005);
    c.send();
    EXPECT_TRUE(WaitForLog(c.line)) << c.name << "\n" << Log();
  }
  EXPECT_TRUE(owner.Packets().empty());
  EXPECT_EQ(owner.CountStatus(DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_LOSS), 0);
  owner.Run([&] { EXPECT_NE(g.ShutdownDriverExt(), 0u); });
}

TEST_F(RndisTest, RefusedOutgoingPacketsDropTheLink) {
  copier_->Register(0x30000008, 0x0401);
  Gavrel g = Load(RndisSettings("CopyControllerAPIsOffset=0x10000000"));
  Owner owner;
  Bytes badProgram = EltToCopier(0x1005, 0x0400, RpcCall(0x1, 0x20000400, 1, 7));
  Bytes tooLong = EltToCopier(0x1005, 0x0400, RpcCall(0x1, 0x20000016, 1, 7));
  tooLong.resize(26 + 1023, 0);  // one byte more than a datagram can carry
  // The length field is raised along with the payload, so the packet is consistent and is refused
  // for its size alone.
  Put16(&tooLong[20], 1023 + 14);
  Bytes lengthBeyondPacket = EltToCopier(0x1005, 0x0400, RpcCall(0x1, 0x20000016, 1, 7));
  // The payload has 40 bytes while the field claims 60, so using the field unchecked would read 20
  // bytes past the packet's end.
  Put16(&lengthBeyondPacket[20], 60 + 14);
  Bytes badDestination = EltToCopier(0x1005, 0x0400, RpcCall(0x1, 0x20000016, 1, 7));
  Put16(&badDestination[2], 5);
  struct Case {
    const char* name;
    // A reference, so the packets above must outlive the table.
    const Bytes& packet;
    const char* line;
  } cases[] = {
      {"program number", badProgram, "Error: contains unexpected Program Number: 20000400\n"},
      {"too long", tooLong, "Dropped ELT Packet due to length not valid\n"},
      {"length beyond the packet", lengthBeyondPacket, "Dropped ELT Packet due to length not valid\n"},
      {"destination", badDestination, "Dropped ELT Packet due to networkDestAddress not valid\n"},
  };
  for (const auto& c : cases) {
    // Without this the COMM_OK of the previous case would satisfy OpenResolved before the link is
    // up again.
    owner.Clear();
    OpenResolved(g, owner);
    // Accepted with 1 in every case: the contents are examined only when the packet is sent, so
    // the refusal arrives as a status with tag 600.
    owner.Run([&] { EXPECT_EQ(g.TXEltPacket(c.packet.data(), static_cast<DWORD>(c.packet.size()), 600), 1u); });
    EXPECT_TRUE(owner.WaitForStatus(DRIVEREXT_TX_FAILED, 600)) << c.name;
    EXPECT_TRUE(owner.WaitForStatus(DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_LOSS)) << c.name;
    EXPECT_TRUE(WaitForLog(c.line)) << c.name << "\n" << Log();
    owner.Run([&] { g.ShutdownDriverExt(); });
    log_.clear();
    win::TakeDebugOutput();
  }
  for (const auto& d : copier_->Received()) EXPECT_NE(d.dest, 0xC400) << "no refused packet left";
}

TEST_F(RndisTest, KeepAliveLossIsReportedAsLinkDown) {
  // Silence of 3.25 s drops the link: a stall on a busy machine must not drop it early.
  win::SetTimeoutDivisorForTesting(4);
  copier_->Register(0x30000008, 0x0401);
  Gavrel g = Load(RndisSettings("CopyControllerAPIsOffset=0x10000000"));
  Owner owner;
  OpenResolved(g, owner);
  // Traffic on the resolved link starts the keep-alive; the copier answers it.
  const int resolving = CountGetAddr(copier_->Received(), 0x30000008);
  Bytes call = EltToCopier(0x1005, 0x0400, RpcCall(0x1, 0x20000016, 1, 7));
  owner.Run([&] { g.TXEltPacket(call.data(), static_cast<DWORD>(call.size()), 700); });
  ASSERT_TRUE(copier_->WaitFor([&](const auto& ds) { return CountGetAddr(ds, 0x30000008) > resolving; }, 120000));
  // A keep-alive's tag counts down from 0xFFFFFFFF with each attempt not yet answered.
  EXPECT_TRUE(owner.WaitFor([](const Owner::Message& m) {
    return m.msg == WM_DRIVEREXT_STATUS && m.w == DRIVEREXT_TX_DONE && m.l >= static_cast<win::LPARAM>(0xFFFFFF00u) &&
           m.l <= static_cast<win::LPARAM>(0xFFFFFFFFu);
  }));
  EXPECT_EQ(owner.CountStatus(DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_LOSS), 0);
  // Then the copier falls silent: the read loop's silence drops the link.
  copier_->SetRpcbind(fake::Copier::Rpcbind::Silent);
  ASSERT_TRUE(owner.WaitForStatus(DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_LOSS));
  EXPECT_TRUE(WaitForLog("Gavrel.dll::ReceiveUSBThread:Error: select timed out\n"));
  EXPECT_TRUE(WaitForLog("Gavrel.dll::ReceiveUSBThread: posting commLoss\n"));
  owner.Run([&] { g.ShutdownDriverExt(); });
}

TEST_F(RndisTest, KeepAliveWithoutPortMeansCopierRestarting) {
  copier_->Register(0x30000008, 0x0401);
  Gavrel g = Load(RndisSettings("CopyControllerAPIsOffset=0x10000000"));
  Owner owner;
  OpenResolved(g, owner);
  Bytes call = EltToCopier(0x1005, 0x0400, RpcCall(0x1, 0x20000016, 1, 7));
  // Changed only after the link is resolved, so the empty address answers a keep-alive. There it
  // means that the controller no longer has its program registered, and the link is dropped
  // without waiting for silence.
  copier_->SetRpcbind(fake::Copier::Rpcbind::EmptyAddress);
  owner.Run([&] { g.TXEltPacket(call.data(), static_cast<DWORD>(call.size()), 700); });
  ASSERT_TRUE(owner.WaitForStatus(DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_LOSS));
  EXPECT_TRUE(WaitForLog("so assume CopyController restarting\n"));
  owner.Run([&] { g.ShutdownDriverExt(); });
}

TEST_F(RndisTest, SettingsWithoutAddressesFailAtTheBind) {
  Gavrel g = Load("[Pontix]\nUSBLink=0\nRNDISLink=1\n");
  Owner owner;
  DWORD result = 99;
  owner.Run([&] { result = g.InitializeUSBDriverExt(owner.hwnd()); });
  EXPECT_EQ(result, 3u);
  EXPECT_TRUE(owner.WaitForStatus(DRIVEREXT_LINK_STATE, DRIVEREXT_COMM_LOSS));
  EXPECT_TRUE(LogHas("Gavrel.dll::Open: Laptop IP Address: 255.255.255.255\n"));
  // The text stops before the number, so the check does not depend on a particular error code.
  EXPECT_TRUE(LogHas("Gavrel.dll::Open:Error: Bind failed, error code:"));
}

}  // namespace
