// Frames of every kind from a peer that announces a large frame and stalls before its last byte,
// on raw connections to the test server (objlink_test_server): a frame no call of the connection
// waits for is refused at its head, and one it takes is counted against the bounds from its first
// bytes, so that what stalled peers can make the server hold stays within them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../src/service_account.h"
#include "platform/test_time.h"
#include "raw_frames.h"
#include "remote_fixture.h"

namespace {

std::string U32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// The head of a frame of kind `kind` announcing `len` bytes, for call `call`, and what follows it
// up to `upTo` bytes of the frame (zeros).
std::string Announced(char kind, std::uint32_t len, std::uint32_t call, std::size_t upTo) {
  std::string f = U32(len) + kind + U32(call);
  f.resize(upTo, '\0');
  return f;
}

// Frames of each kind that no call of the connection waits for, announcing 16 MiB, and the peer
// stalling after the first 64 KiB: each is refused at its head (the connection closed, a record
// naming it) rather than read, and the server's other clients are served.
TEST_F(RemoteTest, AFrameNoCallWaitsForIsRefusedAtItsHead) {
  ComPtr<ITestObj> obj = Create(CLSID_TestMulti);
  ASSERT_TRUE(obj);
  const std::string path = dir_ + "/copier/cls-" + GuidToString(CLSID_TestMulti);
  const std::string sixteen = std::to_string(kMaxFrameBytes);
  struct Case {
    const char* name;
    char kind;
    std::string record;
  };
  const Case cases[] = {
      {"a reply to no call", '\x02', "reply 99 of " + sixteen + " bytes from process "},
      {"a release of 16 MiB", '\x03', "release frame of " + sixteen + " bytes from process "},
      {"a frame of no kind", '\x63', "frame of unknown kind 99 (" + sixteen + " bytes) from process "},
  };
  for (const Case& c : cases) {
    const int fd = RawConnect(path);
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_NE(CreateRaw(fd), 0u) << c.name;  // a connection in use
    const std::string part = Announced(c.kind, kMaxFrameBytes, 99, 64 * 1024);
    ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size())) << c.name;
    EXPECT_TRUE(ClosedByPeer(fd)) << c.name;
    ::close(fd);
    EXPECT_TRUE(PumpUntil([&] { return Count(ReadWhole(dir_ + "/log.faults"), c.record) == 1; }))
        << c.name << ":\n" << ReadWhole(dir_ + "/log.faults");
  }
  std::int32_t sum = 0;
  EXPECT_EQ(obj->Add(20, 22, &sum), S_OK);
  EXPECT_EQ(sum, 42);
}

