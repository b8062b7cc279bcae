#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <memory>

#include "link/DriverBox.h"
#include "serial_peer.h"

using namespace devlink;
using namespace serialtest;

namespace {

constexpr win::DWORD kDivisor = 10;  // ticks every 100 ms, request waits 6 s

// What a driver double did; shared because the driver box owns and deletes the driver.
struct FakeDriverState {
  std::atomic<int> opens{0}, stops{0}, restarts{0}, shutdowns{0};
  std::atomic<bool> alive{true};
  std::atomic<bool> openResult{true};
  std::mutex lock;
  std::vector<std::pair<int32_t, Bytes>> sent;
};

class FakeDriver : public CDriverBaseClass {
 public:
  FakeDriver(CDriverBoxSupport* support, std::shared_ptr<FakeDriverState> state)
      : CDriverBaseClass(support), state_(std::move(state)) {}
  bool Open(const std::string*) override {
    ++state_->opens;
    return state_->openResult;
  }
  bool StopDriver() override {
    ++state_->stops;
    state_->alive = false;
    return true;
  }
  bool RestartDriver(const std::string*) override {
    ++state_->restarts;
    return true;
  }
  bool ShutDownDriver() override {
    ++state_->shutdowns;
    return true;
  }
  std::string GetDriverInfo() override { return "<DriverInfo>fake</DriverInfo>\n"; }
  bool Reserved(int32_t) override { return false; }
  bool Send(const uint8_t* lengthPrefixed, int32_t id) override {
    uint16_t n;
    std::memcpy(&n, lengthPrefixed, 2);
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->sent.emplace_back(id, Bytes(lengthPrefixed + 2, lengthPrefixed + 2 + n));
    return true;
  }
  bool Send(const uint8_t*, uint16_t, int32_t) override { return true; }
  bool IsAlive() override { return state_->alive; }

 private:
  std::shared_ptr<FakeDriverState> state_;
};

class FakePortHelper : public IZindleP {
 public:
  explicit FakePortHelper(bool initResult) : initResult_(initResult) {}
  bool InitializeServer() override {
    ++inits;
    return initResult_;
  }
  void EnumCommunicationPorts() override { ++enums; }
  std::atomic<int> inits{0}, enums{0};

