// After every way a copy job ends, the user is where a completed job leaves them (the Basic page,
// the quantity focused), and the next job's keys take: Alt+Q with a new number, Alt+P with another
// tray, F10; the request a bridge peer gets on a real socket carries what the user set. Keys that
// cannot be served say why.
#include <QLabel>

#include "MainDialogFixture.h"
#include "PeerSession.h"
#include "Phrase.h"

namespace uitest {
namespace {

std::string JobStatus(const std::string& word, const std::string& extra = "") {
  return Msg("<machine-message type='job-status'>\n    <job-status status='" + word + "'" + extra +
             ">\n        <details jobid='7' documentid='1' quantity-completed='1' n-originals='1' "
             "tray-in-use='1' />\n    </job-status>\n</machine-message>\n");
}
// An err-return of the job's, with the reasons the bridge passes on (escaped) or none.
std::string ErrReturn(int id, const std::string& info = "No additional details are available") {
  return Msg("<machine-message type='err-return'>\n    <err-return>\n        <errorId>" + std::to_string(id) +
             "</errorId>\n        <errorFunction>ProcessCopyJob</errorFunction>\n        <errorText>Error while "
             "running job</errorText>\n        <errorAdditionalInfo>" + info +
             "</errorAdditionalInfo>\n    </err-return>\n</machine-message>\n");
}
std::string BridgeFinding(int number) {
  return "&lt;Errors&gt;&lt;Error&gt;&lt;sourceOwner&gt;HalbrinClient&lt;/sourceOwner&gt;&lt;number&gt;" +
         std::to_string(number) + "&lt;/number&gt;&lt;/Error&gt;&lt;/Errors&gt;";
}
const std::string kNotResponding =
    Msg("<machine-message type='machine-status'>\n    <machine-status status='not-responding' />\n</machine-message>\n");
// The same messages as bridge-peer's script writes them.
std::string PeerText(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

class JobEndTest : public MainDialogFixture {
 protected:
  void SetUp() override {
    MainDialogFixture::SetUp();
    Build("B", false);  // the shipped labels and their letters
  }
  // A new dialog connected to a new peer running the script after the configuration.
  void OpenConnected(PeerSession& peer, const std::string& name, const std::string& script) {
    dlg_.reset();
    Open(false);
    dlg_->ConnectTimer().stop();
    ASSERT_NO_FATAL_FAILURE(ConnectTo(peer, name, kPeerConfigure + script));
  }
  // Tolvi's next connection attempt reaches the peer; true once the copier is usable.
  void ConnectTo(PeerSession& peer, const std::string& name, const std::string& script) {
    ASSERT_TRUE(peer.Start(dir_.string(), name, script)) << peer.Why();
    config_->m_nTCPIP = peer.port;
    dlg_->m_lastAttemptTick = 0;
    dlg_->OnTimer(D::kConnectTimer);
    ASSERT_TRUE(RunUntil([&] { return dlg_->Model().m_nConnectionState == 5 && !dlg_->Model().m_bDroppedByUs; }));
  }
  // Keys as the user types them, each handled before the next.
  void Keys(const std::vector<std::pair<int, Qt::KeyboardModifiers>>& keys) {
    for (auto [key, mods] : keys) {
      Key(key, mods);
      QApplication::processEvents();
    }
  }
  // The job's settings typed, ending on the Original page with the glass chosen: the copies, the
  // tray at that place of the list, then Alt+2, Alt+O and Down.
  void TypeJob(int copiesKey, int trayDowns) {
    Keys({{Qt::Key_Q, Qt::AltModifier}, {copiesKey, {}}, {Qt::Key_P, Qt::AltModifier}, {Qt::Key_Home, {}}});
    for (int i = 0; i < trayDowns; ++i) Key(Qt::Key_Down);
    Keys({{Qt::Key_2, Qt::AltModifier}, {Qt::Key_O, Qt::AltModifier}, {Qt::Key_Home, {}}, {Qt::Key_Down, {}}});
  }
  // The copy-job requests the peer got.
  static std::vector<std::string> Jobs(const PeerSession& peer) { return peer.Requests("request-type='copy-job'"); }
  bool JobReceived(const PeerSession& peer, size_t count) {
    return RunUntil([&] { return Jobs(peer).size() >= count; });
  }
  int TrayAt(int index) { return ComboOf(D::kTray)->itemData(index).toInt(); }
};

// Each way a job ends: what ends it (a message, the connection's loss and the follow of the job
// once a bridge is back, or Tolvi's own refusal), and where the user is after it.
struct End {
  const char* name;
  std::string sentFirst;  // a status before the end, the job running; or empty
  std::string end;        // the end's message(s), received once the job is sent
  e2e::Phrase said;       // what an utterance that tells the end says
  // The connection lost with the job: the next peer's script (after the ready and the
  // configuration, which it sends first), the follow's answer.
  std::string follow;
  bool closeBridge = false;  // the bridge closes once the job reaches it
  bool notSent = false;      // the request cannot be sent
  bool refused = false;      // Tolvi refuses it (a status that blocks every job)
  std::string closing{};     // what the bridge sends of the job before it closes
};

TEST_F(JobEndTest, AfterEveryEndTheNextJobTakesTheUsersKeys) {
  const std::string validation =
      Msg("<machine-message type='job-validation'>\n    <job-validation>\n        <details jobid='7' jve='2' />\n"
          "    </job-validation>\n</machine-message>\n");
  const std::vector<End> ends = {
      {"complete", JobStatus("printing"), JobStatus("completed"), "The copy job is complete.", "", false, false, false},
      {"complete with errors", JobStatus("printing"), JobStatus("completed - errors", " errors='3'"),
       "The copy job finished with errors.", "", false, false, false},
      {"cancelled", JobStatus("printing"), JobStatus("cancelled"), e2e::Phrase::Text(162, {"1", "3", "", "7"}), "",
       false, false, false},
      {"the copier's error", JobStatus("printing"), ErrReturn(1003), "The copier reported an error.", "", false, false,
       false},
      {"not started", "", ErrReturn(1002, BridgeFinding(9008)), "The copier did not start the copy job.", "", false,
       false, false},
      {"not described", JobStatus("printing"), ErrReturn(1003, BridgeFinding(9009)),
       e2e::Phrase::Text(126), "", false, false, false},
      {"held, its deletion not taken", JobStatus("pending"), ErrReturn(1003, BridgeFinding(9010)),
       e2e::Phrase::Text(136), "", false, false, false},
      {"refused by the copier", JobStatus("pending"), validation, e2e::Phrase::Text(69, {"7"}), "", false, false,
       false},
      {"end not known, then no longer reported", JobStatus("printing"), kNotResponding, e2e::Phrase::Text(126),
       "send " + PeerText(ErrReturn(1003, "the copier no longer knows the job")) + "\n", false, false, false},
      {"end not known, then complete", JobStatus("printing"), kNotResponding, "The copy job is complete.",
       "send " + PeerText(JobStatus("completed")) + "\n", false, false, false},
      // The bridge tells a job's number before it runs it: one that closed first never ran it.
      {"the bridge closed as the job reached it", "", "", "The copier did not start the copy job.", "", true, false,
       false},
      {"the bridge closed once it told the job's number, then held unstarted", "", "", e2e::Phrase::Text(136),
       "send " + PeerText(ErrReturn(1003, BridgeFinding(9010))) + "\n", true, false, false,
       "send " + PeerText(JobStatus("unknown")) + "\n"},
      {"not sent", "", "", "The copier reported an error.", "", false, true, false},
      {"refused by Tolvi", "", "", "", "", false, false, true},
  };
  for (const End& e : ends) {
    SCOPED_TRACE(e.name);
    PeerSession first, second;
    ASSERT_NO_FATAL_FAILURE(OpenConnected(
        first, "first", e.closeBridge ? "wait-request request-type='copy-job'\n" + e.closing + "close\n" : ""));
    if (e.notSent) dlg_->Model().DropSocket();
    if (e.refused) {
      const ui::CStatusMap* row = app_.Machine().GetStatusMap();
      dlg_->Pane().AddMessage({row->chain, row->link, row->extension, 50, row->textId, row->clearTextId,
                               ui::kStatusBlocksJob, -1, false});
    }
    // The job: three copies from the list's second entry, originals on the glass, sent from the
    // Original page.
    TypeJob(Qt::Key_3, 1);
    ASSERT_EQ(dlg_->CurrentTab(), 1);
    ASSERT_EQ(dlg_->m_nQuantity, 3);
    const int firstTray = TrayAt(1);
    Spoken();
    Key(Qt::Key_F10);
    if (!e.notSent && !e.refused) {
      ASSERT_TRUE(JobReceived(first, 1));
      EXPECT_NE(Jobs(first)[0].find("quantity='3' stock-tray='" + std::to_string(firstTray) + "'"),
                std::string::npos);
    }
    if (!e.sentFirst.empty()) dlg_->Model().ProcessReceivedData(e.sentFirst);
    if (!e.end.empty()) dlg_->Model().ProcessReceivedData(e.end);
    PeerSession* next = &first;
    if (!e.follow.empty() || e.closeBridge || e.notSent) {
      if (e.closeBridge) {
        ASSERT_TRUE(RunUntil([&] { return dlg_->Model().Socket() == nullptr; }));
      }
      if (e.notSent) dlg_->Model().SetConnectionStatus(1, false);
      // A bridge again: the copier ready, the job lost with the link asked after.
      const std::string follow = e.follow.empty() ? "" : "wait-request action='follow'\n" + e.follow;
      ASSERT_NO_FATAL_FAILURE(ConnectTo(second, "second", kPeerConfigure + follow));
      if (!e.follow.empty()) {
        ASSERT_TRUE(RunUntil([&] {
          return !second.Requests("action='follow'").empty() && dlg_->Model().m_nJobState == 0;
        }));
      }
      next = &second;
    }
    EXPECT_EQ(dlg_->Model().m_nJobState, 0);
    const std::vector<std::string> said = Spoken();
    std::string all;
    for (const std::string& s : said) all += s + "\n";
    if (!e.refused) {
      // Where a completed job leaves the user.
      EXPECT_TRUE(std::any_of(said.begin(), said.end(), [&](const std::string& s) { return e.said.In(s); }))
          << e.said.What() << " not in\n" << all;
      EXPECT_EQ(dlg_->CurrentTab(), 0);
      EXPECT_EQ(Focused(), D::kQuantity);
    }
    // The next job: two copies from the list's third entry, the glass kept; no Alt+1 first.
    const size_t before = Jobs(*next).size();
    Keys({{Qt::Key_Q, Qt::AltModifier}, {Qt::Key_2, {}}, {Qt::Key_P, Qt::AltModifier}, {Qt::Key_Home, {}},
          {Qt::Key_Down, {}}, {Qt::Key_Down, {}}});
    EXPECT_EQ(Focused(), D::kTray);
    if (e.refused) dlg_->Pane().RemoveAllMessages();
    Key(Qt::Key_F10);
    ASSERT_TRUE(JobReceived(*next, before + 1)) << JoinedSpoken();
    const std::string job = Jobs(*next).back();
    EXPECT_NE(job.find("quantity='2' stock-tray='" + std::to_string(TrayAt(2)) + "'"), std::string::npos) << job;
    EXPECT_NE(job.find("original-size='manual-platen'"), std::string::npos) << job;
    EXPECT_NE(TrayAt(2), firstTray);
  }
}

// A key whose control is not at hand says why, whatever the state: F10 and the page keys while a
// job runs or the copier is not ready; a label's letter whose control the state rules keep
// disabled or leave out; a button's letter while the button is hidden.
TEST_F(JobEndTest, KeysThatCannotBeServedSayWhy) {
  struct Row {
    const char* name;
    int connection, job, page;
    std::function<void()> set;
    std::pair<int, Qt::KeyboardModifiers> key;
    std::string said;
  };
  const std::vector<Row> rows = {
      {"F10 while a job runs", 5, 4, 0, [] {}, {Qt::Key_F10, {}}, "Start Job can be used once the copy job has ended."},
      {"F10 before the copier is ready", 1, 0, 0, [] {}, {Qt::Key_F10, {}},
       "Start Job can be used once the copier is ready to copy."},
      {"a page key while a job runs", 5, 3, 0, [] {}, {Qt::Key_2, Qt::AltModifier},
       "Pages can be used once the copy job has ended."},
      {"a setting while a job runs", 5, 4, 0, [] {}, {Qt::Key_Q, Qt::AltModifier},
       "Quantity can be used once the copy job has ended."},
      {"a setting of another page while a job runs", 5, 5, 1, [] {}, {Qt::Key_P, Qt::AltModifier},
       "Paper tray can be used once the copy job has ended."},
      {"the tray while the next original is awaited", 5, 2, 0, [] {}, {Qt::Key_P, Qt::AltModifier},
       "Paper tray can be used once the copy job has ended."},
      {"the glass size with the feeder chosen", 5, 0, 0, [&] { ComboOf(D::kInput)->setCurrentIndex(0); },
       {Qt::Key_Z, Qt::AltModifier}, "Original size is not used with the settings chosen."},
      {"Delete Job with no job", 5, 0, 0, [] {}, {Qt::Key_D, Qt::AltModifier}, "There is no job to delete."},
      {"Job Details with no job", 5, 0, 0, [] {}, {Qt::Key_J, Qt::AltModifier},
       "Job Details is used only while a copy job runs."},
  };
  Open();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SetState(5, false, 0);
    dlg_->SelectTab(r.page, true);
    r.set();
    SetState(r.connection, false, r.job);
    FocusOn(r.connection == 5 && r.job == 0 ? D::kStartJob : D::kHelp);
    Spoken();
    const int page = dlg_->CurrentTab();
    Key(r.key.first, r.key.second);
    const std::vector<std::string> said = Spoken();
    EXPECT_NE(std::find(said.begin(), said.end(), r.said), said.end()) << ::testing::PrintToString(said);
    EXPECT_EQ(dlg_->CurrentTab(), r.key.first == Qt::Key_Z ? 1 : page);
  }
}

// An Alt chord whose control is on a page not shown brings the page and the control, said once.
TEST_F(JobEndTest, AnAltChordBringsItsPageAndControl) {
  struct Row {
    int from;
    Qt::Key key;
    int page, control;
  };
  const std::vector<Row> rows = {
      {1, Qt::Key_Q, 0, D::kQuantity}, {1, Qt::Key_P, 0, D::kTray},   {2, Qt::Key_T, 0, D::kTwoSided},
      {0, Qt::Key_Z, 1, D::kSize},     {2, Qt::Key_O, 0, D::kCollation}, {0, Qt::Key_V, 2, D::kCovers},
  };
  Open();
  ComboOf(D::kInput)->setCurrentIndex(1);  // the glass: its size is shown
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.from) + " " + QKeySequence(r.key).toString().toStdString());
    dlg_->SelectTab(r.from, true);
    FocusOn(D::kStartJob);
    Spoken();
    Key(r.key, Qt::AltModifier);
    EXPECT_EQ(dlg_->CurrentTab(), r.page);
    EXPECT_EQ(Focused(), r.control);
    const std::vector<std::string> said = Spoken();
    ASSERT_GE(said.size(), 2u);
    // The page, then the control asked for (never the page's first control before it).
    EXPECT_EQ(said[0], texts_->IniString(2500 + r.page));
    dlg_->SayControlName(r.control, true, false);
    EXPECT_EQ(said[1], Spoken().at(0));
  }
}

}  // namespace
}  // namespace uitest
