/*
 * Exercises the client calls against a real DeviceServer over sockets in a temporary folder. The
 * cases go from the frame decoder alone, through opening, control requests and reads, to blocked
 * readers, broken framing, clients that stop reading, oversized requests and the link probe. Work
 * that could hang runs in std::async with a time limit, and problem records are collected under a
 * mutex because the server reports from its own thread.
 */
#include "platform/usb.h"
#include "platform/profile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

namespace {

using usb::DeviceServer;

void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Gives each test its own socket folder through COPIER_USB_DIR, so servers of different tests or
// of a running copier do not meet. The "dev" folder is left for Start to create, with one mkdir,
// so its parent must exist first.
class UsbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/usbtXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("COPIER_USB_DIR", (dir_ + "/dev").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form does not throw when something cannot be removed.
    std::filesystem::remove_all(dir_, ec);
  }

  // Answers with the input followed by the low byte of the code: {7, 8} with 0x220030 comes back
  // as {7, 8, 0x30}. Code 0x999 stands for a refusal.
  static DeviceServer::ControlHandler Echo() {
    return [](usb::DWORD code, const std::vector<std::uint8_t>& in, usb::DWORD) {
      DeviceServer::ControlResult r;
      if (code == 0x999) r.ok = false;
      r.output = in;
      r.output.push_back(static_cast<std::uint8_t>(code));
      return r;
    };
  }

  std::string dir_;
};

// Separates "wait for more" (0) from "never valid" (-1). The over-the-cap row has only 5 bytes and
// must still be rejected rather than waited for, and in the last row 5 of the 6 bytes are used.
TEST(UsbFrameTest, DecodeTable) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    long expected;
  } cases[] = {
      {{}, 0},
      {{3, 0, 0}, 0},                           // header incomplete
      {{0, 0, 0, 0}, -1},                       // empty body
      {{0xFF, 0xFF, 0xFF, 0x7F, 5}, -1},        // over the cap
      {{2, 0, 0, 0, 9, 1}, -1},                 // unknown kind
      {{3, 0, 0, 0, 5, 1}, 0},                  // body incomplete
      {{3, 0, 0, 0, 5, 1, 2}, 7},               // interrupt report of two bytes
      {{1, 0, 0, 0, 6, 0xAA}, 5},               // empty bulk block, then more bytes
  };
  for (const auto& c : cases) {
    usb::Frame f;
    EXPECT_EQ(usb::DecodeFrame(c.bytes.data(), c.bytes.size(), &f), c.expected);
  }
  auto enc = usb::EncodeFrame(usb::FrameKind::Bulk, "abc", 3);
  usb::Frame f;
  // 4 length bytes, 1 kind byte and 3 data bytes.
  ASSERT_EQ(usb::DecodeFrame(enc.data(), enc.size(), &f), 8);
  EXPECT_EQ(f.kind, usb::FrameKind::Bulk);
  EXPECT_EQ(std::string(f.data.begin(), f.data.end()), "abc");
}

