// What the main dialog speaks: F6 and Shift+F6 summaries, covers and dividers descriptions, the
// tray list's focus announcement, and the job information.
#include "MainDialogFixture.h"

namespace uitest {
namespace {

class MainSpeechTest : public MainDialogFixture {};

TEST_F(MainSpeechTest, JobSummarySpeaksThePageControlsAndShowsTheSummary) {
  Open();
  FocusOn(D::kQuantity);
  Spoken();
  Key(Qt::Key_F6);
  std::string tray;
  ui::GetTrayValueText(app_, ui::kAutoTray, tray);
  EXPECT_EQ(Spoken(), (std::vector<std::string>{"Quantity", "1", "Two-sided", "1 to 1 sided", "Paper tray", tray,
                                                "Stapling", "No stapling", "Collation", "Collated", "Reduce/Enlarge",
                                                "100%"}));
  const std::string text = dlg_->JobDetailsText();
  EXPECT_EQ(text.rfind("<45 1 1 to 1 sided ", 0), 0u) << text;
  EXPECT_EQ(text.find("<46>"), std::string::npos);  // the feeder is the default: left out
  EXPECT_EQ(text.find("<53>"), std::string::npos);
  // With glass originals, dividers and covers, all three pages are in it.
  dlg_->m_nDividers = 1;
  dlg_->m_nDividersTray = 3;
  dlg_->m_nCoversMode = 1;
  dlg_->m_nCoversImage = 1;
  dlg_->m_nCoversTray = 1;
  SelectTray(3);  // transparencies: no warning replaces the summary
  ComboOf(D::kInput)->setCurrentIndex(1);
  ComboOf(D::kSize)->setCurrentIndex(8);
  Key(Qt::Key_F6);
  const auto spoken = Spoken();
  EXPECT_NE(std::find(spoken.begin(), spoken.end(), "Width"), spoken.end());
  EXPECT_EQ(std::count_if(spoken.begin(), spoken.end(), [](auto& s) { return s.rfind("<2925 ", 0) == 0; }), 1);
  EXPECT_EQ(std::count_if(spoken.begin(), spoken.end(), [](auto& s) { return s.rfind("<2910 <2901 <2907> <2903>", 0) == 0; }), 1);
  EXPECT_NE(dlg_->JobDetailsText().find(" <48 8.5 11> <51 <2923> "), std::string::npos) << dlg_->JobDetailsText();
}

TEST_F(MainSpeechTest, PageSummaryOfTheSpecialPageWithNothingChosen) {
  Open();
  dlg_->SelectTab(2, true);
  FocusOn(D::kDividers);
  SpokenWithValues();
  Key(Qt::Key_F6, Qt::ShiftModifier);
  EXPECT_EQ(Spoken(), (std::vector<std::string>{"Dividers", "<2925 <2922>>", "Covers", "<2910 <2902>>"}));
  EXPECT_EQ(dlg_->JobDetailsText(), "<53> <52>");
}

TEST_F(MainSpeechTest, CoversAndDividersDescriptions) {
  struct Row {
    std::string name;
    std::string brand;
    std::function<void()> set;
    std::vector<std::string> said;
  };
  const std::vector<Row> rows = {
      {"front cover only, separate form, image 1", "X",
       [&] {
         dlg_->m_nCoversMode = 1;
         dlg_->m_nFrontImage = 1;
         dlg_->m_nFrontTray = 1;
       },
       {"<2910 <2901 <2917> <2903> "}},
      {"both covers, separate form", "X",
       [&] {
         dlg_->m_nCoversMode = 3;
         dlg_->m_nFrontImage = 4;
         dlg_->m_nBackImage = 5;
       },
       {"<2910 <2899 <2908> "}},
      {"single form", "B",
       [&] {
         dlg_->m_nCoversMode = 2;
         dlg_->m_nCoversImage = 3;
       },
       {"<2910 <2901 <2909> <2904> "}},
  };
  Open();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    config_->m_strBrand = r.brand;
    dlg_->m_nCoversMode = 0;
    r.set();
    dlg_->DescribeCovers(true, false, false, false);
    auto spoken = Spoken();
    ASSERT_EQ(spoken.size(), r.said.size());
    for (size_t i = 0; i < spoken.size(); ++i) EXPECT_EQ(spoken[i].rfind(r.said[i], 0), 0u) << spoken[i];
  }
  // Dividers with the automatic tray: the description, then the warning, shown 10 s.
  dlg_->m_nDividers = 1;
  dlg_->m_nDividersTray = 3;
  ComboOf(D::kTray)->setCurrentIndex(0);
  dlg_->DescribeDividers(true, false, true, false);
  auto spoken = SpokenWithValues();
  ASSERT_EQ(spoken.size(), 2u);
  EXPECT_EQ(spoken[0].rfind("<2925 <2921 <2923> ", 0), 0u) << spoken[0];
  EXPECT_EQ(spoken[1].rfind("<67 ", 0), 0u) << spoken[1];
  EXPECT_EQ(spoken[1].substr(spoken[1].size() - 12), " | 4 40 3 10");
}

TEST_F(MainSpeechTest, TrayFocusGivesValueInformationOnlyForAnUnflaggedTray) {
  Open();
  struct Row {
    int flags;
    std::string help;
    bool info;
  };
  for (const Row& r : std::vector<Row>{{0, "tray brief", true}, {ui::kTrayText2116, "tray verbose", false}}) {
    SCOPED_TRACE(r.flags);
    app_.m_trays[1].flags = r.flags;
    SelectTray(1);
    FocusOn(D::kQuantity);
    Spoken();
    FocusOn(D::kTray);
    auto spoken = Spoken();
    ASSERT_FALSE(spoken.empty());
    EXPECT_EQ(spoken.back(), r.help);
    // Name, value, then the value information when there is one, then the help.
    EXPECT_EQ(spoken.size(), r.info ? 4u : 3u);
  }
}

// A size said as its name: alone (the value) it begins as a sentence, within a sentence (the value
// information) it stays as it is.
TEST_F(MainSpeechTest, SizeNamesAsValuesAndInSentences) {
  Open();
  dlg_->SelectTab(1, true);
  ComboOf(D::kInput)->setCurrentIndex(1);
  dlg_->UpdateControls();
  for (auto [item, value, info] : std::vector<std::tuple<int, std::string, std::string>>{
           {1, "Letter", "<36 letter>"}, {0, "Statement", "<36 statement>"}, {4, "A4 210x297 mm", "<36 A4 210x297 mm>"}}) {
    SCOPED_TRACE(value);
    ComboOf(D::kSize)->setCurrentIndex(item);
    FocusOn(D::kSize);
    Spoken();
    Key(Qt::Key_F2);
    EXPECT_EQ(Spoken(), std::vector<std::string>{value});
    Key(Qt::Key_F5);
    EXPECT_EQ(Spoken(), std::vector<std::string>{info});
  }
}

// F2 in a box with nothing in it says that it is empty, without the unit it would have.
TEST_F(MainSpeechTest, AnEmptyBoxSaysSo) {
  Open();
  dlg_->SelectTab(1, true);
  ComboOf(D::kInput)->setCurrentIndex(1);
  ComboOf(D::kSize)->setCurrentIndex(8);
  dlg_->UpdateControls();
  const struct {
    int id;
    const char* text;
    std::vector<std::string> said;
  } rows[] = {
      {D::kWidth, "", {"<2528>"}},
      {D::kWidth, "4", {"4", "inches"}},
      {D::kZoom, "", {"<2528>"}},
      {D::kZoom, "30", {"30", "percent"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.id) + " \"" + r.text + "\"");
    if (r.id == D::kZoom) {
      dlg_->SelectTab(0, true);
      ComboOf(D::kZoom)->setEditText(r.text);
    } else {
      EditOf(r.id)->setText(r.text);
    }
    FocusOn(r.id);
    Spoken();
    Key(Qt::Key_F2);
    EXPECT_EQ(Spoken(), r.said);
  }
}

TEST_F(MainSpeechTest, JobDetailsSpeaksTheJobInformation) {
  Open();
  struct Row {
    int tray, completed, requested;
    std::string said;
  };
  for (const Row& r : std::vector<Row>{{1, 3, 5, "<24 "}, {1, 1, 1, "<26 "}, {1, 1, 4, "<25 "}, {0, 2, 2, "<85 "},
                                       {0, 1, 1, "<87 "}}) {
    dlg_->Model().m_nJobState = 4;
    dlg_->Model().m_jobInfo.trayInUse = r.tray;
    dlg_->Model().m_jobInfo.completed = r.completed;
    dlg_->Model().m_jobInfo.requested = r.requested;
    dlg_->Model().m_jobInfo.jobId = 9;
    dlg_->UpdateControls();
    Spoken();
    static_cast<QPushButton*>(Ctl(D::kJobDetails))->click();
    auto spoken = SpokenWithValues();
    ASSERT_EQ(spoken.size(), 1u);
    EXPECT_EQ(spoken[0].rfind(r.said, 0), 0u) << spoken[0];
    EXPECT_EQ(spoken[0].substr(spoken[0].size() - 12), " | 3 40 2 30");
  }
}

}  // namespace
}  // namespace uitest

