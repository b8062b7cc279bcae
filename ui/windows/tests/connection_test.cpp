// The main dialog's bridge connection with a bridge peer on a real socket: connect attempts,
// ready -> configuration -> usable, the peer closing, the machine not responding, and timer 2.
#include <QTcpServer>
#include <QTimer>

#include "MainDialogFixture.h"
#include "PeerSession.h"
#include "ui/TripleA.h"

namespace uitest {
namespace {

class ConnectionTest : public MainDialogFixture {
 protected:
  void Tick1() {
    dlg_->m_lastAttemptTick = 0;  // the 2 s spacing of attempts has passed
    dlg_->OnTimer(D::kConnectTimer);
  }
  // The connection states announced since the last call, in order.
  std::vector<std::string> Announced() {
    std::vector<std::string> out;
    for (auto& s : SpokenWithValues())
      if (s.rfind("<220", 0) == 0) out.push_back(s.substr(0, s.find(' ')));
    return out;
  }
  bool Usable() { return dlg_->Model().m_nConnectionState == 5; }
  PeerSession first_, second_;
};

TEST_F(ConnectionTest, AttemptsUntilTheBridgeListensThenReadyAndConfigured) {
  LogCapture logs;
  Open(false);
  {
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    config_->m_nTCPIP = probe.serverPort();
  }
  for (int attempt = 1; attempt <= 2; ++attempt) {
    Tick1();
    const std::string line = "Unable to connect to client, attempt " + std::to_string(attempt);
    EXPECT_TRUE(RunUntil([&] { return logs.Has(line); })) << line;
  }
  EXPECT_EQ(bridgeStarts_, 0);  // the socket object stays: no new bridge
  EXPECT_EQ(dlg_->Model().m_nConnectionState, 1);

  ASSERT_TRUE(first_.Start(dir_.string(), "first", kPeerConfigure));
  config_->m_nTCPIP = first_.port;
  Announced();
  Tick1();
  ASSERT_TRUE(RunUntil([&] { return Usable(); }));
  EXPECT_EQ(dlg_->Model().m_nConnectAttempts, 0);
  EXPECT_EQ(Announced(), (std::vector<std::string>{"<2202>", "<2203>", "<2205>"}));
  EXPECT_TRUE(Shown(D::kStartJob));
  EXPECT_FALSE(Shown(D::kExit));
  EXPECT_EQ(first_.Requests("machine-config-request").size(), 1u);
  // The accounting query goes out at each tick while there is a socket.
  dlg_->OnTimer(D::kConnectTimer);
  ASSERT_TRUE(RunUntil([&] { return !first_.Requests("triplea-query").empty(); }));
  EXPECT_NE(first_.Requests("triplea-query")[0].find("<triplea-query-mode action='check' jobid='0' />"),
            std::string::npos);
}

TEST_F(ConnectionTest, PeerClosingLeadsToANewBridgeAndConnection) {
  Open(false);
  ASSERT_TRUE(first_.Start(dir_.string(), "first", kPeerConfigure + "wait-request triplea-query\nclose\n"));
  config_->m_nTCPIP = first_.port;
  Tick1();
  ASSERT_TRUE(RunUntil([&] { return Usable(); }));
  startBridge_ = [&] {
    if (!second_.Start(dir_.string(), "second", kPeerConfigure)) return false;
    config_->m_nTCPIP = second_.port;
    return true;
  };
  Tick1();  // sends the query; the peer closes
  ASSERT_TRUE(RunUntil([&] { return dlg_->Model().m_nConnectionState == 1 && !dlg_->Model().Socket(); }));
  EXPECT_TRUE(Shown(D::kExit));
  EXPECT_EQ(bridgeStarts_, 0);
  Tick1();
  EXPECT_EQ(bridgeStarts_, 1);
  ASSERT_TRUE(RunUntil([&] { return Usable(); }));
  EXPECT_EQ(second_.Requests("machine-config-request").size(), 1u);
}

TEST_F(ConnectionTest, MachineNotRespondingDropsTheSocketUntilTheNextTick) {
  Open(false);
  ASSERT_TRUE(first_.Start(dir_.string(), "first",
                           kPeerConfigure + "wait-request triplea-query\nsend " + kPeerNotResponding + "\n"));
  config_->m_nTCPIP = first_.port;
  Tick1();
  ASSERT_TRUE(RunUntil([&] { return Usable(); }));
  FocusOn(D::kQuantity);
  Announced();
  startBridge_ = [&] {
    if (!second_.Start(dir_.string(), "second", kPeerConfigure)) return false;
    config_->m_nTCPIP = second_.port;
    return true;
  };
  Tick1();
  ASSERT_TRUE(RunUntil([&] { return dlg_->Model().m_bDroppedByUs; }));
  EXPECT_EQ(dlg_->Model().m_nConnectionState, 1);
  EXPECT_EQ(dlg_->Model().Socket(), nullptr);
  EXPECT_EQ(Focused(), D::kExit);
  EXPECT_EQ(Announced(), (std::vector<std::string>{"<2200>"}));  // state 1 comes silently
  Tick1();
  EXPECT_EQ(bridgeStarts_, 1);
  ASSERT_TRUE(RunUntil([&] { return Usable(); }));
  EXPECT_FALSE(dlg_->Model().m_bDroppedByUs);
  EXPECT_EQ(Announced(), (std::vector<std::string>{"<2202>", "<2203>", "<2205>"}));
}

TEST_F(ConnectionTest, PumpTimerExpiresTheJobDetailsText) {
  Open();
  dlg_->SpeakJobSummary();
  EXPECT_FALSE(dlg_->JobDetailsText().empty());
  dlg_->OnTimer(D::kPumpTimer);
  EXPECT_FALSE(dlg_->JobDetailsText().empty());
  dlg_->m_jobDetailsDeadline -= 31000;  // as if 31 s had passed
  dlg_->OnTimer(D::kPumpTimer);
  EXPECT_TRUE(dlg_->JobDetailsText().empty());
  EXPECT_EQ(dlg_->m_jobDetailsDeadline, 0);
}

// The copier asks for an account: the PIN dialog opens over the main dialog, the typed number
// goes to the bridge in the account request, and no log record holds it.
TEST_F(ConnectionTest, CopyPolicyAsksForThePinAndSendsIt) {
  LogCapture logs;
  Open(false);
  const std::string policy =
      "<?xml version='1.0' ?>\\n<machine-message type='copyPolicy' authPolicy='1' account='0' >\\n"
      "</machine-message>\\n";
  const std::string accepted =
      "<?xml version='1.0' ?>\\n<machine-message type='triplePolicy' TripleAReturnStatus='0' accountNumber='5' >\\n"
      "</machine-message>\\n";
  ASSERT_TRUE(first_.Start(dir_.string(), "first",
                           kPeerConfigure + "wait-request triplea-query\nsend " + policy +
                               "\nwait-request triplea-account\nsend " + accepted + "\n"));
  config_->m_nTCPIP = first_.port;
  Tick1();
  ASSERT_TRUE(RunUntil([&] { return Usable(); }));
  bool asked = false;
  QTimer typer;
  typer.setInterval(20);
  QObject::connect(&typer, &QTimer::timeout, [&] {
    auto* pin = dynamic_cast<ui::TRIPLEA*>(QApplication::activeModalWidget());
    if (pin == nullptr || asked) return;
    asked = true;
    QTest::keyClicks(pin->NumberEdit(), "4321");
    QTest::keyClick(pin->NumberEdit(), Qt::Key_Return);
  });
  typer.start();
  Spoken();
  Tick1();  // the accounting query; the copier answers with its policy
  ASSERT_TRUE(RunUntil([&] { return !first_.Requests("triplea-account").empty(); }));
  EXPECT_TRUE(asked);
  // The peer's record masks the pin itself; the request's text is the model's tests' matter.
  EXPECT_NE(first_.Requests("triplea-account")[0].find("<triplea-account action='check' pin='****' />"),
            std::string::npos)
      << first_.Requests("triplea-account")[0];
  const std::string acceptedText = texts_->LoadLanguageString(10158);
  std::vector<std::string> said;
  ASSERT_TRUE(RunUntil([&] {
    for (auto& s : Spoken()) said.push_back(s);
    return std::find(said.begin(), said.end(), acceptedText) != said.end();
  }));
  EXPECT_EQ(logs.All().find("4321"), std::string::npos);
}

}  // namespace
}  // namespace uitest