TEST_F(UsbTest, FindOpenControlAndRead) {
  // The socket folder does not exist yet; that counts as no device, not as an error.
  EXPECT_TRUE(usb::GetDeviceInterfaces(usb::kCopierInterfaceClass).empty());
  DeviceServer server(usb::kCopierInterfaceClass, 0, Echo());
  ASSERT_TRUE(server.Start());
  auto found = usb::GetDeviceInterfaces(usb::kCopierInterfaceClass);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], server.Path());

  usb::HANDLE dev = usb::CreateFile(found[0]);
  ASSERT_NE(dev, usb::INVALID_HANDLE_VALUE);
  std::uint8_t in[2] = {7, 8}, out[8] = {};
  usb::DWORD got = 0;
  ASSERT_TRUE(usb::DeviceIoControl(dev, 0x220030, in, 2, out, sizeof(out), &got));
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(out[2], 0x30);
  // The refusal must not end the connection, which the next request on the same handle shows.
  EXPECT_FALSE(usb::DeviceIoControl(dev, 0x999, in, 2, out, sizeof(out), &got));
  // Output longer than the caller's buffer is cut by the device, never written past it.
  ASSERT_TRUE(usb::DeviceIoControl(dev, 0x220034, in, 2, out, 1, &got));
  // The handler produced 3 bytes, and the server cut them to the 1 that was asked for.
  EXPECT_EQ(got, 1u);

  // The server knows only PIPE01 and PIPE04 here, so the open is answered with a nonzero status.
  EXPECT_EQ(usb::CreateFile(found[0] + "\\PIPE07"), usb::INVALID_HANDLE_VALUE);
  usb::HANDLE intr = usb::CreateFile(found[0] + "\\PIPE04");
  usb::HANDLE bulk = usb::CreateFile(found[0] + "\\PIPE01");
  ASSERT_NE(intr, usb::INVALID_HANDLE_VALUE);
  ASSERT_NE(bulk, usb::INVALID_HANDLE_VALUE);
  EXPECT_FALSE(usb::DeviceIoControl(intr, 0x220030, in, 2, out, 8, &got));  // not the device

  // No wait is needed after the opens: the server marks a pipe open before it sends the reply that
  // CreateFile waits for.
  ASSERT_TRUE(server.SendInterruptReport({0, 0x13, 3, 0}));
  ASSERT_TRUE(server.SendBulkBlock({1, 2, 3}));
  std::uint8_t buf[16];
  ASSERT_TRUE(usb::ReadFile(intr, buf, 4, &got));
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(buf[1], 0x13);
  ASSERT_TRUE(usb::ReadFile(bulk, buf, sizeof(buf), &got));
  EXPECT_EQ(got, 3u);

  // A message longer than the read buffer fails the read.
  ASSERT_TRUE(server.SendInterruptReport({0, 0x13, 3, 0, 9, 9}));
  EXPECT_FALSE(usb::ReadFile(intr, buf, 4, &got));

  EXPECT_TRUE(usb::CloseHandle(intr));
  // The first close erased the number, so the second finds nothing.
  EXPECT_FALSE(usb::CloseHandle(intr));
  EXPECT_TRUE(usb::CloseHandle(bulk));
  EXPECT_TRUE(usb::CloseHandle(dev));
}

TEST_F(UsbTest, CloseWakesBlockedReaderAndVanishFailsIt) {
  DeviceServer server(usb::kCopierInterfaceClass, 0, Echo());
  ASSERT_TRUE(server.Start());
  // Round 0 ends the blocked read from the client side with CloseHandle, round 1 from the device
  // side with Vanish.
  for (int round = 0; round < 2; ++round) {
    usb::HANDLE intr = usb::CreateFile(server.Path() + "\\PIPE04");
    ASSERT_NE(intr, usb::INVALID_HANDLE_VALUE);
    auto reader = std::async(std::launch::async, [intr] {
      std::uint8_t b[4];
      usb::DWORD n = 0;
      return usb::ReadFile(intr, b, 4, &n);
    });
    while (server.OpenCount("PIPE04") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The open count does not show that the reader has reached its blocking call, so the pause
    // gives it time. Should it still be late, the read fails anyway, on a missing handle or a dead
    // socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (round == 0) {
      usb::CloseHandle(intr);
    } else {
      server.Vanish();
    }
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(reader.get());
    // After Vanish the handle is still in the client's table and has to be closed by its owner.
    if (round == 1) usb::CloseHandle(intr);
  }
  // Vanish removed the socket file, so the device is neither listed nor openable.
  EXPECT_TRUE(usb::GetDeviceInterfaces(usb::kCopierInterfaceClass).empty());
  EXPECT_EQ(usb::CreateFile(server.Path()), usb::INVALID_HANDLE_VALUE);
}