namespace uitest {
namespace {

// News Tolvi gives of its own (a status, a confirmation) is heard whole: what the same key, or a
// later focus announcement, says next is queued after it, and never cuts it.
class OwnNewsTest : public MainDialogFixture {
 protected:
  // The voice's events since the mark: "speak <text>", "purge".
  void Mark() {
    Spoken();
    voice_.events.clear();
  }
  // True when the utterance starting with the text was handed to the voice and not purged
  // before the next one started.
  ::testing::AssertionResult HeardWhole(const std::string& start) {
    const auto& ev = voice_.events;
    for (size_t i = 0; i < ev.size(); ++i) {
      if (ev[i].rfind("speak " + start, 0) != 0) continue;
      if (i + 1 < ev.size() && ev[i + 1] == "purge") return ::testing::AssertionFailure() << start << " was cut";
      return ::testing::AssertionSuccess();
    }
    std::string all;
    for (auto& e : ev) all += e + "\n";
    return ::testing::AssertionFailure() << start << " was never spoken:\n" << all;
  }
  // Ends each utterance in turn, so that every queued one reaches the voice.
  void Drain() {
    for (int guard = 0; guard < 100 && voice_.speaking; ++guard) {
      voice_.End();
      speech_->PumpSpeech();
    }
  }
};

// The focus on a control the loss leaves enabled (Help): the move to Exit is the dialog's own, with
// its announcement, after the not-responding text was handed to the voice.
TEST_F(OwnNewsTest, NotRespondingAfterAHandledKeyIsNotCutByExit) {
  Open();
  FocusOn(D::kHelp);
  Key(Qt::Key_F2);  // a handled key: the user is at the keyboard
  Mark();
  dlg_->Model().ProcessReceivedData(
      Msg("<machine-message type='machine-status'>\n    <machine-status status='not-responding' />\n</machine-message>\n"));
  EXPECT_TRUE(HeardWhole("<2200>"));
  Drain();
  EXPECT_EQ(Focused(), D::kExit);
  const auto said = std::find(voice_.events.begin(), voice_.events.end(), "speak <2200>");
  EXPECT_NE(std::find_if(said, voice_.events.end(), [](const std::string& e) { return e.find("Exit") != std::string::npos; }),
            voice_.events.end());
}

TEST_F(OwnNewsTest, F11OnAHeldJobSaysTheListedConditions) {
  Open();
  dlg_->Model().m_requiredResources.trays[2].required = true;
  dlg_->Pane().AddMessage(ui::CStatusMessage{7, 502, 0, 50, 10012, 0, ui::kStatusBlocksTray, 2, false});
  SetState(5, false, 5);
  Mark();
  Key(Qt::Key_F11);
  Drain();
  EXPECT_TRUE(HeardWhole("<10012"));
  EXPECT_TRUE(HeardWhole("<74>"));
}

// F11 and F9 say the copier is ready to copy only while it is: not while a job is under way or
// held (the job's own state is said), nor while it saves power or a condition blocks every job.
TEST_F(OwnNewsTest, ReadyToCopyIsSaidOnlyWhereTrue) {
  auto status = [](int chain, int link, const char* state) {
    return Msg("<machine-message type='status-message'>\n    <status-message chain='" + std::to_string(chain) +
               "' link='" + std::to_string(link) + "' extension='0' state='" + state +
               "' text='x' />\n</machine-message>\n");
  };
  const ui::CStatusMap* blocking = app_.Machine().GetStatusMap();
  while (blocking->chain != -1 && blocking->flags != ui::kStatusBlocksJob) ++blocking;
  ASSERT_NE(blocking->chain, -1);
  struct Row {
    std::string name;
    int job;
    std::string listed;  // a status-message the copier sends first, if any
    bool ready;
    std::string then;    // what is said after it
  };
  const std::vector<Row> rows = {
      {"idle", 0, "", true, ""},
      {"sent, no status yet", 3, "", false, "<1>"},
      {"printing", 4, "", false, "<85 "},
      {"held", 5, "", false, "<85 "},
      {"waiting for a glass job's next original", 2, "", false, "<85 "},
      {"saving power", 0, status(1, 500, "set"), false, "<10061"},
      {"a job-blocking condition", 0, status(blocking->chain, blocking->link, "set"), false,
       "<" + std::to_string(blocking->textId)},
  };
  for (int key : {Qt::Key_F11, Qt::Key_F9}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name + (key == Qt::Key_F9 ? " F9" : " F11"));
      Open();
      if (!r.listed.empty()) dlg_->Model().ProcessReceivedData(r.listed);
      dlg_->Model().m_jobInfo.statusWord = r.job == 3 ? "unknown" : "printing";
      dlg_->Model().m_jobInfo.jobId = 7;
      SetState(5, false, r.job);
      Mark();
      Key(key);
      Drain();
      auto said = [&](const std::string& start) {
        return std::any_of(voice_.events.begin(), voice_.events.end(),
                           [&](const std::string& e) { return e.rfind("speak " + start, 0) == 0; });
      };
      EXPECT_EQ(said("<2205>"), r.ready);
      if (!r.then.empty()) {
        EXPECT_TRUE(HeardWhole(r.then));
      }
    }
  }
}