// Another program's connections, each of which announces a frame of 16 MiB and stalls before its
// last byte: a call, and a reply to the server's call of the peer's own object. Each frame is
// counted from its first bytes: once the process's bound is full the others wait with their
// frames unread (the server's record names each), so what they all write stays within the bound
// and what their sockets hold. The server's own starter is served meanwhile.
TEST_F(RemoteTest, AStalledFrameOfEveryKindIsCountedFromItsFirstBytes) {
  ComPtr<ITestObj> obj = Create(CLSID_TestMulti);
  ASSERT_TRUE(obj);
  const std::string path = dir_ + "/copier/cls-" + GuidToString(CLSID_TestMulti);
  constexpr std::size_t kPeers = 4;
  // What they could write unbounded, against what the bound lets them.
  constexpr std::size_t kMost = remote::kMaxTotalBytesInService + kPeers * (std::size_t{1} << 20);
  static_assert(kPeers * kMaxFrameBytes > kMost + (std::size_t{16} << 20));
  struct Case {
    const char* name;
    char kind;
    std::size_t waiting;  // connections whose frame waits for room
  };
  // The call's room: the first two fill the bound. The reply's: each peer has its call in service
  // (the one that the server answers once the reply comes), so past the bound each is held at its
  // share, and one reply of 16 MiB is already past the bound with another.
  const Case cases[] = {{"a call", '\x01', kPeers - 2}, {"a reply", '\x02', kPeers - 1}};
  const std::string share = "past its share of the " + std::to_string(remote::kMaxTotalBytesInService) +
                            " bytes all connections may hold";
  std::size_t records = 0;
  for (const Case& c : cases) {
    int said[2], go[2];
    ASSERT_EQ(::pipe(said), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      // Another program: a child of this one, not of the server.
      ::signal(SIGPIPE, SIG_IGN);
      std::vector<int> fds;
      std::vector<std::string> frames;
      for (std::size_t i = 0; i < kPeers; ++i) {
        const int fd = RawConnect(path);
        const std::uint32_t id = fd >= 0 ? CreateRaw(fd) : 0;
        if (id == 0) ::_exit(1);
        std::uint32_t call = 0;
        if (c.kind == '\x02') {
          // The peer's object 1 becomes the server object's peer; CallPeer then calls it.
          const std::string setPeer = CallFrame(2, id, 6, U32(1) + '\x0d' + '\x01' + U32(1) +
                                                              std::string(reinterpret_cast<const char*>(&IID_ITestObj), 16));
          const std::string callPeer = CallFrame(3, id, 7, TextArg("x"));
          if (::write(fd, setPeer.data(), setPeer.size()) != static_cast<ssize_t>(setPeer.size()) || ReadBody(fd).empty())
            ::_exit(2);
          if (::write(fd, callPeer.data(), callPeer.size()) != static_cast<ssize_t>(callPeer.size())) ::_exit(3);
          const std::string request = ReadBody(fd);
          if (request.size() < 5 || request[0] != '\x01') ::_exit(4);
          std::memcpy(&call, request.data() + 1, 4);
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        fds.push_back(fd);
        frames.push_back(Announced(c.kind, kMaxFrameBytes, call, 4 + kMaxFrameBytes - 1));
        // A call of Echo on the peer's object: its head as the server reads it.
        if (c.kind == '\x01') frames.back().replace(4, 29, CallFrame(2, id, kEcho, "").substr(4, 29));
      }
      // Writes what each socket takes until told to say how much; then waits to be let go.
      std::vector<std::size_t> at(kPeers, 0);
      for (;;) {
        std::vector<pollfd> p;
        p.push_back({go[0], POLLIN, 0});
        for (std::size_t i = 0; i < kPeers; ++i) p.push_back({at[i] < frames[i].size() ? fds[i] : -1, POLLOUT, 0});
        ::poll(p.data(), p.size(), -1);
        if (p[0].revents != 0) break;
        for (std::size_t i = 0; i < kPeers; ++i) {
          if (at[i] == frames[i].size()) continue;
          const ssize_t n = ::send(fds[i], frames[i].data() + at[i], frames[i].size() - at[i], MSG_NOSIGNAL);
          if (n > 0) at[i] += static_cast<std::size_t>(n);
          if (n < 0 && errno != EAGAIN && errno != EINTR) ::_exit(5);
        }
      }
      char letter;
      (void)!::read(go[0], &letter, 1);
      std::size_t written = 0;
      for (std::size_t n : at) written += n;
      const std::string text = std::to_string(written) + "\n";
      (void)!::write(said[1], text.data(), text.size());
      (void)!::read(go[0], &letter, 1);
      ::_exit(0);
    }
    ::close(said[1]);
    ::close(go[0]);
    records += c.waiting;
    EXPECT_TRUE(PumpUntil([&] { return Count(ReadWhole(dir_ + "/log.faults"), share) >= records; }))
        << c.name << ":\n" << ReadWhole(dir_ + "/log.faults");
    {
      const CallTimeLimit limit(TestLimit(20000));
      std::int32_t sum = 0;
      EXPECT_EQ(obj->Add(1, 2, &sum), S_OK) << c.name;
      EXPECT_EQ(sum, 3) << c.name;
    }
    ASSERT_EQ(::write(go[1], "s", 1), 1);
    std::string text;
    char buf[32];
    for (ssize_t n; text.find('\n') == std::string::npos && (n = ::read(said[0], buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<std::size_t>(n));
    // The frames the bound let in, and for each connection what its socket holds.
    EXPECT_LE(std::strtoull(text.c_str(), nullptr, 10), kMost) << c.name << ": " << text;
    (void)!::write(go[1], "g", 1);
    ::close(go[1]);
    ::close(said[0]);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0) << c.name;
  }
}

}  // namespace
