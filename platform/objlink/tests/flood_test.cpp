// Peers that write calls faster than they take the answers, on raw connections to the test server
// (objlink_test_server): what the server holds for one peer is bounded, and the others are served.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../src/remote.h"
#include "../src/service_account.h"
#include "platform/test_time.h"
#include "raw_frames.h"
#include "remote_fixture.h"

namespace {

// The server's record of a peer whose calls are held at the bound.
const char kHeldRecord[] = "not yet answered: what it sends waits to be read";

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
  // The bound, and for each peer a call read past it, a call counted from its first bytes and so
  // read whole, a call read in part and what its socket holds.
  const std::size_t most = remote::kMaxTotalBytesInService + kPeers * (std::size_t{5} << 20);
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
    // Taking nothing, they are cut off; then they go. What they wrote is judged while all are held:
    // a peer cut off gives its room back, which the others may then take.
    const std::string cutOff = "did not take its answers within";
    std::size_t whileHeld = 0;
    EXPECT_TRUE(PumpUntil([&] {
      std::size_t sum = 0;
      for (const auto& f : floods) sum += f->sent();
      const std::size_t gone = Count(records(), cutOff);
      if (gone == (round - 1) * kPeers) whileHeld = std::max(whileHeld, sum);
      return gone == round * kPeers;
    })) << round;
    written[round - 1] = whileHeld;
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

// Other programs' calls are counted from their frames' first bytes, and one that has nothing in
// service is read only while the process's bound has room: however many connections each send one
// large call, what all have in service stays within the bound and a frame, and those that find it
// full wait with nothing read (the server's record names them with 0 calls).
TEST_F(RemoteTest, OtherProgramsFirstCallsTogetherStayWithinTheProcessBound) {
  const ComPtr<ITestObj> obj = Create(CLSID_TestMulti);
  ASSERT_TRUE(obj);
  const std::string path = dir_ + "/copier/cls-" + GuidToString(CLSID_TestMulti);
  constexpr std::size_t kPeers = 48;  // one call of 1 MiB each: more than the bound together
  static_assert(kPeers * (std::size_t{1} << 20) > remote::kMaxTotalBytesInService + (std::size_t{8} << 20));
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Another program: a child of this one, not of the server. Each connection writes its call
    // and never takes the answer.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<int> fds;
    std::vector<std::string> calls;
    const std::string args = TextArg(std::string(std::size_t{1} << 20, 'e'));
    for (std::size_t i = 0; i < kPeers; ++i) {
      const int fd = RawConnect(path);
      const std::uint32_t id = fd >= 0 ? CreateRaw(fd) : 0;
      if (id == 0) ::_exit(1);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      fds.push_back(fd);
      calls.push_back(CallFrame(1, id, kEcho, args));
    }
    std::vector<std::size_t> at(kPeers, 0);
    for (int pass = 0; pass < 2000; ++pass) {
      for (std::size_t i = 0; i < kPeers; ++i) {
        if (at[i] == calls[i].size()) continue;
        const ssize_t n = ::send(fds[i], calls[i].data() + at[i], calls[i].size() - at[i], MSG_NOSIGNAL);
        if (n > 0) at[i] += static_cast<std::size_t>(n);
      }
      ::usleep(2000);
    }
    char c;
    (void)!::read(go[0], &c, 1);
    ::_exit(0);
  }
  ::close(go[0]);
  const auto records = [&] { return ReadWhole(dir_ + "/log.faults"); };
  const std::string waiting = "has 0 calls (0 bytes) not yet answered, past its share of the " +
                              std::to_string(remote::kMaxTotalBytesInService) + " bytes all connections may hold (";
  EXPECT_TRUE(PumpUntil([&] { return Count(records(), waiting) > 0; })) << records();
  // Every such record says what all held as that connection was held.
  const std::string text = records();
  for (std::size_t at = text.find(waiting); at != std::string::npos; at = text.find(waiting, at + 1)) {
    const std::size_t held = std::strtoull(text.c_str() + at + waiting.size(), nullptr, 10);
    EXPECT_LE(held, remote::kMaxTotalBytesInService + (std::size_t{1} << 20) + 4096) << text.substr(at, 200);
  }
  // The server's own caller is served meanwhile.
  std::int32_t sum = 0;
  EXPECT_EQ(obj->Add(20, 22, &sum), S_OK);
  EXPECT_EQ(sum, 42);
  (void)!::write(go[1], "g", 1);
  ::close(go[1]);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
}