 private:
  bool initResult_;
};

std::string Reconnect(const std::string& inner) {
  return "<ReconnectionOptions>" + inner + "</ReconnectionOptions>\n";
}

// COM1, retried every 100 ms for as long as it takes.
std::string RetriedWithoutEnd() {
  return ConnectionInfo("<Yarro/>", "1",
                        Reconnect("<autoReconnect><maxRetries>0</maxRetries><timeBetweenRetries>100</timeBetweenRetries>"
                                  "</autoReconnect>"));
}

class DriverBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win::SetTimeoutDivisorForTesting(kDivisor);
    // No port helper: an empty class table and a runtime folder of its own.
    char tmpl[] = "/tmp/driverbox-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ + "/classes.tab") << "# no classes\n";
    setenv("OBJLINK_CLASS_TABLE", (dir_ + "/classes.tab").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    win::SetTimeoutDivisorForTesting(1);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::unique_ptr<CDriverBox> MakeBox(ZindleConnector helper = ConnectToZindle) {
    return std::make_unique<CDriverBox>(&session, std::move(helper),
                                        [s = state](DriverKind kind, CDriverBoxSupport* support)
                                            -> std::unique_ptr<CDriverBaseClass> {
                                          if (kind != DriverKind::serial) return nullptr;
                                          return std::make_unique<FakeDriver>(support, s);
                                        });
  }

  // The real serial driver behind a box on a pseudo-terminal, its link up, then taken down by
  // `takeDown` while its receive thread is held in the session's hands past its end limit: each
  // restart is refused meanwhile (`refused`) and counts as a failed open, which the reconnect
  // clock tries again, and the link comes back once the thread has ended.
  void TakeTheSerialLinkDownWithItsThreadHeld(const std::function<void(CDriverBox&)>& takeDown,
                                              const char* refused) {
    // Pings every 1000 ms, 1250 ms for a driver thread's end.
    win::SetTimeoutDivisorForTesting(4);
    PtyPeer peer;
    ASSERT_TRUE(peer.Ok());
    auto gate = std::make_shared<Gate>();
    session.onBlock = [gate] { gate->Pass(); };
    auto box = std::make_unique<CDriverBox>(&session);
    // Opened before the box goes, whatever fails here: its driver awaits the held thread.
    struct OpenAtEnd {
      Gate& gate;
      ~OpenAtEnd() { gate.Open(); }
    } openAtEnd{*gate};
    ASSERT_TRUE(box->StartDriver(RetriedWithoutEnd(), false));
    ASSERT_TRUE(Eventually([&] { return session.CountDB(DBReconnectSuccess) >= 1; }));
    gate->Shut();
    peer.Queue(Packet(1));
    ASSERT_TRUE(Eventually([&] { return gate->Held() == 1; }));

    const int failures = session.CountDB(DBDriverFailure);
    takeDown(*box);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Eventually([&] { return session.CountDB(DBDriverFailure) >= failures + 2; }))
        << ::testing::PrintToString(session.DB()) << log.Errors();
    EXPECT_TRUE(log.Has(refused));

    const int ups = session.CountDB(DBReconnectSuccess);
    gate->Open();
    ASSERT_TRUE(Eventually([&] { return session.CountDB(DBReconnectSuccess) > ups; }))
        << ::testing::PrintToString(session.DB()) << log.Errors();
    const Bytes p = Packet(3);
    EXPECT_TRUE(box->Transmit(p.data(), 8, 78));
    ASSERT_TRUE(Eventually([&] { return session.CountStatus(kDriverStatusTxDone, 78) == 1; }));
    EXPECT_EQ(peer.Delivered().back(), p);
    EXPECT_TRUE(box->ShutDownDriver(false));
  }

  LogRecorder log;
  FakeSession session;
  std::shared_ptr<FakeDriverState> state = std::make_shared<FakeDriverState>();
  std::string dir_;
};

TEST_F(DriverBoxTest, StartRefusesDocumentsWithoutAUsableMachine) {
  struct Case {
    std::string machine;
    const char* log;
  } cases[] = {
      {"Yarro", "CDriverBox : localStartDriver : not a proper enum in <machine>"},
      {"<yarro/>", "CDriverBox : localStartDriver : no valid machine type in doc"},
      {"<Yarro2/>", "CDriverBox : localStartDriver : no valid machine type in doc"},
      {"<TALMO/>", "CDriverBox : localStartDriver : failed to start VoskUsbDriver"},  // the factory makes none
      {"<Quarn/>", "CDriverBox : localStartDriver : failed to start VoskUsbDriver"},
      {"<WyvelSBC/>", "CDriverBox : localStartDriver : failed to start VoskUsbDriver"},
  };
  for (const auto& c : cases) {
    auto box = MakeBox();
    // A synchronous start answers with the driver box's own result.
    EXPECT_FALSE(box->StartDriver(ConnectionInfo(c.machine), false)) << c.machine;
    EXPECT_TRUE(log.Has(c.log)) << c.machine;
  }
  // A serial-only copier described with another link: no driver is made for it.
  for (const char* type : {"<usb/>", "<simulation/>", "<fax/>", ""}) {
    auto box = MakeBox();
    std::string text = ConnectionInfo();
    const std::size_t from = text.find("<type>") + 6, to = text.find("</type>");
    text.replace(from, to - from, type);
    EXPECT_FALSE(box->StartDriver(text, false)) << type;
    EXPECT_TRUE(log.Has("CDriverBox : localStartDriver : a Yarro copier needs a serial line, and the connection "
                        "description names none"))
        << type;
  }
  EXPECT_EQ(state->opens, 0);
  auto box = MakeBox();
  EXPECT_FALSE(box->StartDriver(std::string("<TarnelDoc><kivoConxInfo:ConnectionInfo/></TarnelDoc>"), false));
  EXPECT_TRUE(log.Has("CDriverBox : localStartDriver : doc missing <machine>"));
  EXPECT_TRUE(log.Has("localStartDriver : no reconnect options"));
  EXPECT_FALSE(box->StartDriver(std::nullopt, false));
  EXPECT_TRUE(log.Has("CDriverBox : StartDriver : returning false"));
}

