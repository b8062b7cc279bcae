// The UI sockets over real loopback connections: one session connection, frames to the
// application, refusal of further connections, output to the UI.
#include "TalkySocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "BridgeProtocol.h"
#include "BridgeTestUtil.h"

namespace {

struct FakeHost : ISocketHost {
  int starts = 0, ends = 0;
  bool accepts = true;
  std::vector<std::string> frames;
  void StartSession() override { ++starts; }
  void EndSession() override { ++ends; }
  void OnSocketText(const std::string& f) override { frames.push_back(f); }
  bool AcceptsSessions() override { return accepts; }
};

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

// True when the peer closed the connection (read gives end of file).
bool ClosedByPeer(int fd) {
  bool closed = false;
  PumpUntil([&] {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
      char c;
      closed = read(fd, &c, 1) <= 0;
      return true;
    }
    return false;
  });
  return closed;
}

void WriteAll(int fd, const std::string& s) { ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(first_.CreateListener(0));
    ASSERT_TRUE(second_.CreateListener(0));
  }
  FakeHost host_;
  CSessionLink link_;
  CServerSocket first_{&host_, &link_};
  CServerSocket second_{&host_, &link_};
  LogCapture log_;
};

TEST_F(SocketTest, SessionConnectionCarriesFramesBothWays) {
  int fd = ConnectTo(second_.LocalPort());
  ASSERT_TRUE(PumpUntil([&] { return host_.starts == 1; }));
  EXPECT_EQ(link_.GetState(), CSessionLink::State::Open);
  const std::string ping = MakeSimpleRequest("Ping");
  WriteAll(fd, ping + std::string(1, '\0') + "garbage" + std::string(1, '\0') + ping + std::string(1, '\0'));
  ASSERT_TRUE(PumpUntil([&] { return host_.frames.size() == 3; }));
  EXPECT_EQ(host_.frames[0], ping);
  EXPECT_EQ(host_.frames[1], "garbage\n");
  EXPECT_EQ(host_.frames[2], ping);
  EXPECT_TRUE(log_.Has(LOG_TYPE_TRACE, "TCP/IP passing to App"));

  ASSERT_TRUE(link_.SendToUi(kPingAnswer));
  std::string got;
  ASSERT_TRUE(PumpUntil([&] {
    char buf[256];
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    return got.size() >= 31;
  }));
  EXPECT_EQ(got, "<?xml version='1.0' ?>\n<Ping!/>");

  close(fd);
  ASSERT_TRUE(PumpUntil([&] { return host_.ends == 1; }));
  EXPECT_EQ(link_.GetState(), CSessionLink::State::Ended);
  EXPECT_FALSE(link_.SendToUi(kPingAnswer));
  EXPECT_TRUE(log_.Has(LOG_TYPE_TRACE, "TalkySocket: Connection Closed"));
  // The session is over: a new connection is closed at once.
  int late = ConnectTo(first_.LocalPort());
  EXPECT_TRUE(ClosedByPeer(late));
  close(late);
  EXPECT_EQ(host_.starts, 1);
  EXPECT_EQ(host_.ends, 1);
}

TEST_F(SocketTest, FurtherConnectionsAreClosedWhileTheSessionsIsOpen) {
  int fd = ConnectTo(first_.LocalPort());
  ASSERT_TRUE(PumpUntil([&] { return host_.starts == 1; }));
  for (CServerSocket* l : {&first_, &second_}) {
    int other = ConnectTo(l->LocalPort());
    EXPECT_TRUE(ClosedByPeer(other));
    close(other);
  }
  EXPECT_TRUE(log_.Has(LOG_TYPE_ERROR, "ServerSocket: Connection refused, the session's connection is open"));
  EXPECT_EQ(host_.starts, 1);
  EXPECT_EQ(host_.ends, 0);
  // The session's connection still works.
  WriteAll(fd, MakeSimpleRequest("Ping") + std::string(1, '\0'));
  ASSERT_TRUE(PumpUntil([&] { return host_.frames.size() == 1; }));
  close(fd);
  ASSERT_TRUE(PumpUntil([&] { return host_.ends == 1; }));
}

// The session's thread sends while the UI closes and the main thread ends the connection: the
// send either goes out or fails, never on a connection being taken away.
TEST_F(SocketTest, AUiClosingWhileTheSessionSendsEndsCleanly) {
  int fd = ConnectTo(first_.LocalPort());
  ASSERT_TRUE(PumpUntil([&] { return host_.starts == 1; }));
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread session([&] {
    while (!stop) {
      if (link_.SendToUi(kPingAnswer)) ++sent;
    }
  });
  ASSERT_TRUE(PumpUntil([&] { return sent > 10; }));
  close(fd);
  const bool ended = PumpUntil([&] { return host_.ends == 1; });
  stop = true;
  session.join();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(link_.SendToUi(kPingAnswer));
}

TEST_F(SocketTest, NoSessionIsStartedWhenTheHostServesNone) {
  host_.accepts = false;
  int fd = ConnectTo(first_.LocalPort());
  EXPECT_TRUE(ClosedByPeer(fd));
  close(fd);
  EXPECT_EQ(host_.starts, 0);
  EXPECT_TRUE(log_.Has(LOG_TYPE_ERROR, "ServerSocket: Connection refused, no session is served"));
}

TEST_F(SocketTest, BadInputIsLoggedAndTheSessionGoesOn) {
  int fd = ConnectTo(first_.LocalPort());
  ASSERT_TRUE(PumpUntil([&] { return host_.starts == 1; }));
  // A megabyte without NUL, then a good request.
  const std::string junk(1 << 20, 'j');
  std::thread writer([&] { WriteAll(fd, junk + std::string(1, '\0') + MakeSimpleRequest("Ping") + std::string(1, '\0')); });
  ASSERT_TRUE(PumpUntil([&] { return host_.frames.size() == 1; }));
  writer.join();
  EXPECT_EQ(host_.frames[0], MakeSimpleRequest("Ping"));
  // The dropped frame is logged once, not each read of it.
  std::size_t drops = 0, loggedBytes = 0;
  {
    std::lock_guard<std::mutex> hold(log_.lock);
    for (const auto& r : log_.records) {
      drops += r.info.rfind("TalkySocket: Request longer than 16383 characters dropped", 0) == 0;
      if (r.info == "TalkySocket: Received Message") loggedBytes += r.msg.size();
    }
  }
  EXPECT_EQ(drops, 1u);
  EXPECT_LT(loggedBytes, junk.size() / 8);
  EXPECT_EQ(host_.ends, 0);
  close(fd);
  ASSERT_TRUE(PumpUntil([&] { return host_.ends == 1; }));
}

}  // namespace