TEST_F(UsbTest, MalformedFrameFromDeviceFailsTheRead) {
  DeviceServer server(usb::kCopierInterfaceClass, 0, Echo());
  ASSERT_TRUE(server.Start());
  usb::HANDLE intr = usb::CreateFile(server.Path() + "\\PIPE04");
  ASSERT_NE(intr, usb::INVALID_HANDLE_VALUE);
  // The length 0xFFFFFFFF is over the cap, so the read must fail on the header and not wait for a
  // body.
  ASSERT_TRUE(server.SendRawToInterruptPipe({0xFF, 0xFF, 0xFF, 0xFF, 5}));
  std::uint8_t b[4];
  usb::DWORD n = 0;
  EXPECT_FALSE(usb::ReadFile(intr, b, 4, &n));
  // ReadFile sets the count to 0 before anything can fail.
  EXPECT_EQ(n, 0u);
  usb::CloseHandle(intr);
}

TEST_F(UsbTest, DeviceClosesConnectionsThatBreakTheFraming) {
  DeviceServer server(usb::kCopierInterfaceClass, 0, Echo());
  std::mutex lock;
  std::vector<std::string> problems;
  // Called on the server's poll thread while the test thread runs, hence the mutex.
  server.SetProblemSink([&](const std::string& p) {
    std::lock_guard<std::mutex> g(lock);
    problems.push_back(p);
  });
  ASSERT_TRUE(server.Start());
  // The first three rows are rejected by the decoder, the last two by the request handling. Those
  // two are well framed: 9 is the kind byte plus 8 bytes of code and size, 7 the kind byte plus a
  // six-letter pipe name.
  const std::vector<std::vector<std::uint8_t>> bad = {
      {0xFF, 0xFF, 0xFF, 0x7F, 1},  // length over the cap
      {0, 0, 0, 0},                 // empty body
      {1, 0, 0, 0, 42},             // unknown kind
      {9, 0, 0, 0, 3, 0x30, 0, 0x22, 0, 4, 0, 0, 0},  // a control request before the open
      {7, 0, 0, 0, 1, 'P', 'I', 'P', 'E', '0', '9'},    // an open of an unknown pipe
  };
  // Each row needs a fresh connection because the server closes the one before.
  for (const auto& bytes : bad) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, server.Path().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    char c[16];
    ssize_t n;
    // Reads up to the end of the stream, since the unknown pipe is answered with an OpenReply
    // before the close.
    while ((n = ::recv(fd, c, sizeof(c), 0)) > 0) {
    }
    EXPECT_EQ(n, 0) << "closed by the device";
    ::close(fd);
  }
  std::lock_guard<std::mutex> g(lock);
  // The server reports a problem before it shuts the connection down, so once the client has seen
  // the end of the stream the record is already in the list. One record per row is expected.
  EXPECT_EQ(problems.size(), bad.size());
}

// A client socket of the device, opened on a pipe ("" = the device) and then left alone.
int RawOpen(const std::string& path, const std::string& pipe) {
  // A plain socket instead of CreateFile, so that the test decides what is read and can leave the
  // rest lying.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return -1;
  const auto open = usb::EncodeFrame(usb::FrameKind::Open, pipe.data(), pipe.size());
  // An OpenReply is 4 length bytes, 1 kind byte and 4 status bytes. MSG_WAITALL waits for all
  // nine, so no part of the reply is left in the socket; the status itself is not looked at.
  std::uint8_t reply[9];
  if (::send(fd, open.data(), open.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(open.size()) ||
      ::recv(fd, reply, sizeof(reply), MSG_WAITALL) != 9)
    return -1;
  return fd;
}

// Collects the records under a lock, as the server may report from its poll thread or from the
// thread that pushes.
struct Problems {
  std::mutex lock;
  std::vector<std::string> seen;
  DeviceServer::ProblemSink Sink() {
    return [this](const std::string& p) {
      std::lock_guard<std::mutex> g(lock);
      seen.push_back(p);
    };
  }
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> g(lock);
    for (const auto& p : seen)
      if (p.find(text) != std::string::npos) return true;
    return false;
  }
};