TEST_F(DriverBoxTest, OneDriverAtATimeUntilItIsShutDown) {
  auto box = MakeBox();
  std::string info;
  ASSERT_TRUE(box->GetDriverInfo(info));
  EXPECT_EQ(info, "<DriverInfo/>\n");
  EXPECT_FALSE(box->StopDriver(false));
  EXPECT_TRUE(log.Has("CDriverBox : localStopDriver : no driver to stop"));
  std::optional<std::string> text = ConnectionInfo();
  EXPECT_FALSE(box->RestartDriver(text, false));
  EXPECT_TRUE(log.Has("CDriverBox : localRestartDriver : no driver to restart"));

  state->openResult = false;
  EXPECT_FALSE(box->StartDriver(ConnectionInfo(), false));
  EXPECT_TRUE(log.Has("CDriverBox : localStartDriver : failed to start VoskSerialDriver"));
  // The driver whose open failed stays installed.
  EXPECT_FALSE(box->StartDriver(ConnectionInfo(), false));
  EXPECT_TRUE(log.Has("CDriverBox : localStartDriver : a driver already running"));
  ASSERT_TRUE(box->GetDriverInfo(info));
  EXPECT_EQ(info, "<DriverInfo>fake</DriverInfo>\n");

  EXPECT_TRUE(box->StopDriver(false));
  EXPECT_TRUE(box->RestartDriver(text, false));
  EXPECT_EQ(*text, ConnectionInfo());
  EXPECT_TRUE(box->ShutDownDriver(false));
  EXPECT_EQ(state->shutdowns, 1);
  ASSERT_TRUE(box->GetDriverInfo(info));
  EXPECT_EQ(info, "<DriverInfo/>\n");
  EXPECT_FALSE(box->ShutDownDriver(false));
  EXPECT_TRUE(log.Has("CDriverBox : localShutDownDriver : no driver to shutdown"));

  state->openResult = true;
  EXPECT_TRUE(box->StartDriver(ConnectionInfo(), false));
  EXPECT_TRUE(box->StopDriver(true));  // asynchronous: answered by the post
  ASSERT_TRUE(Eventually([&] { return state->stops == 2; }));
}

TEST_F(DriverBoxTest, TransmitCopiesTheFrameToTheDriverOrReportsItFailed) {
  auto box = MakeBox();
  const Bytes frame = Packet(1, 30);
  EXPECT_FALSE(box->Transmit(frame.data(), 0, 1));
  EXPECT_FALSE(box->Transmit(nullptr, 5, 2));
  EXPECT_TRUE(box->Transmit(frame.data(), 30, 3));  // no driver
  ASSERT_TRUE(Eventually([&] { return session.CountStatus(kDriverStatusTxFailed, 3) == 1; }));
  EXPECT_TRUE(session.Values(kDriverStatusTxFailed).size() == 1);

  ASSERT_TRUE(box->StartDriver(ConnectionInfo(), false));
  EXPECT_TRUE(box->Transmit(frame.data(), 30, -7));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> hold(state->lock);
    return state->sent.size() == 1;
  }));
  EXPECT_EQ(state->sent[0].first, -7);
  EXPECT_EQ(state->sent[0].second, frame);
}