// F9 while a glass job waits for its next original (or while its first is scanned) keeps the
// settings the job goes on with: its next original still continues it. The job is said, as for a
// job in progress.
TEST_F(OwnNewsTest, F9KeepsAGlassJobBetweenItsOriginals) {
  for (int job : {1, 2}) {
    SCOPED_TRACE(job);
    Open();
    SelectTray(1);
    ComboOf(D::kTwoSided)->setCurrentIndex(1);
    EditOf(D::kQuantity)->setText("3");
    dlg_->Model().m_jobInfo.statusWord = "paused";
    dlg_->Model().m_jobInfo.jobId = 7;
    SetState(5, false, job);
    Mark();
    Key(Qt::Key_F9);
    Drain();
    EXPECT_EQ(ComboOf(D::kTwoSided)->currentIndex(), 1);
    EXPECT_EQ(EditOf(D::kQuantity)->text(), "3");
    EXPECT_EQ(dlg_->Model().m_nJobState, job);
    EXPECT_FALSE(std::any_of(voice_.events.begin(), voice_.events.end(), [](const std::string& e) {
      return e == "speak <34>" || e == "speak <2205>";
    }));
    EXPECT_TRUE(HeardWhole("<85 "));
    // The next original continues the job.
    EXPECT_EQ(ui::PlatenValue(false, ComboOf(D::kTwoSided)->currentIndex(), 2), 2);
  }
}