// A client that stops reading neither blocks the device's pushes nor its answers to others: it
// is closed, with a log record, once its bound is reached.
TEST_F(UsbTest, ClientThatStopsReadingIsClosedAndOthersGoOn) {
  DeviceServer server(usb::kCopierInterfaceClass, 0, Echo());
  Problems problems;
  server.SetProblemSink(problems.Sink());
  ASSERT_TRUE(server.Start());
  // The well-behaved client, opened first, has to keep getting answers while the others stall.
  usb::HANDLE dev = usb::CreateFile(server.Path());
  ASSERT_NE(dev, usb::INVALID_HANDLE_VALUE);
  std::uint8_t in[2] = {7, 8}, out[8] = {};
  usb::DWORD got = 0;

  // Pushes to a pipe nobody reads: they return, and the reader is closed at its bound.
  const int stalledPipe = RawOpen(server.Path(), "PIPE01");
  ASSERT_GE(stalledPipe, 0);
  // Pushed from another thread so that a push that blocks shows up as a timeout. Each block makes
  // a frame of 1029 bytes, so the queue bound of 1048896 is passed after about 1020 frames beyond
  // what the socket takes, far below the 100000 tries. The result is the index of the first
  // refused push, or -1 if none was refused.
  auto pushes = std::async(std::launch::async, [&] {
    const std::vector<std::uint8_t> block(1024, 0x55);
    for (int i = 0; i < 100000; ++i)
      if (!server.SendBulkBlock(block)) return i;
    return -1;
  });
  const bool pushesReturned = pushes.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!pushesReturned) ::shutdown(stalledPipe, SHUT_RDWR);  // unblocks a device that waits on it
  EXPECT_TRUE(pushesReturned);
  // Index 0 would mean that the very first push failed, before anything could pile up.
  EXPECT_GT(pushes.get(), 0);
  EXPECT_TRUE(problems.Has("usb device: a client does not read")) << "log record of the close";
  // The connection leaves the list before the failing push returns, so no wait is needed.
  EXPECT_EQ(server.OpenCount("PIPE01"), 0);
  ::close(stalledPipe);

  // Control requests from a client that never reads its replies.
  const int stalledDevice = RawOpen(server.Path(), "");
  ASSERT_GE(stalledDevice, 0);
  auto requests = std::async(std::launch::async, [&] {
    // Echo returns the 60000 bytes plus one, within the 65000 asked for, so each reply frame is
    // 60010 bytes. The queue holds 17 of them, and 200 requests go well past that.
    std::vector<std::uint8_t> body(8 + 60000, 0);
    PutLe32(body.data(), 0x220030);
    PutLe32(body.data() + 4, 65000);
    const auto frame = usb::EncodeFrame(usb::FrameKind::Control, body.data(), body.size());
    for (int i = 0; i < 200; ++i)
      if (::send(stalledDevice, frame.data(), frame.size(), MSG_NOSIGNAL) <= 0) return;
  });
  // Sent while the other client floods the device. Both are served by the same poll thread, so
  // this answer comes only if an unread reply does not block it.
  auto answered = std::async(std::launch::async, [&] {
    std::uint8_t o[8];
    usb::DWORD n = 0;
    return usb::DeviceIoControl(dev, 0x220030, in, 2, o, sizeof(o), &n);
  });
  const bool answeredMeanwhile = answered.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const bool requestsEnded = requests.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!answeredMeanwhile || !requestsEnded) ::shutdown(stalledDevice, SHUT_RDWR);  // unblocks the device
  EXPECT_TRUE(answeredMeanwhile);
  EXPECT_TRUE(answered.get());
  EXPECT_TRUE(requestsEnded);
  requests.get();
  ::close(stalledDevice);
  ASSERT_TRUE(usb::DeviceIoControl(dev, 0x220030, in, 2, out, sizeof(out), &got));
  EXPECT_EQ(got, 3u);
  usb::CloseHandle(dev);
}