TEST_F(DriverBoxTest, ReconnectsByTheDocumentsPolicyUntilRetriesRunOut) {
  auto box = MakeBox();
  ASSERT_TRUE(box->StartDriver(
      ConnectionInfo("<Yarro/>", "1",
                     Reconnect("<autoReconnect><maxRetries>2</maxRetries><timeBetweenRetries>50</timeBetweenRetries>"
                               "</autoReconnect>")),
      false));
  // A driver thread ended: stop, tell the session, and retry after the wait.
  EXPECT_TRUE(box->PostDriverEvent(threadExit));
  ASSERT_TRUE(Eventually([&] { return state->restarts == 1; }));
  EXPECT_EQ(state->stops, 1);
  EXPECT_EQ(session.DB(), (std::vector<int32_t>{DBUnexpectedClose, DBReconnectAttempt}));
  // The retry did not bring the link back: the next failure retries again, then gives up.
  EXPECT_TRUE(box->PostDriverEvent(driverOpenFailed));
  ASSERT_TRUE(Eventually([&] { return state->restarts == 2; }));
  EXPECT_TRUE(box->PostDriverEvent(threadExit));
  ASSERT_TRUE(Eventually([&] { return session.CountDB(DBReconnectsExhausted) == 1; }));
  EXPECT_EQ(session.DB(), (std::vector<int32_t>{DBUnexpectedClose, DBReconnectAttempt, DBDriverFailure,
                                                DBReconnectAttempt, DBUnexpectedClose, DBReconnectsExhausted}));
  EXPECT_TRUE(log.Has("localTryReconnect : resetTimer : max retries exceeded"));
  win::Sleep(win::ScaledTimeout(3000));  // a few ticks: nothing more happens
  EXPECT_EQ(state->restarts, 2);

  // A link that comes up clears the count.
  EXPECT_TRUE(box->PostDriverEvent(driverRunning));
  ASSERT_TRUE(Eventually([&] { return session.CountDB(DBReconnectSuccess) == 1; }));
  EXPECT_TRUE(box->PostDriverEvent(threadExit));
  ASSERT_TRUE(Eventually([&] { return state->restarts == 3; }));
  EXPECT_TRUE(box->PostDriverEvent(threadStuck));
  ASSERT_TRUE(Eventually([&] { return log.Has("localCheckDriver : threadStuck"); }));
}

TEST_F(DriverBoxTest, NoRetriesWithoutAutoReconnectAndEndlessRetriesWithZero) {
  {
    auto box = MakeBox();
    ASSERT_TRUE(box->StartDriver(ConnectionInfo("<Yarro/>", "1", Reconnect("")), false));
    EXPECT_TRUE(box->PostDriverEvent(threadExit));
    ASSERT_TRUE(Eventually([&] { return session.CountDB(DBUnexpectedClose) == 1; }));
    win::Sleep(win::ScaledTimeout(3000));
    EXPECT_EQ(state->restarts, 0);
  }
  auto box = MakeBox();
  ASSERT_TRUE(box->StartDriver(
      ConnectionInfo("<Yarro/>", "1",
                     Reconnect("<autoReconnect><maxRetries>0</maxRetries><timeBetweenRetries>10</timeBetweenRetries>"
                               "</autoReconnect>")),
      false));
  for (int i = 1; i <= 5; ++i) {
    EXPECT_TRUE(box->PostDriverEvent(threadExit));
    ASSERT_TRUE(Eventually([&] { return state->restarts == i; }));
  }
  EXPECT_EQ(session.CountDB(DBReconnectsExhausted), 0);
}

TEST_F(DriverBoxTest, PortHelperIsWokenWhenThereAndIgnoredWhenNot) {
  {
    auto box = MakeBox();
    EXPECT_TRUE(Eventually([&] { return log.Has("driverBoxThreadMain : could not get a Zindle instance"); }));
    EXPECT_TRUE(box->StartDriver(ConnectionInfo(), false));  // the link does not depend on it
  }
  auto helper = std::make_shared<FakePortHelper>(true);
  {
    auto box = MakeBox([helper] { return helper; });
    ASSERT_TRUE(box->StartDriver(ConnectionInfo(), false));
    EXPECT_EQ(helper->inits, 2);  // the driver box, then the new driver
    EXPECT_EQ(helper->enums, 2);
  }
  auto refusing = std::make_shared<FakePortHelper>(false);
  auto box = MakeBox([refusing] { return refusing; });
  EXPECT_TRUE(Eventually([&] { return log.Has("driverBoxThreadMain : Zindle InitalizeServer failed"); }));
  EXPECT_EQ(refusing->enums, 0);
}