// F9 from a control that the reset hides (the custom width, holding a refused value or not): no
// name is begun and cut on the way back to the first page, where the quantity is announced.
TEST_F(OwnNewsTest, F9FromAHiddenControlBeginsNoName) {
  for (const char* width : {"20", "11"}) {
    SCOPED_TRACE(width);
    Open();
    dlg_->SelectTab(1, true);
    ComboOf(D::kInput)->setCurrentIndex(1);
    ComboOf(D::kSize)->setCurrentIndex(8);
    dlg_->UpdateControls();
    FocusOn(D::kWidth);
    EditOf(D::kWidth)->setText(width);
    Mark();
    Key(Qt::Key_F9);
    Drain();
    EXPECT_EQ(Focused(), D::kQuantity);
    EXPECT_EQ(std::count(voice_.events.begin(), voice_.events.end(), "purge"), 0);
    EXPECT_TRUE(HeardWhole("<34>"));
    EXPECT_TRUE(HeardWhole("<2500>"));
    EXPECT_TRUE(HeardWhole("edit<silence msec='300'/>Quantity"));
  }
}

TEST_F(OwnNewsTest, F9ConfirmationIsHeardFromEveryPage) {
  Open();
  for (int page : {1, 2}) {
    SCOPED_TRACE(page);
    dlg_->SelectTab(page, true);
    FocusOn(page == 1 ? D::kInput : D::kDividers);
    Mark();
    Key(Qt::Key_F9);
    Drain();
    EXPECT_EQ(dlg_->CurrentTab(), 0);
    EXPECT_TRUE(HeardWhole("<34>"));
    EXPECT_TRUE(HeardWhole("<2500>"));
  }
}

}  // namespace
}  // namespace uitest
