// Peers that write calls faster than they take the answers, on raw connections to the test server
// (objlink_test_server): what the server holds for one peer is bounded, and the others are served.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../src/service_account.h"
#include "platform/test_time.h"
#include "remote_fixture.h"

namespace {

constexpr std::uint32_t kEcho = 3, kAdd = 4;

// A call of `method` on `object`, its arguments encoded (their count first).
std::string CallFrame(std::uint32_t call, std::uint32_t object, std::uint32_t method, const std::string& args) {
  std::string b(1, '\x01');
  b.append(reinterpret_cast<const char*>(&call), 4);
  b.append(reinterpret_cast<const char*>(&object), 4);
  b.append(reinterpret_cast<const char*>(&IID_ITestObj), 16);
  b.append(reinterpret_cast<const char*>(&method), 4);
  return Frame(b + args);
}

std::string TextArg(const std::string& text) {
  const std::uint32_t count = 1, len = static_cast<std::uint32_t>(text.size());
  std::string a(reinterpret_cast<const char*>(&count), 4);
  a += '\x08';  // a text, not null
  a += '\x00';
  a.append(reinterpret_cast<const char*>(&len), 4);
  return a + text;
}

std::string IntArgs(std::int32_t x, std::int32_t y) {
  const std::uint32_t count = 2;
  std::string a(reinterpret_cast<const char*>(&count), 4);
  for (std::int32_t v : {x, y}) {
    a += '\x03';
    a.append(reinterpret_cast<const char*>(&v), 4);
  }
  return a;
}

// The body of the next frame on fd; empty when the connection ended.
std::string ReadBody(int fd) {
  std::uint32_t len = 0;
  if (!ReadExactly(fd, reinterpret_cast<char*>(&len), 4) || len == 0 || len > kMaxFrameBytes) return "";
  std::string body(len, '\0');
  return ReadExactly(fd, body.data(), len) ? body : "";
}

// Creates a test object over a raw connection: its id there, 0 on failure.
std::uint32_t CreateRaw(int fd) {
  const std::string create = Request(0, IID_ITestObj, 1);
  if (::write(fd, create.data(), create.size()) != static_cast<ssize_t>(create.size())) return 0;
  const std::string body = ReadBody(fd);
  // kind, call, result, count, then the object: type, kind, id, interface.
  std::uint32_t id = 0;
  if (body.size() == 1u + 4 + 4 + 4 + 1 + 1 + 4 + 16) std::memcpy(&id, body.data() + 15, 4);
  return id;
}

// Writes `frames` over and over on fd from a thread of its own, until `total` bytes are written
// or a write fails; reads nothing.
class Writer {
 public:
  Writer(int fd, std::string frames, std::size_t total)
      : thread_([this, fd, frames = std::move(frames), total] {
          std::size_t at = 0;
          while (sent_ < total) {
            const ssize_t n = ::send(fd, frames.data() + at, frames.size() - at, MSG_NOSIGNAL);
            if (n < 0) {
              if (errno == EINTR) continue;
              failed_ = true;
              break;
            }
            sent_ += static_cast<std::size_t>(n);
            at = (at + static_cast<std::size_t>(n)) % frames.size();
          }
          ended_ = true;
        }) {}
  ~Writer() { thread_.join(); }
  bool ended() const { return ended_; }
  bool failed() const { return failed_; }
  std::size_t sent() const { return sent_; }