// The port helper is slow to answer (its server starting on a busy machine): a request posted
// meanwhile waits in the driver box's queue instead of failing, and is served once it has.
TEST_F(DriverBoxTest, RequestsPostedWhileThePortHelperIsSlowWaitForIt) {
  auto helper = std::make_shared<FakePortHelper>(true);
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  std::atomic<bool> asked{false};
  auto box = MakeBox([&asked, answered, helper] {
    asked = true;
    answered.wait();
    return helper;
  });
  // The helper answers before the box goes, whatever fails here.
  struct Answer {
    std::promise<void>& promise;
    bool given = false;
    void Give() {
      if (!given) promise.set_value();
      given = true;
    }
    ~Answer() { Give(); }
  } answerOnce{answer};
  ASSERT_TRUE(Eventually([&] { return asked.load(); }));
  EXPECT_TRUE(box->StartDriver(ConnectionInfo(), true));
  const Bytes frame{1, 2, 3};
  EXPECT_TRUE(box->Transmit(frame.data(), 3, 9));
  EXPECT_EQ(state->opens, 0);
  answerOnce.Give();
  EXPECT_TRUE(Eventually([&] { return state->opens == 1; }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> hold(state->lock);
    return state->sent.size() == 1;
  }));
  EXPECT_EQ(helper->inits, 2);  // the driver box, then the new driver
  EXPECT_TRUE(box->StopDriver(false));
}

// The box goes while the port helper is still slow to answer its wake: the end keeps to its
// limit, and as the thread still works on the box, the program ends at once and says so.
TEST(DriverBoxEndDeathTest, AnEndWhileThePortHelperIsSlowToWakeKeepsToItsLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        win::SetTimeoutDivisorForTesting(kDivisor);
        FakeSession session;
        auto helper = std::make_shared<FakePortHelper>(true);
        std::atomic<bool> asked{false};
        auto box = std::make_unique<CDriverBox>(&session, [&asked, helper] {
          asked = true;
          win::Sleep(20000);
          return helper;
        });
        if (!Eventually([&] { return asked.load(); })) std::exit(2);
        box.reset();
        std::exit(3);  // the end waited for the wake
      },
      ::testing::ExitedWithCode(1), "CDriverBox : the driver box thread did not end in time");
}

TEST_F(DriverBoxTest, SynchronousCallersKeepRunningTheirOwnMessages) {
  auto box = MakeBox();
  int handled = 0;
  win::SetThreadMessageHandler([&](const win::MSG& m) -> win::LRESULT {
    if (m.message == win::WM_APP + 1) ++handled;
    return 0;
  });
  win::PostThreadMessage(win::GetCurrentThreadId(), win::WM_APP + 1, 0, 0);
  EXPECT_TRUE(box->StartDriver(ConnectionInfo(), false));
  EXPECT_EQ(handled, 1);
  // A quit request ends the wait and stays for the caller's own loop.
  win::PostQuitMessage(3);
  EXPECT_FALSE(box->StopDriver(false));
  EXPECT_TRUE(log.Has("CDriverBox : StopDriver : returning false"));
  win::MSG m;
  ASSERT_TRUE(win::PeekMessage(&m, nullptr, 0, 0, win::PM_REMOVE));
  EXPECT_EQ(m.message, win::WM_QUIT);
  win::SetThreadMessageHandler(nullptr);
}

