// The main dialog's bridge connection with a bridge peer on a real socket: connect attempts,
// ready -> configuration -> usable, the peer closing, the machine not responding, and timer 2.
#include <QTcpServer>
#include <QTimer>

#include <algorithm>
#include <set>

#include "MainDialogFixture.h"
#include "PeerSession.h"
#include "ui/Machine.h"
#include "ui/TripleA.h"

namespace uitest {
namespace {

class ConnectionTest : public MainDialogFixture {
 protected:
  // Only the test's ticks drive the connection: on a busy machine the dialog's own 10 s timer
  // would start bridges and attempts the test does not count.
  D& Open(bool usable = true) {
    D& d = MainDialogFixture::Open(usable);
    d.ConnectTimer().stop();
    return d;
  }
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
  // The first peer runs the script; the dialog connects to it and becomes usable.
  void ConnectFirst(const std::string& script) {
    ASSERT_TRUE(first_.Start(dir_.string(), "first", script)) << first_.Why();
    config_->m_nTCPIP = first_.port;
    Tick1();
    ASSERT_TRUE(RunUntil([&] { return Usable(); }));
  }
  // The next bridge the dialog starts is a second peer that configures the copier.
  void NextBridgeConfigures() {
    startBridge_ = [&] {
      if (!second_.Start(dir_.string(), "second", kPeerConfigure)) return false;
      config_->m_nTCPIP = second_.port;
      return true;
    };
  }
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

