// Loopback sockets: notifications on the owning thread, output from any thread (written at once
// when the socket takes it, else queued for the owner), the unsent-output limit, and the peer's
// user id.
#include "platform/net.h"
#include "platform/test_time.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs the calling thread's queue until the condition holds (false after a generous limit).
bool PumpUntil(const std::function<bool()>& done, win::DWORD limitMs = 20000) {
  const win::DWORD start = win::GetTickCount();
  while (!done()) {
    if (win::GetTickCount() - start > limitMs) return false;
    win::MSG msg;
    while (win::PeekMessage(&msg, nullptr, 0, 0, win::PM_REMOVE)) win::DispatchMessage(&msg);
    // Checked again before waiting, so a condition met by the messages just dispatched does not
    // cost another wait.
    if (done()) break;
    // Waits at most 50 ms at a time, because a condition may depend on another thread that posts
    // no message here, such as an atomic flag.
    win::MsgWaitForMultipleObjects(0, nullptr, false, 50, win::QS_ALLINPUT);
  }
  return true;
}

// The kernel completes the handshake from the listener's backlog, so this blocking connect returns
// before Accept is called and may run on the thread that pumps afterwards.
int ConnectTo(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Conn : net::CAsyncSocket {
  std::string received;
  int closes = 0;
  // -1 means no close was reported yet; 0 is an orderly close by the peer.
  int closeError = -1;
  win::DWORD thread = 0;
  void OnReceive(int) override {
    thread = win::GetCurrentThreadId();
    char buf[4096];
    // Reads until Receive gives 0 or -1. The end of the stream is not handled here: after the
    // handler returns the socket is armed again, and the next notification finds the end and calls
    // OnClose.
    int n;
    while ((n = Receive(buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
  }
  void OnClose(int error) override {
    ++closes;
    closeError = error;
  }
};

struct Listener : net::CAsyncSocket {
  std::vector<std::unique_ptr<Conn>> accepted;
  void OnAccept(int) override {
    // Made on the heap because the owning thread's table keeps its address; growth of the vector
    // moves the pointers and not the connections.
    auto c = std::make_unique<Conn>();
    if (Accept(*c)) accepted.push_back(std::move(c));
  }
};

TEST(NetTest, AcceptReceiveAndCloseArriveOnTheOwningThread) {
  Listener l;
  ASSERT_TRUE(l.CreateListener(0));
  const std::uint16_t port = l.LocalPort();
  ASSERT_NE(port, 0);
  int fd = ConnectTo(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(PumpUntil([&] { return l.accepted.size() == 1; }));
  Conn& c = *l.accepted[0];
  // Messages go out at once, not held behind an unacknowledged one.
  int noDelay = 0;
  socklen_t size = sizeof noDelay;
  ASSERT_EQ(getsockopt(c.Handle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
  EXPECT_NE(noDelay, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  ASSERT_TRUE(PumpUntil([&] { return c.received == "abc"; }));
  EXPECT_EQ(c.thread, win::GetCurrentThreadId());
  // The zero byte inside shows that data is carried by length and not as a C string: 3 + 6 bytes
  // make the 9 expected below.
  ASSERT_EQ(write(fd, "def\0gh", 6), 6);
  ASSERT_TRUE(PumpUntil([&] { return c.received.size() == 9; }));
  EXPECT_EQ(c.received, std::string("abcdef\0gh", 9));
  close(fd);
  ASSERT_TRUE(PumpUntil([&] { return c.closes == 1; }));
  EXPECT_EQ(c.closeError, 0);
  EXPECT_FALSE(c.IsOpen());
  EXPECT_FALSE(c.GetChannel()->IsOpen());
}

TEST(NetTest, OutputQueuedFromOtherThreadsIsWrittenInOrder) {
  Listener l;
  ASSERT_TRUE(l.CreateListener(0));
  int fd = ConnectTo(l.LocalPort());
  ASSERT_TRUE(PumpUntil([&] { return l.accepted.size() == 1; }));
  std::shared_ptr<net::Channel> ch = l.accepted[0]->GetChannel();
  // Needed beside Unsent, which is also 0 before the sender has queued anything.
  std::atomic<bool> sent{false};
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "message " + std::to_string(i) + ";";
  std::thread sender([&] {
    for (int i = 0; i < 200; ++i) ch->Send("message " + std::to_string(i) + ";");
    sent = true;
  });
  std::string got;
  // Reads on its own thread, so the socket buffer empties while this thread pumps the owner's
  // queue.
  std::thread reader([&] {
    char buf[4096];
    while (got.size() < expected.size()) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  ASSERT_TRUE(PumpUntil([&] { return sent && ch->Unsent() == 0; }));
  sender.join();
  // After both joins `got` can be read without a lock.
  reader.join();
  EXPECT_EQ(got, expected);
  close(fd);
}

TEST(NetTest, OutputGoesOutWithoutTheOwnerAndWhatWaitsFollowsInOrder) {
  Listener l;
  ASSERT_TRUE(l.CreateListener(0));
  int fd = ConnectTo(l.LocalPort());
  ASSERT_TRUE(PumpUntil([&] { return l.accepted.size() == 1; }));
  // A small send buffer makes it likely that the large block below is taken in part.
  int small = 4096;
  setsockopt(l.accepted[0]->Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  timeval limit{20, 0};  // only a guard against a hang
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::shared_ptr<net::Channel> ch = l.accepted[0]->GetChannel();
  auto readUntil = [fd](std::string* got, std::size_t size) {
    char buf[4096];
    while (got->size() < size) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      got->append(buf, static_cast<std::size_t>(n));
    }
    return true;
  };
  // A short message reaches the peer while the owning thread runs no loop.
  std::thread([&] { EXPECT_TRUE(ch->Send("first;")); }).join();
  std::string got;
  ASSERT_TRUE(readUntil(&got, 6));
  EXPECT_EQ(got, "first;");
  // More than the socket takes at once: the rest waits for the owner, and a message sent after
  // it comes after it.
  std::string block(256 * 1024, 'x');
  // A marker every 1000 bytes, running through the alphabet: 'a' at 0, 'b' at 1000, 'a' again at
  // 26000. Lost or swapped pieces then change the text, which a block of equal letters would hide.
  for (std::size_t i = 0; i < block.size(); i += 1000) block[i] = static_cast<char>('a' + i / 1000 % 26);
  std::thread([&] {
    EXPECT_TRUE(ch->Send(block));
    EXPECT_TRUE(ch->Send("last;"));
  }).join();
  // Nothing has pumped since the block was sent, so what the socket did not take must still be
  // waiting.
  EXPECT_GT(ch->Unsent(), 0u);
  const std::string expected = "first;" + block + "last;";
  std::thread reader([&] { readUntil(&got, expected.size()); });
  // Kept in a variable and not asserted at once: a failed ASSERT would leave the test with the
  // reader still joinable, and destroying such a thread ends the process.
  const bool drained = PumpUntil([&] { return ch->Unsent() == 0; });
  reader.join();
  EXPECT_TRUE(drained);
  EXPECT_EQ(got, expected);
  close(fd);
}

// A loop that watches its sockets itself, driven by hand: it calls a watch when the watch is
// enabled and its descriptor readable.
struct HandWatches {
  struct Watch : net::ReadWatch {
    int fd;
    std::function<void()> readable;
    bool on = false;
    // Points to the list in HandWatches, which must therefore outlive every watch made from it.
    std::vector<Watch*>* live;
    Watch(int f, std::function<void()> r, std::vector<Watch*>* l) : fd(f), readable(std::move(r)), live(l) {
      live->push_back(this);
    }
    ~Watch() override { std::erase(*live, this); }
    void Enable(bool enable) override { on = enable; }
  };
  std::vector<Watch*> live;
  HandWatches() {
    net::WatchReadsInOwnLoop([this](int fd, std::function<void()> readable) {
      return std::make_unique<Watch>(fd, std::move(readable), &live);
    });
  }
  ~HandWatches() { net::WatchReadsInOwnLoop({}); }
  // One turn of the loop: every enabled watch whose descriptor is readable is called once.
  void Turn() {
    // Walks a copy, because a callback may accept a connection and add a watch, or close one and
    // remove it.
    for (Watch* w : std::vector<Watch*>(live)) {
      // Looks the pointer up in the current list before using it: an earlier callback in this turn
      // may have destroyed the watch.
      if (std::find(live.begin(), live.end(), w) == live.end() || !w->on) continue;
      pollfd p{w->fd, POLLIN, 0};
      if (poll(&p, 1, 0) == 1) w->readable();
    }
  }
  bool TurnUntil(const std::function<bool()>& done) {
    // Runs Turn without dispatching window messages here, so accept, read and close have to arrive
    // through the watches.
    return win::TestWaitUntil(done, 20000, [this] {
      Turn();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
};

TEST(NetTest, ALoopThatWatchesItsSocketsGetsAcceptReadAndClose) {
  // Declared before the listener and so destroyed after it: the sockets' watches take themselves
  // out of `live` while it still exists.
  HandWatches loop;
  Listener l;
  ASSERT_TRUE(l.CreateListener(0));
  ASSERT_EQ(loop.live.size(), 1u);
  int fd = ConnectTo(l.LocalPort());
  ASSERT_TRUE(loop.TurnUntil([&] { return l.accepted.size() == 1; }));
  // The listener's watch and that of the accepted connection, in the order they were made.
  ASSERT_EQ(loop.live.size(), 2u);
  Conn& c = *l.accepted[0];
  // Each read comes once per arming, and the socket is armed again after it.
  for (const char* part : {"abc", "def"}) {
    ASSERT_EQ(write(fd, part, 3), 3);
    ASSERT_TRUE(loop.TurnUntil([&] { return c.received.find(part) != std::string::npos; }));
  }
  EXPECT_EQ(c.received, "abcdef");
  // Notify has enabled the watch again after the callback switched it off.
  EXPECT_TRUE(loop.live[1]->on);
  close(fd);
  ASSERT_TRUE(loop.TurnUntil([&] { return c.closes == 1; }));
  EXPECT_FALSE(c.IsOpen());
  EXPECT_EQ(loop.live.size(), 1u);  // the closed socket's watch is gone, the listener's stays
}

TEST(NetTest, PeerThatStopsReadingIsClosedPastTheUnsentLimit) {
  Listener l;
  ASSERT_TRUE(l.CreateListener(0));
  int fd = ConnectTo(l.LocalPort());
  int small = 4096;
  // With a small receive buffer and a peer that never reads, the kernel soon takes no more and the
  // output stays in the channel.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(PumpUntil([&] { return l.accepted.size() == 1; }));
  Conn& c = *l.accepted[0];
  std::shared_ptr<net::Channel> ch = c.GetChannel();
  const std::string block(64 * 1024, 'x');
  bool refused = false;
  // The owner keeps writing what the kernel takes; the rest piles up until the limit.
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = !ch->Send(block);
    PumpUntil([] { return true; });
  }
  EXPECT_TRUE(refused);
  // The refusal is immediate, but the close is a posted message and needs the queue to run.
  ASSERT_TRUE(PumpUntil([&] { return c.closes == 1; }));
  EXPECT_EQ(c.closeError, ENOBUFS);
  EXPECT_FALSE(ch->Send("more"));
  close(fd);
}

TEST(NetTest, ChannelOutlivesItsSocket) {
  Listener l;
  ASSERT_TRUE(l.CreateListener(0));
  int fd = ConnectTo(l.LocalPort());
  ASSERT_TRUE(PumpUntil([&] { return l.accepted.size() == 1; }));
  std::shared_ptr<net::Channel> ch = l.accepted[0]->GetChannel();
  // Destroys the connection, which closes its channel; the shared pointer keeps the channel object
  // itself alive.
  l.accepted.clear();
  EXPECT_FALSE(ch->Send("late"));
  close(fd);
}

TEST(NetTest, PeerUidIsTheConnectingUser) {
  Listener l;
  ASSERT_TRUE(l.CreateListener(0));
  int fd = ConnectTo(l.LocalPort());
  ASSERT_TRUE(PumpUntil([&] { return l.accepted.size() == 1; }));
  // A start value that the lookup has to overwrite with the real user id.
  uid_t uid = 12345;
  ASSERT_TRUE(l.accepted[0]->PeerUid(&uid));
  EXPECT_EQ(uid, getuid());
  close(fd);
}

TEST(NetTest, PeerUidFromTheSocketTableAgrees) {
  Listener l;
  ASSERT_TRUE(l.CreateListener(0));
  int fd = ConnectTo(l.LocalPort());
  ASSERT_TRUE(PumpUntil([&] { return l.accepted.size() == 1; }));
  sockaddr_in local{}, peer{};
  socklen_t a = sizeof local, b = sizeof peer;
  ASSERT_EQ(getsockname(l.accepted[0]->Handle(), reinterpret_cast<sockaddr*>(&local), &a), 0);
  ASSERT_EQ(getpeername(l.accepted[0]->Handle(), reinterpret_cast<sockaddr*>(&peer), &b), 0);
  uid_t uid = 12345;
  // The ends are swapped: the connecting socket has our peer address as its local end and our
  // local address as its remote end.
  ASSERT_TRUE(net::TcpSocketUidFromProc(peer.sin_addr.s_addr, peer.sin_port, local.sin_addr.s_addr, local.sin_port, &uid));
  EXPECT_EQ(uid, getuid());
  // No such connection.
  EXPECT_FALSE(net::TcpSocketUidFromProc(peer.sin_addr.s_addr, htons(1), local.sin_addr.s_addr, local.sin_port, &uid));
  close(fd);
}

TEST(NetTest, SecondListenerOnABusyPortFails) {
  Listener a, b;
  ASSERT_TRUE(a.CreateListener(0));
  // On Linux SO_REUSEADDR does not let a second socket bind to a port on which another is
  // listening at the same address.
  EXPECT_FALSE(b.CreateListener(a.LocalPort()));
}

}  // namespace