// The real serial driver behind the driver box, on a pseudo-terminal.
TEST_F(DriverBoxTest, SerialLinkLostToSilenceIsReconnectedByPolicy) {
  // Pings every 1000 ms and 1250 ms for a driver thread's end: a loaded machine missed a tenth of
  // them (a thread not ended in time keeps the driver from restarting).
  win::SetTimeoutDivisorForTesting(4);
  PtyPeer peer;
  ASSERT_TRUE(peer.Ok());
  auto box = std::make_unique<CDriverBox>(&session);
  ASSERT_TRUE(box->StartDriver(RetriedWithoutEnd(), false));
  ASSERT_TRUE(Eventually([&] { return session.CountDB(DBReconnectSuccess) >= 1; }));
  EXPECT_TRUE(log.Has("CDriverBox : localStartDriver : starting VoskSerialDriver"));

  // A loaded machine may lose (and regain) the link on its own before the silence: each step
  // waits for its own event after what came before.
  const int closes = session.CountDB(DBUnexpectedClose);
  peer.answerPings = false;
  ASSERT_TRUE(Eventually([&] { return session.CountDB(DBUnexpectedClose) > closes; }));
  EXPECT_GE(session.CountStatus(kDriverStatusComm, commLoss), 2);
  const int ups = session.CountDB(DBReconnectSuccess);  // none while the peer is silent
  peer.answerPings = true;
  ASSERT_TRUE(Eventually([&] { return session.CountDB(DBReconnectSuccess) > ups; }))
      << ::testing::PrintToString(session.DB()) << log.Errors();
  EXPECT_GE(session.CountDB(DBReconnectAttempt), 1);

  // Packets flow again over the new link.
  const Bytes p = Packet(3);
  EXPECT_TRUE(box->Transmit(p.data(), 8, 77));
  ASSERT_TRUE(Eventually([&] { return session.CountStatus(kDriverStatusTxDone, 77) == 1; }));
  EXPECT_EQ(peer.Delivered().back(), p);
  std::string info;
  ASSERT_TRUE(box->GetDriverInfo(info));
  EXPECT_NE(info.find("Yarro"), std::string::npos);
  EXPECT_TRUE(box->ShutDownDriver(false));
}

// The serial link is taken down while its receive thread is held past its end limit: the
// reconnect clock keeps trying (each restart refused meanwhile counts as a failed open) and brings
// the link back once the thread has ended.
TEST_F(DriverBoxTest, SerialThreadPastItsEndLimitDoesNotStopTheReconnectClock) {
  TakeTheSerialLinkDownWithItsThreadHeld(
      [&](CDriverBox& box) {
        // A driver thread ended: the box stops the driver, whose receive thread misses its limit.
        EXPECT_TRUE(box.PostDriverEvent(threadExit));
        ASSERT_TRUE(
            Eventually([&] { return log.Has("CVoskSerialDriver : Close rxthread timed out"); }));
      },
      "CVoskSerialDriver : RestartDriver : a thread of the closed link still runs");
}

// The session is shut down (its retries ran out, or it was asked to) while a thread of its serial
// link is held past its end limit: the program goes on; the next session's start is refused and
// retried meanwhile, and its link comes up once the thread has ended.
TEST_F(DriverBoxTest, SerialLinkShutDownWhileItsThreadIsHeldLetsTheNextStartUpOnceItEnds) {
  TakeTheSerialLinkDownWithItsThreadHeld(
      [&](CDriverBox& box) {
        EXPECT_TRUE(box.ShutDownDriver(false));
        EXPECT_TRUE(log.Has("CVoskSerialDriver : Close rxthread timed out"));
        EXPECT_FALSE(box.StartDriver(RetriedWithoutEnd(), false));
        EXPECT_TRUE(log.Has(
            "CDriverBox : localStartDriver : a thread of the link shut down before still runs"));
      },
      "CDriverBox : a thread of the link shut down before still runs: no restart yet");
}

TEST_F(DriverBoxTest, SerialPortThatCannotOpenIsRetriedThenGivenUp) {
  PtyPeer peer;  // its settings map COM4 to a missing device
  ASSERT_TRUE(peer.Ok());
  auto box = std::make_unique<CDriverBox>(&session);
  EXPECT_FALSE(box->StartDriver(
      ConnectionInfo("<Yarro/>", "4",
                     Reconnect("<autoReconnect><maxRetries>2</maxRetries><timeBetweenRetries>10</timeBetweenRetries>"
                               "</autoReconnect>")),
      false));
  ASSERT_TRUE(Eventually([&] { return session.CountDB(DBReconnectsExhausted) == 1; }));
  EXPECT_EQ(session.CountDB(DBDriverFailure), 3);
  EXPECT_EQ(session.CountDB(DBReconnectAttempt), 2);
}

}  // namespace
