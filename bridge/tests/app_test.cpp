// The program shell's classification of connection-status texts, and the main dialog on the
// offscreen platform.
#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "BridgeState.h"
#include "BridgeTestUtil.h"
#include "CommPump.h"
#include "HalbrinClientApp.h"
#include "HalbrinClientDlg.h"
#include "HalbrinFns.h"

namespace {

using namespace win;

// Two rows carry two marks and so pin down which one wins: <connected/> beside <commLoss/> gives
// state 1, and <connected/> beside <requestNotification/> gives no class at all.
TEST(ConnectionStatusTest, Classification) {
  struct {
    const char* text;
    int state;  // -1: ignored entirely
    const char* connectionText;
    const char* log;
  } rows[] = {
      {"\t<status><connected/></status>\n", 2, "<connected/>", "Connection - connected"},
      {"<status><commOK>1</commOK></status>", 2, "<connected/>", "Connection - connected"},
      {"<TarnelDoc><kivoConxInfo:ConnectionInfo/></TarnelDoc>", 2, "<connected/>", "Connection - connected"},
      {"<status><commLoss>0</commLoss></status>", 1, "<disconnected/>", "Connection - disconnected"},
      {"\t<status><disconnected/></status>\n", 1, "<disconnected/>", "Connection - disconnected"},
      {"<status><error/></status>", 1, "<disconnected/>", "Connection - disconnected"},
      {"<status><connected/><commLoss/></status>", 1, "<disconnected/>", "Connection - disconnected"},
      {"<status><softwareUpg/></status>", 0, nullptr, "Connection - unrecognized status"},
      {"<x><requestNotification/><connected/></x>", -1, nullptr, nullptr},
      {"<x><responseNotification/></x>", -1, nullptr, nullptr},
      // The bridge's own status for a router gone; only the whole text is it.
      {"<routerGone/>", 1, "<disconnected/><routerGone/>", "Connection - disconnected"},
      {"<status><connected/><routerGone/></status>", 2, "<connected/>", "Connection - connected"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.text);
    const ConnectionClass* c = ClassifyConnectionStatus(r.text);
    // A negative state stands for a null result, so there is nothing to compare and the row ends
    // here.
    if (r.state < 0) {
      EXPECT_EQ(c, nullptr);
      continue;
    }
    // An assertion rather than an expectation: the lines below read through the pointer.
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->state, r.state);
    EXPECT_STREQ(c->log, r.log);
    if (r.connectionText) {
      EXPECT_STREQ(c->text, r.connectionText);
    } else {
      EXPECT_EQ(c->text, nullptr);
    }
  }
}

// The state a session starting now reads: the link back alone is not yet a connection.
TEST(ConnectionStatusTest, StateAfterEachStatus) {
  // The steps share one state and their order matters: a notification leaves the state alone, so
  // it must still read kMachineLinkBack from the step before, and the commOK that the test above
  // classes as 2 gives kMachineLinkBack here.
  CHalbrinClientApp app;
  const struct {
    const char* status;
    int state;
  } steps[] = {
      {"\t<status><connected/></status>\n", 2},
      {"<status><commLoss>2</commLoss></status>", 1},
      {"<status><commOK>3</commOK></status>", kMachineLinkBack},
      {"<x><requestNotification/></x>", kMachineLinkBack},
      {"<status><statusChanged/></status><kivoConxInfo:ConnectionInfo/>", 2},
      {"<status><commOK>3</commOK></status>", kMachineLinkBack},
      {"<status><error/></status>", 1},
  };
  for (const auto& s : steps) {
    app.OnConnStatusChange(s.status);
    EXPECT_EQ(g_nMachineConnectionState.load(), s.state) << s.status;
  }
  // The state is a global that outlives this test, so it is put back to 0.
  g_nMachineConnectionState = 0;
}

// Answers true to every call and does nothing, which lets the pump run with no router behind it.
class NullLink : public IRouterLink {
 public:
  bool Connect() override { return true; }
  bool SendInit() override { return true; }
  bool SendToClientLib(const Bstr&) override { return true; }
  void Disconnect() override {}
};