 private:
  std::atomic<std::size_t> sent_{0};
  std::atomic<bool> ended_{false}, failed_{false};
  std::thread thread_;
};

// The server's record of a peer whose calls are held at the bound.
const char kHeldRecord[] = "not yet answered: its calls wait to be read";

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A peer that writes calls and never takes an answer gets no more of its calls read once those
// not yet answered reach the bound: what it can write stays within it. The server's other calls
// are served meanwhile, and the peer, taking nothing, is cut off with a record.
TEST_F(RemoteTest, APeerThatTakesNoAnswersIsHeldAtTheBoundAndCutOff) {
  ComPtr<ITestObj> obj = Create(CLSID_TestMulti);
  ASSERT_TRUE(obj);
  const std::string path = dir_ + "/copier/cls-" + GuidToString(CLSID_TestMulti);
  struct Case {
    const char* name;
    std::uint32_t method;
    std::string args;
    std::size_t total;  // what it would write; the server takes it all unless bounded
  };
  const Case cases[] = {
      {"large calls, large answers", kEcho, TextArg(std::string(std::size_t{1} << 20, 'e')), std::size_t{64} << 20},
      {"small calls, small answers", kAdd, IntArgs(20, 22), std::size_t{32} << 20},
  };
  // The bound, and what the sockets and one read may hold besides.
  const std::size_t most = kMaxBytesInService + (std::size_t{4} << 20);
  const auto records = [&] { return ReadWhole(dir_ + "/log.faults"); };
  std::size_t round = 0;
  for (const Case& c : cases) {
    ++round;
    const int fd = RawConnect(path);
    ASSERT_GE(fd, 0) << c.name;
    const std::uint32_t id = CreateRaw(fd);
    ASSERT_NE(id, 0u) << c.name;
    std::string frames;
    for (std::uint32_t call = 1; frames.size() < (std::size_t{1} << 20); ++call) frames += CallFrame(call, id, c.method, c.args);
    {
      Writer flood(fd, frames, c.total);
      EXPECT_TRUE(PumpUntil([&] { return Count(records(), kHeldRecord) == round; })) << c.name;
      {
        const CallTimeLimit limit(TestLimit(20000));
        std::int32_t sum = 0;
        EXPECT_EQ(obj->Add(1, 2, &sum), S_OK) << c.name;
        EXPECT_EQ(sum, 3) << c.name;
      }
      const DWORD until = GetTickCount() + TestLimit(60000);
      while (!flood.ended() && static_cast<std::int32_t>(GetTickCount() - until) < 0) Sleep(10);
      EXPECT_TRUE(flood.failed()) << c.name << ": " << flood.sent() << " bytes written";
      EXPECT_LE(flood.sent(), most) << c.name;
      if (!flood.ended()) ::shutdown(fd, SHUT_RDWR);  // lets the writer end
    }
    ::close(fd);
  }
  const std::string text = records();
  EXPECT_EQ(Count(text, kHeldRecord), 2u) << text;
  EXPECT_EQ(Count(text, "did not take its answers within"), 2u) << text;
  std::int32_t sum = 0;
  EXPECT_EQ(obj->Add(20, 22, &sum), S_OK);
  EXPECT_EQ(sum, 42);
}

// A peer that writes many calls at once and takes the answers after it is held gets every one, in
// order: reading its calls goes on as their answers are taken, and the answers the socket did not
// take at once follow.
TEST_F(RemoteTest, APeerHeldAtTheBoundGetsEveryAnswerInOrderOnceItTakesThem) {
  const ComPtr<ITestObj> obj = Create(CLSID_TestMulti);  // keeps the server
  ASSERT_TRUE(obj);
  const int fd = RawConnect(dir_ + "/copier/cls-" + GuidToString(CLSID_TestMulti));
  ASSERT_GE(fd, 0);
  const std::uint32_t id = CreateRaw(fd);
  ASSERT_NE(id, 0u);
  constexpr std::uint32_t kCalls = 4 * kMaxCallsInService;
  constexpr std::size_t kText = 64 * 1024;
  std::string frames;
  for (std::uint32_t call = 1; call <= kCalls; ++call) {
    frames += CallFrame(call, id, kEcho, TextArg(std::string(kText, static_cast<char>('a' + call % 26))));
  }
  Writer calls(fd, frames, frames.size());
  ASSERT_TRUE(PumpUntil([&] { return Count(ReadWhole(dir_ + "/log.faults"), kHeldRecord) == 1; }))
      << calls.sent() << " of " << frames.size() << " bytes written";
  for (std::uint32_t call = 1; call <= kCalls; ++call) {
    const std::string body = ReadBody(fd);
    // kind, call, result, count, then the text: type, null flag, length, bytes.
    ASSERT_EQ(body.size(), 1u + 4 + 4 + 4 + 1 + 1 + 4 + kText) << call;
    std::uint32_t answered;
    std::int32_t hr;
    std::memcpy(&answered, body.data() + 1, 4);
    std::memcpy(&hr, body.data() + 5, 4);
    EXPECT_EQ(answered, call);
    EXPECT_EQ(hr, S_OK) << call;
    EXPECT_EQ(body.back(), static_cast<char>('a' + call % 26)) << call;
  }
  EXPECT_TRUE(PumpUntil([&] { return calls.ended(); }));
  EXPECT_FALSE(calls.failed());
  ::close(fd);
}

// Peers that flood the server together past what all its connections may hold: each is held once
// it has more than its share of that bound (the server's record says so), which keeps what they
// could write within the bound, and another peer's call is still served. Gone, what their calls
// held leaves the account: a second flood gets as far as the first, not a share of what the first
// left behind.
TEST_F(RemoteTest, PeersFloodingTogetherAreHeldAtTheirShareOfTheProcessBound) {
  ComPtr<ITestObj> obj = Create(CLSID_TestMulti);
  ASSERT_TRUE(obj);
  const std::string path = dir_ + "/copier/cls-" + GuidToString(CLSID_TestMulti);
  // Alone each could have its own bound read; together they would pass what all may hold.
  constexpr std::size_t kPeers = 6;
  static_assert(kPeers * kMaxBytesInService > remote::kMaxTotalBytesInService);
  const std::string shareRecord = "past its share of the " + std::to_string(remote::kMaxTotalBytesInService) +
                                  " bytes all connections may hold";
  // The bound, and for each peer a call read past it, a call read in part and what its socket holds.
  const std::size_t most = remote::kMaxTotalBytesInService + kPeers * (std::size_t{4} << 20);
  const auto records = [&] { return ReadWhole(dir_ + "/log.faults"); };
  const std::string args = TextArg(std::string(std::size_t{1} << 20, 'e'));
  std::size_t written[2] = {0, 0};
  for (std::size_t round = 1; round <= 2; ++round) {
    std::vector<int> fds;
    std::vector<std::unique_ptr<Writer>> floods;
    for (std::size_t i = 0; i < kPeers; ++i) {
      fds.push_back(RawConnect(path));
      ASSERT_GE(fds.back(), 0);
      const std::uint32_t id = CreateRaw(fds.back());
      ASSERT_NE(id, 0u);
      std::string frames;
      for (std::uint32_t call = 1; frames.size() < (std::size_t{1} << 20); ++call) frames += CallFrame(call, id, kEcho, args);
      floods.push_back(std::make_unique<Writer>(fds.back(), frames, std::size_t{64} << 20));
    }
    EXPECT_TRUE(PumpUntil([&] { return Count(records(), shareRecord) >= round; })) << round;
    {
      const CallTimeLimit limit(TestLimit(20000));
      std::int32_t sum = 0;
      EXPECT_EQ(obj->Add(1, 2, &sum), S_OK) << round;
      EXPECT_EQ(sum, 3) << round;
    }
    // Taking nothing, they are cut off; then they go.
    EXPECT_TRUE(PumpUntil([&] { return Count(records(), "did not take its answers within") == round * kPeers; }))
        << round;
    for (const auto& f : floods) written[round - 1] += f->sent();
    EXPECT_LE(written[round - 1], most) << round;
    for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
    floods.clear();
    for (int fd : fds) ::close(fd);
    // Their calls served (the same apartment serves this one after them), nothing of theirs is left.
    std::int32_t sum = 0;
    EXPECT_EQ(obj->Add(2, 2, &sum), S_OK) << round;
  }
  // What the first flood left counted would have shrunk the second's shares.
  EXPECT_GE(written[1] * 4, written[0] * 3) << written[0] << " then " << written[1] << " bytes written";
}

}  // namespace