  ASSERT_TRUE(first_.Start(dir_.string(), "first", kPeerConfigure)) << first_.Why();
  config_->m_nTCPIP = first_.port;
  Announced();
  Tick1();
  ASSERT_TRUE(RunUntil([&] { return Usable(); }));
  EXPECT_EQ(dlg_->Model().m_nConnectAttempts, 0);
  EXPECT_EQ(Announced(), (std::vector<std::string>{"<2205>"}));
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
  ASSERT_NO_FATAL_FAILURE(ConnectFirst(kPeerConfigure + "wait-request triplea-query\nclose\n"));
  NextBridgeConfigures();
  Tick1();  // sends the query; the peer closes
  ASSERT_TRUE(RunUntil([&] { return dlg_->Model().m_nConnectionState == 1 && !dlg_->Model().Socket(); }));
  EXPECT_TRUE(Shown(D::kExit));
  EXPECT_EQ(bridgeStarts_, 0);
  Tick1();
  EXPECT_EQ(bridgeStarts_, 1);
  ASSERT_TRUE(RunUntil([&] { return Usable(); }));
  EXPECT_EQ(second_.Requests("machine-config-request").size(), 1u);
}

// The copier's system mode moves between its own readiness and service mode, and only there: a
// mode told while the copier is not connected, waited for or a program of this PC is silent (a
// bridge going on after a stop tells its mode before it finds its router gone) changes nothing.
TEST_F(ConnectionTest, ASystemModeChangesOnlyTheConnectedCopiersReadiness) {
  const struct {
    int state, mode, after;
  } rows[] = {
      {ui::kUsable, 2, ui::kServiceMode},      {ui::kServiceMode, 0, ui::kUsable},
      {ui::kCopierReady, 0, ui::kUsable},      {ui::kProgramSilent, 0, ui::kProgramSilent},
      {ui::kProgramSilent, 2, ui::kProgramSilent}, {ui::kCopierLost, 0, ui::kCopierLost},
      {ui::kNotConnected, 0, ui::kNotConnected}, {ui::kBridgeConnected, 0, ui::kBridgeConnected},
  };
  D& d = Open(false);
  for (const auto& r : rows) {
    SCOPED_TRACE("state " + std::to_string(r.state) + ", mode " + std::to_string(r.mode));
    d.Model().m_nConnectionState = r.state;
    d.ApplySystemMode(r.mode);
    EXPECT_EQ(d.Model().m_nConnectionState, r.after);
  }
}

// The not-responding report alone, or with what the bridge sent after it arriving in the same read
// (on a busy machine): the messages after it belong to the dropped connection and change nothing.
TEST_F(ConnectionTest, MachineNotRespondingDropsTheSocketUntilTheNextTick) {
  const std::string systemMode =
      "<?xml version='1.0' ?>\\n<machine-message type='system-mode' mode='0'>\\n</machine-message>\\n";
  const struct {
    const char* name;
    std::string sent;  // one write
  } cases[] = {{"alone", kPeerNotResponding}, {"system mode in the same read", kPeerNotResponding + systemMode}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Open(false);
    bridgeStarts_ = 0;
    PeerSession first, second;
    ASSERT_TRUE(
        first.Start(dir_.string(), "lost", kPeerConfigure + "wait-request triplea-query\nsend " + c.sent + "\n")) << first.Why();
    config_->m_nTCPIP = first.port;
    Tick1();
    ASSERT_TRUE(RunUntil([&] { return Usable(); }));
    FocusOn(D::kQuantity);
    Announced();
    startBridge_ = [&] {
      if (!second.Start(dir_.string(), "again", kPeerConfigure)) return false;
      config_->m_nTCPIP = second.port;
      return true;
    };
    Tick1();
    ASSERT_TRUE(RunUntil([&] { return dlg_->Model().m_bDroppedByUs; }));
    QApplication::processEvents();
    EXPECT_EQ(dlg_->Model().m_nConnectionState, 1);
    EXPECT_EQ(dlg_->Model().Socket(), nullptr);
    EXPECT_EQ(Focused(), D::kExit);
    EXPECT_EQ(Announced(), (std::vector<std::string>{"<2200>"}));  // state 1 comes silently
    Tick1();
    EXPECT_EQ(bridgeStarts_, 1);
    ASSERT_TRUE(RunUntil([&] { return Usable(); }));
    EXPECT_FALSE(dlg_->Model().m_bDroppedByUs);
    EXPECT_EQ(Announced(), (std::vector<std::string>{"<2205>"}));
    dlg_.reset();
    startBridge_ = nullptr;
  }
}

// The copier stays lost while Tolvi connects again: the new bridge reports the same loss, which is
// shown but not said again; once the copier is ready, the next loss is said.
TEST_F(ConnectionTest, ALossGoingOnAcrossAConnectionIsSaidOnce) {
  Open(false);
  ASSERT_NO_FATAL_FAILURE(ConnectFirst(kPeerConfigure + "wait-request triplea-query\nsend " +
                                       kPeerNotResponding + "\n"));
  Announced();
  PeerSession still, back;
  PeerSession* next = &still;
  startBridge_ = [&] {
    const bool lost = next == &still;
    if (!next->Start(dir_.string(), lost ? "still" : "back",
                     lost ? "send " + kPeerNotResponding + "\n"
                          : kPeerConfigure + "wait-request triplea-query\nsend " +
                                kPeerNotResponding + "\n"))
      return false;
    config_->m_nTCPIP = next->port;
    return true;
  };
  const auto lossHeard = [&] {
    Tick1();  // the triplea query the peer waits for
    ASSERT_TRUE(RunUntil([&] { return dlg_->Model().m_bDroppedByUs && !dlg_->Model().Socket(); }));
    QApplication::processEvents();
  };
  ASSERT_NO_FATAL_FAILURE(lossHeard());
  EXPECT_EQ(Announced(), (std::vector<std::string>{"<2200>"}));
  // Connected again, the copier still away.
  Tick1();
  ASSERT_TRUE(RunUntil([&] { return dlg_->Model().m_bDroppedByUs && !dlg_->Model().Socket(); }));
  QApplication::processEvents();
  EXPECT_EQ(Announced(), std::vector<std::string>{});
  EXPECT_EQ(dlg_->Model().m_nConnectionState, 1);
  // The copier back, and then lost again.
  next = &back;
  Tick1();
  ASSERT_TRUE(RunUntil([&] { return Usable(); }));
  EXPECT_EQ(Announced(), (std::vector<std::string>{"<2205>"}));
  ASSERT_NO_FATAL_FAILURE(lossHeard());
  EXPECT_EQ(Announced(), (std::vector<std::string>{"<2200>"}));
  dlg_.reset();
  startBridge_ = nullptr;
}

// After the loss the bridge started ends at once (the old one still held the one-instance lock)
// and nothing listens: the attempt fails, and the next tick starts the bridge again.
TEST_F(ConnectionTest, BridgeEndingAtOnceAfterNotRespondingIsStartedAgain) {
  LogCapture logs;
  Open(false);
  ASSERT_NO_FATAL_FAILURE(ConnectFirst(kPeerConfigure + "wait-request triplea-query\nsend " + kPeerNotResponding + "\n"));
  int nobody = 0;
  {
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    nobody = probe.serverPort();
  }
  bool ended = false;
  startBridge_ = [&] {
    if (bridgeStarts_ == 1) {
      config_->m_nTCPIP = nobody;
      ended = true;
      return true;
    }
    ended = false;
    if (!second_.Start(dir_.string(), "second", kPeerConfigure)) return false;
    config_->m_nTCPIP = second_.port;
    return true;
  };
  bridgeEnded_ = [&] { return ended; };
  Tick1();
  ASSERT_TRUE(RunUntil([&] { return dlg_->Model().m_bDroppedByUs && !dlg_->Model().Socket(); }));
  Tick1();
  EXPECT_EQ(bridgeStarts_, 1);
  ASSERT_TRUE(RunUntil([&] { return logs.Has("Unable to connect to client, attempt 1"); }));
  Tick1();
  EXPECT_EQ(bridgeStarts_, 2);
  ASSERT_TRUE(RunUntil([&] { return Usable(); }));
  EXPECT_FALSE(dlg_->Model().m_bDroppedByUs);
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
                               "\nwait-request triplea-account\nsend " + accepted + "\n")) << first_.Why();
  config_->m_nTCPIP = first_.port;
  Tick1();
  ASSERT_TRUE(RunUntil([&] { return Usable(); }));
  bool asked = false;
  QTimer typer;
  typer.setInterval(20);
  QObject::connect(&typer, &QTimer::timeout, [&] {
    auto* pin = dynamic_cast<ui::TRIPLEA*>(QApplication::activeModalWidget());
    // Keys go to the window that has the keyboard's focus.
    if (pin == nullptr || asked || !pin->isActiveWindow()) return;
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

// The bridge reports the copier gone while a job runs: the job is said lost with the link, and
// once the chain is back the next bridge is asked to follow it; told complete, F10 sends the next
// job.
TEST_F(ConnectionTest, NotRespondingMidJobFollowsTheJobOnceTheChainIsBack) {
  Open(false);
  const auto status = [](const char* word, int made) {
    return "<?xml version='1.0' ?>\\n<machine-message type='job-status'>\\n"
           "    <job-status status='" + std::string(word) + "'>\\n"
           "        <details jobid='7' documentid='1' quantity-completed='" + std::to_string(made) +
           "' n-originals='1' tray-in-use='1' />\\n    </job-status>\\n</machine-message>\\n";
  };
  ASSERT_NO_FATAL_FAILURE(
      ConnectFirst(kPeerConfigure + "wait-request request-type='copy-job'\nsend " +
                   status("printing", 0) + "\nsend " + kPeerNotResponding + "\n"));
  startBridge_ = [&] {
    if (!second_.Start(dir_.string(), "second",
                       kPeerConfigure + "wait-request action='follow' jobid='7'\nsend " +
                           status("completed", 1) + "\n"))
      return false;
    config_->m_nTCPIP = second_.port;
    return true;
  };
  FocusOn(D::kQuantity);
  Key(Qt::Key_F10);
  ASSERT_TRUE(RunUntil([&] { return dlg_->Model().m_bDroppedByUs; }));
  EXPECT_EQ(dlg_->Model().m_nJobState, 0);
  EXPECT_NE(JoinedSpoken().find("<3024 <119> 0 1 "), std::string::npos);  // the link lost, no copy reported yet
  Tick1();
  ASSERT_TRUE(RunUntil([&] { return !second_.Requests("action='follow' jobid='7'").empty(); }));
  ASSERT_TRUE(RunUntil([&] { return Usable() && dlg_->Model().m_nJobState == 0; }));
  // Complete, with the copies the copier made; the copier back with the job still holding the keys
  // was said as the job followed, and ready to copy only once the job had ended.
  const std::string back = JoinedSpoken();
  const size_t followed = back.find("<3024 <2202> 0 1 ");
  const size_t complete = back.find("<26 <3> 1 1 ");
  EXPECT_NE(complete, std::string::npos) << back;
  EXPECT_LT(followed, complete) << back;
  EXPECT_GT(back.find("<2205>"), complete) << back;
  EXPECT_NE(back.find("<2205>"), std::string::npos) << back;
  EXPECT_TRUE(Shown(D::kStartJob));
  dlg_->SaySystemStatus();  // F11: no job to tell of
  EXPECT_EQ(JoinedSpoken().find("<24"), std::string::npos);
  FocusOn(D::kQuantity);
  Key(Qt::Key_F10);
  EXPECT_TRUE(RunUntil([&] { return !second_.Requests("request-type='copy-job'").empty(); }));
}

// The bridge falls silent while a job runs (Tolvi's watch: its Ping unanswered), and answers again
// only to tell that the chain behind it does not answer (the user last heard Exit named): no
// control is named on the way, and the keys stay on Exit where the silence put them. Once the
// chain is back, the keys are on Job Details.
TEST_F(ConnectionTest, ABridgeBackOnlyToTellTheChainSilentNamesNoControl) {
  Open(false);
  const std::string printing =
      "<?xml version='1.0' ?>\\n<machine-message type='job-status'>\\n    <job-status status='printing'>\\n"
      "        <details jobid='7' documentid='1' quantity-completed='2' n-originals='1' tray-in-use='1' />\\n"
      "    </job-status>\\n</machine-message>\\n";
  const std::string chainSilent =
      "<?xml version='1.0' ?>\\n<machine-message type='machine-status'>\\n"
      "    <machine-status status='not-responding' cause='chain' />\\n</machine-message>\\n";
  ASSERT_NO_FATAL_FAILURE(ConnectFirst(
      kPeerConfigure + "wait-request request-type='copy-job'\nsend " + printing + "\nwait-request <Ping />\n" +
      "wait-request told\nsend <?xml version='1.0' ?>\\n<Ping!/>\nsend " + chainSilent + "\n" +
      "wait-request back\nsend " + kPeerReady + "\nsend " + kPeerConfig + "\n"));
  FocusOn(D::kJobDetails);
  Spoken();
  dlg_->SayControlName(D::kJobDetails, true, false);
  const std::vector<std::string> jobDetails = Spoken();
  ASSERT_FALSE(jobDetails.empty());
  FocusOn(D::kQuantity);
  Key(Qt::Key_F10);
  ASSERT_TRUE(RunUntil([&] { return dlg_->Model().m_nJobState == 3 && Focused() == D::kJobDetails; }));
  ASSERT_TRUE(RunUntil([&] { return dlg_->Model().m_nConnectionState == ui::kProgramSilent; }));
  EXPECT_EQ(Focused(), D::kExit);
  // The user moves away from Exit and back, and last hears Exit named.
  FocusOn(D::kPreferences);
  FocusOn(D::kExit);
  Spoken();
  ASSERT_GT(dlg_->Model().SendRequest("told"), 0);
  ASSERT_TRUE(RunUntil([&] { return dlg_->Model().m_connection.silent == ui::CConnection::Silent::Chain; }));
  QApplication::processEvents();
  const std::vector<std::string> silent = Spoken();
  EXPECT_EQ(std::count(silent.begin(), silent.end(), jobDetails.front()), 0) << "named while the keys stay on Exit";
  EXPECT_EQ(Focused(), D::kExit);
  ASSERT_GT(dlg_->Model().SendRequest("back"), 0);
  ASSERT_TRUE(RunUntil([&] { return Usable() && Focused() == D::kJobDetails; }));
}

// The connection ends while the PIN dialog is open (the bridge closes, or reports the copier not
// responding): messages are handled meanwhile (a status is spoken, a repeated refusal opens no
// second dialog); the dialog then closes with its connection, nothing is sent, and where the keys
// go next is said once the dialog is gone.
TEST_F(ConnectionTest, ConnectionEndingClosesThePinDialog) {
  const std::string policy =
      "<?xml version='1.0' ?>\\n<machine-message type='copyPolicy' authPolicy='1' account='0' >\\n"
      "</machine-message>\\n";
  const std::string refused =
      "<?xml version='1.0' ?>\\n<machine-message type='triplePolicy' TripleAReturnStatus='9' accountNumber='0' >\\n"
      "</machine-message>\\n";
  const std::string status =
      "<?xml version='1.0' ?>\\n<machine-message type='status-message'>\\n    <status-message chain='1' link='510' "
      "extension='0' state='set' text='x' />\\n</machine-message>\\n";
  const struct {
    const char* name;
    std::string end;  // the peer's last step, once the dialog is open
  } cases[] = {{"bridge closes", "close"}, {"not responding", "send " + kPeerNotResponding}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Open(false);
    const ui::CStatusMap* row = ui::FindStatusMapEntry(app_.Machine().GetStatusMap(), 1, 510, 0);
    ASSERT_NE(row, nullptr);
    const std::string statusText = "<" + std::to_string(row->textId);
    PeerSession peer;
    ASSERT_TRUE(peer.Start(dir_.string(), c.name[0] == 'b' ? "closes" : "lost",
                           kPeerConfigure + "wait-request triplea-query\nsend " + policy + "\nsend " + refused +
                               "\nsend " + status + "\nwait-request end-it-now\n" + c.end + "\n")) << peer.Why();
    config_->m_nTCPIP = peer.port;
    Tick1();
    ASSERT_TRUE(RunUntil([&] { return Usable(); }));
    FocusOn(D::kQuantity);
    std::set<QWidget*> dialogs;
    bool statusSpoken = false, asked = false;
    std::vector<std::string> afterClose;
    QTimer watcher;
    watcher.setInterval(20);
    QObject::connect(&watcher, &QTimer::timeout, [&] {
      auto* pin = dynamic_cast<ui::TRIPLEA*>(QApplication::activeModalWidget());
      if (pin == nullptr) return;
      dialogs.insert(pin);
      for (auto& s : Spoken()) statusSpoken = statusSpoken || s.find(statusText) != std::string::npos;
      if (!statusSpoken || asked || !pin->isActiveWindow()) return;
      // The peer ends the connection under the open dialog.
      asked = true;
      QTest::keyClicks(pin->NumberEdit(), "43");
      dlg_->Model().SendRequest("<client-request request-type='end-it-now' />\n");
    });
    watcher.start();
    Tick1();  // the accounting query; the copier answers with its policy
    ASSERT_TRUE(RunUntil([&] { return asked && dlg_->Model().Socket() == nullptr; }))
        << "dialogs " << dialogs.size() << ", status spoken " << statusSpoken << ", asked " << asked;
    ASSERT_TRUE(RunUntil([&] {
      for (auto& s : Spoken()) afterClose.push_back(s);
      return QApplication::activeModalWidget() == nullptr;
    }));
    watcher.stop();
    QApplication::processEvents();
    for (auto& s : Spoken()) afterClose.push_back(s);
    EXPECT_TRUE(statusSpoken);
    EXPECT_EQ(dialogs.size(), 1u);
    EXPECT_TRUE(peer.Requests("triplea-account").empty());
    // The keys are on a button the dialog can use (Exit, or Preferences where the window's
    // activation moved them), and that is said.
    auto* button = qobject_cast<QPushButton*>(dlg_->focusWidget());
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->isEnabled() && button->isVisible());
    std::string said;
    for (auto& s : afterClose) said += s + "\n";
    EXPECT_NE(said.find(button->text().remove('&').toStdString()), std::string::npos) << said;
    dlg_.reset();
  }
}

}  // namespace
}  // namespace uitest