// Collects what reaches the session.
class RecordingSession : public CSequenceBase {
 public:
  // Static because the factory hands each session away and the test keeps no pointer to it; the
  // lock lets the test read the texts while Main is still adding to them.
  static std::mutex lock;
  static std::vector<std::string> texts;
  Bstr Main(const Bstr&) override {
    for (;;) {
      Bstr m;
      // Anything but a message, such as 60 seconds without one, ends the loop, so a session that
      // is never told to shut down still ends.
      if (WaitForAnyMsg(&m, 60000) != kWaitMessage) break;
      std::lock_guard<std::mutex> hold(lock);
      texts.push_back(*m);
      // The shutdown text is recorded before the loop ends, because the test waits to see it.
      if (*m == "HalbrinShutDown") break;
    }
    g_bSessionRunning = false;
    return Bstr("ok");
  }
};
std::mutex RecordingSession::lock;
std::vector<std::string> RecordingSession::texts;

// Compares whole texts, not parts of them.
bool Received(const std::string& text) {
  std::lock_guard<std::mutex> hold(RecordingSession::lock);
  for (auto& t : RecordingSession::texts) {
    if (t == text) return true;
  }
  return false;
}

TEST(MainDialogTest, TitleSessionCallsAndTestButtons) {
  // Must be set before the QApplication is made, which picks its platform then.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // The class registration listens in the runtime folder: this test's own.
  char runtime[] = "/tmp/bridge_app_test_XXXXXX";
  ASSERT_NE(mkdtemp(runtime), nullptr);
  setenv("XDG_RUNTIME_DIR", runtime, 1);
  int argc = 1;
  // QApplication keeps references to argc and argv, so these locals are declared before it and
  // outlive it.
  char name[] = "app_test";
  char* argv[] = {name, nullptr};
  QApplication qapp(argc, argv);
  CoInitialize();
  CCommPump pump([] { return std::make_unique<NullLink>(); });
  g_pCommPump = &pump;
  ThePuddle().SetCommPumpThreadIdSource([&pump] { return pump.GetThreadId(); });
  DWORD cookie = 0;
  ASSERT_TRUE(HalbrinFnsFactory().Register() || HalbrinFnsFactory().IsRegistered());
  (void)cookie;
  // Set before StartSession, so that the session started below is the recording one.
  CHalbrinFns::SetSessionFactory([] { return new RecordingSession; });

  CHalbrinClientDlg dlg;
  ASSERT_TRUE(dlg.OnInitDialog());
  EXPECT_EQ(dlg.windowTitle().toStdString(), "Halbrin Client - Disconnected");
  dlg.SetConnectionTitle(true);
  EXPECT_EQ(dlg.windowTitle().toStdString(), "Halbrin Client - Connected");

  // Shown and painted: it hides itself.
  dlg.show();
  ASSERT_TRUE(PumpUntil([&] {
    QCoreApplication::processEvents();
    return !dlg.isVisible();
  }));

  dlg.StartSession();
  dlg.SendReceivedText("<client-request/>");
  dlg.OnFakeConnect();
  EXPECT_EQ(g_nMachineConnectionState.load(), 2);
  dlg.OnFakeDisconnect();
  EXPECT_EQ(g_nMachineConnectionState.load(), 1);
  dlg.EndSession();
  // The session stops at this text, so whatever it is going to record is recorded by now and the
  // checks below need no wait.
  ASSERT_TRUE(PumpUntil([] { return Received("HalbrinShutDown"); }));
  EXPECT_TRUE(Received("<received>\n    <client-request/>\n</received>"));
  EXPECT_TRUE(Received("<ConnectionStatus>\n    connected/\n</ConnectionStatus>"));
  EXPECT_TRUE(Received("<ConnectionStatus>\n    disconnected/\n</ConnectionStatus>"));

  // While an automation client holds the application object, OK only hides the dialog.
  dlg.SetProxyTied(true);
  dlg.CloseOrHide();
  // Still 0: the dialog has not been accepted. Once the tie is gone, the same call ends it with
  // Accepted.
  EXPECT_EQ(dlg.result(), 0);
  dlg.SetProxyTied(false);
  dlg.CloseOrHide();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  // The factory, the registration and the pump pointer are shared by the whole process; the pump
  // itself is a local, so the pointer is cleared before it goes.
  CHalbrinFns::SetSessionFactory({});
  HalbrinFnsFactory().Revoke();
  g_pCommPump = nullptr;
  std::error_code ignored;
  std::filesystem::remove_all(runtime, ignored);
}

}  // namespace