// The reply size a request asks for is bounded by the largest frame: a larger one is refused.
TEST_F(UsbTest, ControlReplyLargerThanAFrameIsRefused) {
  // Counts the requests that reach the handler; atomic because the handler runs on the server's
  // thread.
  std::atomic<int> handled{0};
  DeviceServer server(usb::kCopierInterfaceClass, 0, [&](usb::DWORD, const std::vector<std::uint8_t>&, usb::DWORD) {
    ++handled;
    return DeviceServer::ControlResult{true, {1, 2, 3, 4}};
  });
  Problems problems;
  server.SetProblemSink(problems.Sink());
  ASSERT_TRUE(server.Start());
  usb::HANDLE dev = usb::CreateFile(server.Path());
  ASSERT_NE(dev, usb::INVALID_HANDLE_VALUE);
  std::vector<std::uint8_t> out(usb::kMaxFrameBody);
  usb::DWORD got = 0;
  // 65552 - 5 = 65547, leaving room for the kind byte and the status.
  const usb::DWORD largest = static_cast<usb::DWORD>(usb::kMaxFrameBody - 5);
  EXPECT_TRUE(usb::DeviceIoControl(dev, 0x220034, nullptr, 0, out.data(), largest, &got));
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(handled, 1);
  // One byte over the limit and the largest value possible. The buffer is smaller than the second
  // size, which does not matter here because a refusal carries a status and no output.
  for (usb::DWORD asked : {largest + 1, 0xFFFFFFFFu}) {
    EXPECT_FALSE(usb::DeviceIoControl(dev, 0x220034, nullptr, 0, out.data(), asked, &got)) << asked;
    EXPECT_EQ(got, 0u);
  }
  // Still 1: both requests were refused before the handler was called.
  EXPECT_EQ(handled, 1);
  // 2228276 is 0x220034 in decimal.
  EXPECT_TRUE(problems.Has("usb device: control request 2228276 asks for 4294967295 reply bytes, more than 65547: refused"));
  EXPECT_TRUE(usb::DeviceIoControl(dev, 0x220034, nullptr, 0, out.data(), 8, &got));  // the device goes on
  usb::CloseHandle(dev);
}

TEST_F(UsbTest, LinkProbeFromSettingsOrPresence) {
  std::string ini = dir_ + "/probe.ini";
  // The stream truncates the file, so each call replaces the whole content, and being a temporary
  // it is flushed and closed before the next probe reads.
  auto write = [&](const std::string& text) { std::ofstream(ini) << text; };
  write("[Pontix]\nUSBLink=1\nRNDISLink=0\n");
  EXPECT_EQ(usb::LinkProbe(1, ini), 1u);
  EXPECT_EQ(usb::LinkProbe(2, ini), 0u);
  // An unknown ordinal gives 0 whatever the settings say.
  EXPECT_EQ(usb::LinkProbe(3, ini), 0u);

  write("[RNDIS]\nLaptopIPAddress=127.0.0.10\n");
  EXPECT_EQ(usb::LinkProbe(1, ini), 0u);
  EXPECT_EQ(usb::LinkProbe(2, ini), 1u);
  DeviceServer server(usb::kCopierInterfaceClass, 0, Echo());
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(usb::LinkProbe(1, ini), 1u);
  // A socket can be bound to the broadcast address, so the probe has to exclude it by value.
  write("[RNDIS]\nLaptopIPAddress=255.255.255.255\n");
  EXPECT_EQ(usb::LinkProbe(2, ini), 0u);

  // A link chosen in the settings is the one the probe reports, whatever is present; the rest of
  // the file stays.
  write("[RNDIS]\nLaptopIPAddress=127.0.0.10\n[Pontix]\nUSBLink=auto\nRNDISLink=auto\n");
  for (int chosen : {1, 2}) {
    ASSERT_TRUE(usb::ChooseLink(chosen, ini));
    EXPECT_EQ(usb::LinkProbe(1, ini), chosen == 1 ? 1u : 0u) << chosen;
    EXPECT_EQ(usb::LinkProbe(2, ini), chosen == 2 ? 1u : 0u) << chosen;
  }
  EXPECT_EQ(win::GetProfileValue("RNDIS", "LaptopIPAddress", "", ini), "127.0.0.10");
  // The folder is missing, so the file cannot be created and the failure must reach the caller.
  EXPECT_FALSE(usb::ChooseLink(1, dir_ + "/no-such-folder/probe.ini"));
}

}  // namespace
