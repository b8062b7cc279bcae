// The main copy dialog: what is shown, enabled and focused in each state, the page rules and
// the settings rules, with the real widgets and the recording voice.
#include <QAccessible>
#include <QMenu>
#include <QTimer>

#include "MainDialogFixture.h"
#include "platform/sysmenu.h"
#include "ui/About.h"
#include "ui/TextIds.h"

namespace uitest {
namespace {

class MainDialogTest : public MainDialogFixture {};

TEST_F(MainDialogTest, ConnectionAndJobStateGiveShownEnabledAndFocus) {
  struct Row {
    int connection;
    bool dropped;
    int job, page;
    bool tab;
    std::vector<int> shown;  // of Start Job, Clear All, Delete Job, Resources, Job Details, Exit
    int fallback;
    bool observed = false;  // the bridge observes the job: not the session's to delete
  };
  const std::vector<int> buttons = {D::kStartJob, D::kClearAll, D::kDeleteJob, D::kResources, D::kJobDetails, D::kExit};
  const std::vector<Row> rows = {
      {1, false, 0, 0, false, {D::kExit}, D::kExit},
      {4, false, 0, 0, false, {D::kExit}, D::kExit},
      {5, true, 0, 0, false, {D::kExit}, D::kExit},
      {5, false, 0, 0, true, {D::kStartJob, D::kClearAll}, D::kQuantity},
      {5, false, 0, 1, true, {D::kStartJob, D::kClearAll}, D::kStartJob},
      {5, false, 1, 0, false, {D::kStartJob, D::kClearAll}, D::kStartJob},
      {5, false, 2, 0, true, {D::kStartJob, D::kDeleteJob}, D::kStartJob},
      {5, false, 3, 0, false, {D::kJobDetails}, D::kJobDetails},
      {5, false, 4, 0, false, {D::kDeleteJob, D::kResources, D::kJobDetails}, D::kJobDetails},
      {5, false, 5, 2, false, {D::kDeleteJob, D::kResources, D::kJobDetails}, D::kJobDetails},
      {5, false, 4, 0, false, {D::kResources, D::kJobDetails}, D::kJobDetails, true},
      {5, false, 5, 0, false, {D::kResources, D::kJobDetails}, D::kJobDetails, true},
  };
  Open(false);
  for (const Row& r : rows) {
    SCOPED_TRACE("connection " + std::to_string(r.connection) + " dropped " + std::to_string(r.dropped) + " job " +
                 std::to_string(r.job) + " page " + std::to_string(r.page));
    // From a state where the focused button disappears in the row's state, the user there (the
    // keys moved by the user, heard).
    const bool usable = r.connection == 5 && !r.dropped;
    dlg_->Model().m_jobInfo.observed = false;
    SetState(usable ? 1 : 5, false, 0);
    dlg_->SelectTab(r.page, true);
    FocusOn(D::kHelp);
    FocusOn(usable ? D::kExit : D::kClearAll);
    SpokenWithValues();
    dlg_->Model().m_jobInfo.observed = r.observed;
    SetState(r.connection, r.dropped, r.job);
    std::vector<int> shown;
    for (int b : buttons)
      if (Shown(b)) {
        shown.push_back(b);
        EXPECT_TRUE(Enabled(b)) << b;
      }
    EXPECT_EQ(shown, r.shown);
    EXPECT_EQ(Enabled(D::kTab), r.tab);
    EXPECT_FALSE(Enabled(D::kStatusPane));
    EXPECT_EQ(Focused(), r.fallback);
    const std::string spoken = JoinedSpoken();
    if (r.fallback == D::kExit && !r.dropped)
      EXPECT_EQ(spoken, "");  // the move to Exit is silent unless the UI dropped the bridge
    else
      EXPECT_NE(spoken, "");
  }
}

TEST_F(MainDialogTest, SettingsFollowTheJobState) {
  Open();
  struct Row {
    int job;
    bool settings, twoSidedAndTray, dividers;
  };
  for (const Row& r : std::vector<Row>{{0, true, true, true}, {1, false, false, false}, {2, true, false, false},
                                       {3, false, false, false}, {5, false, false, false}}) {
    SCOPED_TRACE("job " + std::to_string(r.job));
    dlg_->Model().m_nJobState = r.job;
    dlg_->SelectTab(0, true);
    EXPECT_EQ(Enabled(D::kQuantity), r.settings);
    EXPECT_EQ(Enabled(D::kCollation), r.settings);
    EXPECT_EQ(Enabled(D::kTwoSided), r.twoSidedAndTray);
    EXPECT_EQ(Enabled(D::kTray), r.twoSidedAndTray);
    EXPECT_FALSE(Shown(D::kInput));
    dlg_->SelectTab(1, true);
    EXPECT_TRUE(Shown(D::kInput));
    EXPECT_EQ(Enabled(D::kInput), r.settings);
    EXPECT_FALSE(Shown(D::kQuantity));
    dlg_->SelectTab(2, true);
    EXPECT_EQ(Enabled(D::kDividers), r.dividers);
    EXPECT_EQ(Enabled(D::kCovers), r.dividers);
  }
  // Not usable: the original input goes back to the feeder.
  dlg_->Model().m_nJobState = 0;
  dlg_->SelectTab(1, true);
  ComboOf(D::kInput)->setCurrentIndex(1);
  SetState(1, false, 0);
  EXPECT_EQ(ComboOf(D::kInput)->currentIndex(), 0);
  EXPECT_FALSE(Shown(D::kSize));
}

TEST_F(MainDialogTest, OriginalPageShowsWhatTheInputAndSizeNeed) {
  struct Row {
    int input, size;
    bool sizeList, orientation, orientationEnabled, inches;
  };
  Open();
  dlg_->SelectTab(1, true);
  for (const Row& r : std::vector<Row>{{0, 1, false, false, false, false},
                                       {2, 1, false, false, false, false},
                                       {1, 1, true, true, true, false},
                                       {1, 3, true, true, false, false},
                                       {1, 8, true, false, false, true}}) {
    SCOPED_TRACE("input " + std::to_string(r.input) + " size " + std::to_string(r.size));
    ComboOf(D::kOrientation)->setCurrentIndex(1);
    ComboOf(D::kSize)->setCurrentIndex(r.size);
    ComboOf(D::kInput)->setCurrentIndex(r.input);
    dlg_->UpdateControls();
    EXPECT_EQ(Shown(D::kSizeLabel), r.sizeList);
    EXPECT_EQ(Shown(D::kSize), r.sizeList);
    EXPECT_EQ(Shown(D::kOrientation), r.orientation);
    if (r.orientation) {
      EXPECT_EQ(Enabled(D::kOrientation), r.orientationEnabled);
      EXPECT_EQ(ComboOf(D::kOrientation)->currentIndex(), r.orientationEnabled ? 1 : 0);
    }
    for (int id = D::kCustomLabel; id <= D::kHeightUnit; ++id) EXPECT_EQ(Shown(id), r.inches) << id;
  }
  // A running job locks the page: visible, not enabled.
  SetState(5, false, 4);
  EXPECT_TRUE(Shown(D::kWidth));
  EXPECT_FALSE(Enabled(D::kWidth));
  EXPECT_FALSE(Enabled(D::kSize));
}

TEST_F(MainDialogTest, QuantityIsClampedAndSpoken) {
  Open();
  FocusOn(D::kQuantity);
  struct Row {
    const char* typed;
    const char* text;
    int quantity;
    const char* said;
  };
  // A fifth digit does not fit and is refused (the quantity is what fits); a 0 or a number below it
  // is answered with why it became 1.
  for (const Row& r : std::vector<Row>{{"25", "25", 25, "25"},
                                       {"0", "1", 1, "<2529>"},
                                       {"-5", "1", 1, "<2529>"},
                                       {"12345", "1234", 1234, "<115>"},
                                       {"99999", "9999", 9999, "<115>"}}) {
    SCOPED_TRACE(r.typed);
    EditOf(D::kQuantity)->selectAll();
    QTest::keyClicks(Ctl(D::kQuantity), r.typed);
    EXPECT_EQ(EditOf(D::kQuantity)->text().toStdString(), r.text);
    EXPECT_EQ(dlg_->m_nQuantity, r.quantity);
    auto spoken = Spoken();
    ASSERT_FALSE(spoken.empty());
    EXPECT_EQ(spoken.back(), r.said);
  }
  // A minus sign waits for its digits; the box left with it alone is a number below 1.
  EditOf(D::kQuantity)->selectAll();
  QTest::keyClicks(Ctl(D::kQuantity), "-");
  EXPECT_EQ(EditOf(D::kQuantity)->text(), "-");
  EXPECT_EQ(Spoken(), std::vector<std::string>{"-"});
  Key(Qt::Key_Tab);
  EXPECT_EQ(EditOf(D::kQuantity)->text(), "1");
  EXPECT_EQ(dlg_->m_nQuantity, 1);
  EXPECT_EQ(Spoken().at(0), "<2529>");
  // With dividers the quantity stays 1.
  dlg_->m_nDividers = 1;
  EditOf(D::kQuantity)->selectAll();
  QTest::keyClicks(Ctl(D::kQuantity), "5");
  EXPECT_EQ(EditOf(D::kQuantity)->text(), "1");
  EXPECT_EQ(dlg_->m_nQuantity, 1);
}

// Esc gives back the value the box had on arrival, selected as it was then: the next digit
// replaces it, whether the box was reached by its Alt key or by Tab.
TEST_F(MainDialogTest, EscInQuantityGivesBackTheValueAsOnArrival) {
  Open();
  for (bool byTab : {false, true}) {
    SCOPED_TRACE(byTab ? "by Tab" : "by Alt+Q");
    FocusOn(D::kTab);
    if (byTab)
      Key(Qt::Key_Tab);
    else
      Key(Qt::Key_Q, Qt::AltModifier);
    ASSERT_EQ(Focused(), D::kQuantity);
    ASSERT_EQ(EditOf(D::kQuantity)->selectedText(), "1");
    QTest::keyClicks(Ctl(D::kQuantity), "25");
    Spoken();
    Key(Qt::Key_Escape);
    EXPECT_EQ(EditOf(D::kQuantity)->text(), "1");
    EXPECT_EQ(Spoken(), std::vector<std::string>{"1"});
    EXPECT_EQ(EditOf(D::kQuantity)->selectedText(), "1");
    QTest::keyClicks(Ctl(D::kQuantity), "3");
    EXPECT_EQ(EditOf(D::kQuantity)->text(), "3");
    EXPECT_EQ(dlg_->m_nQuantity, 3);
    EXPECT_EQ(Spoken(), std::vector<std::string>{"3"});
    EditOf(D::kQuantity)->setText("1");
    dlg_->QuantityChanged();
  }
}

TEST_F(MainDialogTest, LeavingAControlAppliesItsRule) {
  struct Row {
    std::string name;
    std::function<void()> setup;
    int leave;
    std::function<void()> check;
    std::string said;  // what the rule says, first
  };
  const std::vector<Row> rows = {
      {"one-sided paper turns 2 to 2 into 2 to 1",
       [&] {
         SelectTray(5);
         ComboOf(D::kTwoSided)->setCurrentIndex(4);
       },
       D::kTray, [&] { EXPECT_EQ(ComboOf(D::kTwoSided)->currentIndex(), 3); }, "<21 "},
      {"one-sided paper turns 1 to 2 into 1 to 1",
       [&] {
         SelectTray(5);
         ComboOf(D::kTwoSided)->setCurrentIndex(2);
       },
       D::kTwoSided, [&] { EXPECT_EQ(ComboOf(D::kTwoSided)->currentIndex(), 0); }, "<20 "},
      {"typed 450 becomes 400%", [&] { ComboOf(D::kZoom)->setEditText("450"); }, D::kZoom,
       [&] { EXPECT_EQ(ComboOf(D::kZoom)->currentText(), "400%"); }, "<80>"},
      {"typed 10 selects 25%", [&] { ComboOf(D::kZoom)->setEditText("10"); }, D::kZoom,
       [&] { EXPECT_EQ(ComboOf(D::kZoom)->currentIndex(), 2); }, "<6>"},
      {"typed 300 with the feeder selects 200%",
       [&] {
         app_.m_bFeederFlag = true;
         ComboOf(D::kZoom)->setEditText("300");
       },
       D::kZoom, [&] { EXPECT_EQ(ComboOf(D::kZoom)->currentIndex(), 7); }, "<78>"},
      {"typed 150 stays", [&] { ComboOf(D::kZoom)->setEditText("150"); }, D::kZoom,
       [&] { EXPECT_EQ(ComboOf(D::kZoom)->currentText(), "150"); }, ""},
      {"automatic size needs a chosen tray",
       [&] {
         ComboOf(D::kTray)->setCurrentIndex(0);
         ComboOf(D::kZoom)->setCurrentIndex(1);
       },
       D::kTray, [&] { EXPECT_EQ(ComboOf(D::kZoom)->currentIndex(), 0); }, "<8>"},
      {"automatic tray with automatic size picks the preferred tray",
       [&] {
         ComboOf(D::kTray)->setCurrentIndex(0);
         ComboOf(D::kZoom)->setCurrentIndex(1);
       },
       D::kZoom, [&] { EXPECT_EQ(ComboOf(D::kTray)->currentData().toInt(), 1); }, "<9 "},
      {"transparencies cannot be stapled",
       [&] {
         SelectTray(3);
         ComboOf(D::kStapling)->setCurrentIndex(1);
       },
       D::kTray,
       [&] {
         EXPECT_EQ(ComboOf(D::kStapling)->currentIndex(), 0);
         EXPECT_FALSE(Enabled(D::kStapling));
       },
       "<90 "},
      {"stapled copies are collated",
       [&] {
         app_.m_pMachine = ui::CreateMachine("L", app_);  // a family whose stapler needs collated sets
         ComboOf(D::kStapling)->setCurrentIndex(1);
         ComboOf(D::kCollation)->setCurrentIndex(1);
       },
       D::kCollation, [&] { EXPECT_EQ(ComboOf(D::kStapling)->currentIndex(), 0); }, "<91>"},
      {"a width above 17 inches is refused", [&] { EditOf(D::kWidth)->setText("18"); }, D::kWidth,
       [&] { EXPECT_EQ(Focused(), D::kWidth); }, "<10>"},
      {"a height of 11.7 inches is taken", [&] { EditOf(D::kHeight)->setText("11.7"); }, D::kHeight,
       [&] { EXPECT_NE(Focused(), D::kHeight); }, ""},
  };
  Open();
  // Stapling lists need a finisher.
  ComboOf(D::kStapling)->clear();
  ComboOf(D::kStapling)->addItems({"none", "one", "two"});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    app_.m_bFeederFlag = false;
    dlg_->ResetJobSettings();
    const bool page1 = r.leave == D::kWidth || r.leave == D::kHeight;
    dlg_->SelectTab(page1 ? 1 : 0, true);
    if (page1) {
      ComboOf(D::kInput)->setCurrentIndex(1);
      ComboOf(D::kSize)->setCurrentIndex(8);
      dlg_->UpdateControls();
    }
    FocusOn(r.leave);
    r.setup();
    SpokenWithValues();
    FocusOn(page1 ? D::kInput : D::kQuantity == r.leave ? D::kTwoSided : D::kQuantity);
    r.check();
    auto spoken = Spoken();
    if (r.said.empty()) {
      for (auto& s : spoken) EXPECT_NE(s.rfind("<", 0), 0u) << s;
    } else {
      ASSERT_FALSE(spoken.empty());
      EXPECT_EQ(spoken.front().rfind(r.said, 0), 0u) << spoken.front();
    }
  }
}

TEST_F(MainDialogTest, ClearAllPutsEverySettingBack) {
  Open();
  EditOf(D::kQuantity)->setText("7");
  dlg_->m_nQuantity = 7;
  ComboOf(D::kTwoSided)->setCurrentIndex(3);
  ComboOf(D::kCollation)->setCurrentIndex(1);
  ComboOf(D::kZoom)->setCurrentIndex(5);
  dlg_->m_nCoversMode = 2;
  dlg_->m_nDividers = 1;
  dlg_->SelectTab(1, true);
  ComboOf(D::kInput)->setCurrentIndex(1);
  ComboOf(D::kSize)->setCurrentIndex(8);
  EditOf(D::kWidth)->setText("4");
  SpokenWithValues();
  static_cast<QPushButton*>(Ctl(D::kClearAll))->click();
  EXPECT_EQ(EditOf(D::kQuantity)->text(), "1");
  EXPECT_EQ(dlg_->m_nQuantity, 1);
  for (int id : {D::kTwoSided, D::kCollation, D::kZoom, D::kInput, D::kOrientation, D::kTray})
    EXPECT_EQ(ComboOf(id)->currentIndex(), 0) << id;
  EXPECT_EQ(ComboOf(D::kSize)->currentIndex(), 1);
  EXPECT_EQ(EditOf(D::kWidth)->text(), "8.5");
  EXPECT_EQ(dlg_->m_nCoversMode, 0);
  EXPECT_EQ(dlg_->m_nDividers, 0);
  EXPECT_EQ(dlg_->CurrentTab(), 0);
  EXPECT_EQ(Focused(), D::kQuantity);
  auto spoken = SpokenWithValues();
  ASSERT_FALSE(spoken.empty());
  EXPECT_NE(std::find(spoken.begin(), spoken.end(), "<34> | 3 60 2 10"), spoken.end());
}

// The original input starts on, and every reset (Clear All, and the refresh of a copier no longer
// usable) goes back to, one the copier reads from: the glass on a copier whose feeder has no
// originals (Ferlo), else the feeder.
TEST_F(MainDialogTest, TheOriginalInputStartsAndResetsToOneTheCopierHas) {
  const struct {
    const char* brand;
    bool originalsInFeeder;
    int input;
  } rows[] = {{"L", false, 1}, {"L", true, 0}, {"B", false, 0}, {"S", false, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.brand) + (r.originalsInFeeder ? ", originals in the feeder" : ""));
    config_->m_strBrand = r.brand;
    app_.m_pMachine = ui::CreateMachine(r.brand, app_);
    app_.m_bFeederFlag = r.originalsInFeeder;
    Open();
    EXPECT_EQ(ComboOf(D::kInput)->currentIndex(), r.input);
    dlg_->SelectTab(1, true);
    ComboOf(D::kInput)->setCurrentIndex(2);
    static_cast<QPushButton*>(Ctl(D::kClearAll))->click();
    EXPECT_EQ(ComboOf(D::kInput)->currentIndex(), r.input);
    dlg_->SelectTab(1, true);
    ComboOf(D::kInput)->setCurrentIndex(2);
    SetState(0, false, 0);
    EXPECT_EQ(ComboOf(D::kInput)->currentIndex(), r.input);
    dlg_.reset();
  }
}

TEST_F(MainDialogTest, WindowCarriesTheFindPropertyAndCanBeRaised) {
  EXPECT_FALSE(D::RaiseExistingWindow());
  Open();
  EXPECT_TRUE(dlg_->property(D::kFindProperty).toBool());
  dlg_->showMinimized();
  QApplication::processEvents();
  EXPECT_TRUE(D::RaiseExistingWindow());
  EXPECT_FALSE(dlg_->isMinimized());
  dlg_->OnDestroy();
  EXPECT_FALSE(D::RaiseExistingWindow());
}

TEST_F(MainDialogTest, EnterAndEscNeverEndTheDialogExitSaysGoodbye) {
  Open();
  FocusOn(D::kQuantity);
  Key(Qt::Key_Escape);
  Key(Qt::Key_Return);
  EXPECT_TRUE(dlg_->isVisible());
  EXPECT_FALSE(dlg_->Closing());
  SpokenWithValues();
  dlg_->close();
  EXPECT_TRUE(dlg_->Closing());
  auto spoken = SpokenWithValues();
  ASSERT_FALSE(spoken.empty());
  EXPECT_EQ(spoken.back(), "<59> | 4 40 1 10");
  EXPECT_TRUE(RunUntil([&] { return !dlg_->isVisible(); }));
}

// A label's Alt+letter takes the focus to the control it names, on the page shown.
TEST_F(MainDialogTest, LabelLettersTakeTheFocusToTheirControls) {
  dlg_.reset();
  Build("B", false);  // the shipped labels, with their letters
  Open();
  const struct {
    int page;
    Qt::Key key;
    int control;
  } rows[] = {
      {0, Qt::Key_Q, D::kQuantity}, {0, Qt::Key_T, D::kTwoSided}, {0, Qt::Key_P, D::kTray},
      {0, Qt::Key_L, D::kStapling}, {1, Qt::Key_O, D::kInput},
  };
  for (const auto& r : rows) {
    dlg_->SelectTab(r.page, true);
    FocusOn(D::kExit);
    Key(r.key, Qt::AltModifier);
    EXPECT_EQ(Focused(), r.control) << "page " << r.page << " Alt+" << QKeySequence(r.key).toString().toStdString();
  }
}

// While the dialog is not usable, Exit's help names every button there is to reach.
TEST_F(MainDialogTest, ExitsHelpNamesTheButtonsThatAreThere) {
  Open(false);
  std::string help;
  texts_->GetControlHelp(D::kExit, help, false);
  for (auto [connection, dropped] : {std::pair{1, false}, {4, false}, {5, true}}) {
    SCOPED_TRACE(connection);
    SetState(connection, dropped, 0);
    int there = 0;
    for (int id : {D::kStartJob, D::kClearAll, D::kJobDetails, D::kResources, D::kDeleteJob, D::kConfirmTray,
                   D::kPreferences, D::kHelp, D::kExit}) {
      if (!Shown(id) || !Enabled(id)) continue;
      ++there;
      std::string name;
      texts_->GetControlName(id, name);
      std::erase(name, '&');
      EXPECT_NE(help.find(name), std::string::npos) << name << " is not in: " << help;
    }
    EXPECT_EQ(there, 3);
  }
}

TEST_F(MainDialogTest, ShippedTextsHoldEveryIdTheDialogUses) {
  dlg_.reset();
  Build("B", false);
  std::vector<int> ini = {1,  2,  6,  7,  8,  9,  10, 11, 13, 14, 20, 21, 24, 25, 26, 29, 30, 31, 32, 33, 34, 35,
                          36, 37, 38, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 59, 67, 68, 70, 71, 72, 73,
                          74, 75, 76, 77, 78, 80, 81, 82, 85, 86, 87, 90, 91, 92, 93, 99, 102, 111, 114, 124, 130, 131, 132, 133, 134,
                          135, 137, 2101, 2899};
  for (int id = 2500; id <= 2502; ++id) ini.push_back(id);
  for (int id = 2510; id <= 2512; ++id) ini.push_back(id);
  for (int id = 2520; id <= 2527; ++id) ini.push_back(id);
  for (int id = 2901; id <= 2910; ++id) ini.push_back(id);
  for (int id = 2917; id <= 2925; ++id)
    if (id != 2920) ini.push_back(id);
  std::string s;
  for (int id : ini) EXPECT_TRUE(texts_->LoadIniString(id, s, false)) << id;
  std::vector<int> lang = {10004, 10109, 10210};
  for (int id = 10005; id <= 10028; ++id) lang.push_back(id);
  for (int id = 10152; id <= 10156; ++id) lang.push_back(id);
  for (int id = 10166; id <= 10194; ++id) lang.push_back(id);
  for (int id : lang) EXPECT_TRUE(texts_->Language().Has(id)) << id;
  for (int id : {1000, 1003, 1004, 1005, 1006, 1008, 1011, 1012, 1013, 1014, 1101, 1104, 1106, 1108, 1110, 1112,
                 1202, 1204, 1206, 1209, 1212, 1301, 1302}) {
    std::string name = "missing", help;
    EXPECT_TRUE(texts_->ReadIniString("Str0" + std::to_string(id), "Name", "", name, 256, false)) << id;
    EXPECT_TRUE(texts_->ReadIniString("Str0" + std::to_string(id), "Verbose", "", help, 256, false)) << id;
  }
}

}  // namespace
}  // namespace uitest

namespace uitest {
namespace {

// Alt+Space opens the window menu; its About entry runs the About box, Escape leaves it and the
// menu, and the focus is back where it was.
TEST_F(MainDialogTest, WindowMenuAboutEntryShowsTheAboutBox) {
  Open();
  FocusOn(D::kQuantity);
  SpokenWithValues();
  Key(Qt::Key_Space, Qt::AltModifier);
  auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  ASSERT_NE(menu, nullptr);
  const QList<QAction*> actions = menu->actions();
  ASSERT_EQ(actions.size(), 3);
  EXPECT_EQ(actions[2]->text(), QString::fromStdString(texts_->Language().Get(D::kAboutTextId)));
  EXPECT_EQ(sysmenu::SystemMenu::CommandId(actions[2]), D::kAboutCommand);
  // Esc closes the menu and undoes nothing.
  EditOf(D::kQuantity)->setText("7");
  QTest::keyClick(menu, Qt::Key_Escape);
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
  EXPECT_EQ(EditOf(D::kQuantity)->text(), "7");
  EXPECT_EQ(Focused(), D::kQuantity);

  Key(Qt::Key_Space, Qt::AltModifier);
  menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  ASSERT_NE(menu, nullptr);
  QTest::keyClick(menu, Qt::Key_Down);
  ASSERT_EQ(menu->activeAction(), actions[2]);
  Spoken();
  std::vector<std::string> spokenInAbout;
  bool sawAbout = false;
  QTimer::singleShot(0, [&] {
    auto* about = dynamic_cast<ui::CAboutDlg*>(QApplication::activeModalWidget());
    if (about == nullptr) return;
    sawAbout = true;
    spokenInAbout = Spoken();
    // F10 and Alt+2 do nothing under it; Esc closes it.
    QTest::keyClick(about, Qt::Key_F10);
    QTest::keyClick(about, Qt::Key_2, Qt::AltModifier);
    QTest::keyClick(about, Qt::Key_Escape);
    if (about->isVisible()) about->reject();
  });
  QTest::keyClick(menu, Qt::Key_Return);
  ASSERT_TRUE(sawAbout);
  // The menu says it closed, then the About box speaks.
  EXPECT_EQ(spokenInAbout, (std::vector<std::string>{"<2523>", "<1000>", "<1004 1 0>", "<1001>", "<1003>"}));
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "Esc left the About box open";
  EXPECT_EQ(dlg_->Model().m_nJobState, 0);
  EXPECT_EQ(dlg_->CurrentTab(), 0);
  EXPECT_TRUE(RunUntil([&] { return Focused() == D::kQuantity; }, 10));
}

}  // namespace
}  // namespace uitest

namespace uitest {
namespace {

// F7: the shortcuts section, then the shortcut of each visible and enabled control of the page
// in its order, then of the buttons.
TEST_F(MainDialogTest, ShortcutsFollowWhatIsShownAndEnabled) {
  const std::vector<std::string> section = {
      "F1 tells how to use this window. F2 tells the value of the control, F3 its name, F4 its help, F5 more "
      "about its value.",
      "F6 tells the job's settings; Shift F6 those of this page.",
      "F9 puts every setting back. F10 starts the job. F11 tells the copier's status.",
      "F12 or Control alone stops speaking. Control S turns speech on."};
  struct Row {
    int connection, job, page;
    std::vector<std::string> controls;
  };
  const std::vector<Row> rows = {
      {5, 0, 0, {"Alt Q chooses the quantity.", "Alt T chooses two-sided copying.", "Alt P chooses the paper tray.",
                 "Alt L chooses stapling.", "Alt O chooses collation.", "Alt R chooses reduce or enlarge.",
                 "Alt S starts the job.", "Alt A clears all settings.", "Alt N opens the preferences.",
                 "Alt H gives help."}},
      {5, 0, 1, {"Alt O chooses the original input.", "Alt S starts the job.", "Alt A clears all settings.",
                 "Alt N opens the preferences.", "Alt H gives help."}},
      {5, 0, 2, {"Alt I opens the dividers.", "Alt V opens the covers.", "Alt S starts the job.",
                 "Alt A clears all settings.", "Alt N opens the preferences.", "Alt H gives help."}},
      {5, 4, 0, {"Alt J tells the job details.", "Alt E tells the resources.", "Alt D deletes the job.",
                 "Alt N opens the preferences.", "Alt H gives help."}},
      {1, 0, 0, {"Alt N opens the preferences.", "Alt X ends Tolvi.", "Alt H gives help."}},
  };
  Build("B", false);
  Open();
  for (const Row& r : rows) {
    SetState(5, false, 0);
    dlg_->SelectTab(r.page, true);
    SetState(r.connection, false, r.job);
    FocusOn(D::kPreferences);
    Spoken();
    Key(Qt::Key_F7);
    std::vector<std::string> expected = section;
    expected.insert(expected.end(), r.controls.begin(), r.controls.end());
    EXPECT_EQ(Spoken(), expected) << r.connection << " " << r.job << " " << r.page;
  }
}

// A job the bridge observes (not proven the session's) is not offered for deletion: Alt D says
// why, and nothing is asked of the bridge.
TEST_F(MainDialogTest, DeleteJobOfAJobTheBridgeObservesSaysWhyNot) {
  Open();
  dlg_->Model().m_jobInfo.observed = true;
  SetState(5, false, 4);
  FocusOn(D::kJobDetails);
  Spoken();
  Key(Qt::Key_D, Qt::AltModifier);
  EXPECT_EQ(JoinedSpoken(), "<137>\n");
  EXPECT_EQ(Focused(), D::kJobDetails);
}

// Resources: a held job speaks only what is missing; a running one everything the job needs, logged.
TEST_F(MainDialogTest, ResourcesSpeaksWhatTheJobNeeds) {
  Open();
  auto& need = dlg_->Model().m_requiredResources;
  need.trays[1].required = need.trays[2].required = true;
  std::string tray1, tray2;
  ui::GetTrayDescription(app_, 1, tray1, 2);
  ui::GetTrayDescription(app_, 2, tray2, 2);
  struct Row {
    int job;
    std::vector<std::string> spoken;
    bool dumped;
  };
  const std::vector<Row> rows = {
      {4, {"<73> | 8 40 1 10", tray1 + " | 8 40 1 10", tray2 + " | 8 40 1 10"}, true},
      {5, {}, false},  // held, nothing reported missing: silent
  };
  for (const Row& r : rows) {
    SetState(5, false, r.job);
    LogCapture log;
    SpokenWithValues();
    static_cast<QPushButton*>(Ctl(D::kResources))->click();
    std::vector<std::string> spoken = SpokenWithValues();
    for (std::string& s : spoken) texts_->TranslateParenthesized(s);
    std::vector<std::string> expected = r.spoken;
    for (std::string& s : expected) texts_->TranslateParenthesized(s);
    EXPECT_EQ(spoken, expected) << r.job;
    EXPECT_EQ(log.Has("Dumping Required Resources..."), r.dumped) << r.job;
  }
  // Held, with tray 2 reported empty: only tray 2.
  dlg_->Pane().AddMessage(ui::CStatusMessage{7, 502, 0, 50, 10012, 0, ui::kStatusBlocksTray, 2, false});
  SetState(5, false, 5);
  SpokenWithValues();
  static_cast<QPushButton*>(Ctl(D::kResources))->click();
  std::vector<std::string> expected = {"<74> | 8 40 1 10", tray2 + " | 8 40 1 10"};
  for (std::string& s : expected) texts_->TranslateParenthesized(s);
  EXPECT_EQ(SpokenWithValues(), expected);
}

}  // namespace
}  // namespace uitest

namespace uitest {
namespace {

class CoversDividersTest : public MainDialogTest {
 protected:
  std::string SentenceName(int tray) {
    std::string s;
    ui::GetTrayNameForSentence(app_, tray, s, false);
    return s;
  }
  int SelectedTrayData() { return ComboOf(D::kTray)->currentData().toInt(); }
  std::vector<int> TrayItems() {
    std::vector<int> items;
    for (int i = 0; i < ComboOf(D::kTray)->count(); ++i) items.push_back(ComboOf(D::kTray)->itemData(i).toInt());
    return items;
  }
  void Click(int id) { static_cast<QPushButton*>(Ctl(id))->click(); }
  // What was said, the first n of it.
  std::vector<std::string> First(size_t n) {
    std::vector<std::string> all = Spoken();
    if (all.size() > n) all.resize(n);
    return all;
  }
};

// Covers OK: the tray list loses Auto while covers are chosen (said when the selection moved),
// dividers give way, stapling follows the covers tray; Cancel changes nothing.
TEST_F(CoversDividersTest, CoversOkFollowUps) {
  Open();
  dlg_->SelectTab(2, true);
  dlg_->m_nDividers = 1;
  dlg_->m_nDividersTray = 3;
  ASSERT_EQ(SelectedTrayData(), 999);
  covers_ = [](int& m, int& i, int& t) {
    m = 1, i = 1, t = 1;
    return true;
  };
  Spoken();
  Click(D::kCovers);
  EXPECT_EQ(dlg_->m_nCoversMode, 1);
  EXPECT_EQ(dlg_->m_nCoversImage, 1);
  EXPECT_EQ(dlg_->m_nCoversTray, 1);
  EXPECT_EQ(dlg_->m_nDividers, 0);
  EXPECT_EQ(ComboOf(D::kTray)->findData(999), -1);
  EXPECT_EQ(First(2), (std::vector<std::string>{"<31 " + SentenceName(SelectedTrayData()) + ">", "<32>"}));

  // Cancel: nothing changes, nothing is said.
  covers_ = [](int& m, int&, int&) {
    m = 0;
    return false;
  };
  Click(D::kCovers);
  EXPECT_EQ(dlg_->m_nCoversMode, 1);
  EXPECT_TRUE(Spoken().empty());

  // Back to no covers: Auto first again, the selection kept, nothing said of the tray.
  const int kept = SelectedTrayData();
  covers_ = [](int& m, int&, int&) {
    m = 0;
    return true;
  };
  Click(D::kCovers);
  EXPECT_EQ(TrayItems().front(), 999);
  EXPECT_EQ(SelectedTrayData(), kept);
  for (const std::string& s : Spoken()) EXPECT_EQ(s.rfind("<31", 0), std::string::npos) << s;

  // A covers tray holding paper that cannot be stapled takes stapling away.
  SetState(5, false, 0);
  dlg_->SelectTab(0, true);
  ComboOf(D::kStapling)->clear();  // a finisher's list
  ComboOf(D::kStapling)->addItems({"none", "one", "two"});
  ComboOf(D::kStapling)->setCurrentIndex(1);
  SelectTray(1);
  dlg_->SelectTab(2, true);
  covers_ = [](int& m, int& i, int& t) {
    m = 1, i = 0, t = 3;
    return true;
  };
  Spoken();
  Click(D::kCovers);
  EXPECT_EQ(ComboOf(D::kStapling)->currentIndex(), 0);
  const std::vector<std::string> said = Spoken();
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.front().rfind("<90 ", 0), 0u) << said.front();
}

// Dividers OK: only transparency trays while dividers are on, covers give way, the quantity
// becomes 1; unchanged shows the description; off brings Auto back.
TEST_F(CoversDividersTest, DividersOkFollowUps) {
  Open();
  FocusOn(D::kQuantity);
  EditOf(D::kQuantity)->selectAll();
  QTest::keyClicks(Ctl(D::kQuantity), "5");
  EXPECT_EQ(dlg_->m_nQuantity, 5);
  dlg_->SelectTab(2, true);
  dlg_->m_nCoversMode = 1;
  dividers_ = [](int& d, int& t) {
    d = 1, t = 3;
    return true;
  };
  Spoken();
  Click(D::kDividers);
  EXPECT_EQ(dlg_->m_nDividers, 1);
  EXPECT_EQ(dlg_->m_nDividersTray, 3);
  EXPECT_EQ(TrayItems(), std::vector<int>{3});
  EXPECT_EQ(dlg_->m_nCoversMode, 0);
  EXPECT_EQ(dlg_->m_nQuantity, 1);
  EXPECT_EQ(EditOf(D::kQuantity)->text(), "1");
  EXPECT_EQ(First(3), (std::vector<std::string>{"<29 " + SentenceName(3) + ">", "<33>", "<68>"}));

  // Unchanged: the description on the message line, nothing said.
  dlg_->Pane().ClearMessageLine();
  Click(D::kDividers);
  EXPECT_TRUE(Spoken().empty());
  EXPECT_NE(dlg_->Pane().RowText(ui::CStatusPane::kMessageRow).find("2925"), std::string::npos)
      << dlg_->Pane().RowText(ui::CStatusPane::kMessageRow);

  // Off: Auto first and selected again, said.
  dividers_ = [](int& d, int& t) {
    d = 0, t = -1;
    return true;
  };
  Click(D::kDividers);
  EXPECT_EQ(TrayItems().front(), 999);
  EXPECT_EQ(SelectedTrayData(), 999);
  EXPECT_EQ(First(1), (std::vector<std::string>{"<30 " + SentenceName(999) + ">"}));
}

}  // namespace
}  // namespace uitest

namespace uitest {
namespace {

// The labels' "&" marks a mnemonic: Alt with the letter takes the focus to the label's control,
// and no accessible name carries the mark.
TEST_F(MainDialogTest, LabelMnemonicsReachTheirControls) {
  Open();
  struct Row {
    int page;
    Qt::Key key;
    int control;
  };
  const std::vector<Row> rows = {
      {0, Qt::Key_Q, D::kQuantity}, {0, Qt::Key_T, D::kTwoSided}, {0, Qt::Key_P, D::kTray},
      {0, Qt::Key_L, D::kStapling}, {0, Qt::Key_O, D::kCollation}, {0, Qt::Key_R, D::kZoom},
      {1, Qt::Key_O, D::kInput},    {1, Qt::Key_Z, D::kSize},      {1, Qt::Key_W, D::kWidth},
      {1, Qt::Key_G, D::kHeight},
  };
  ComboOf(D::kStapling)->addItems({"one", "two"});
  for (const Row& r : rows) {
    dlg_->SelectTab(r.page, true);
    ComboOf(D::kInput)->setCurrentIndex(1);
    ComboOf(D::kSize)->setCurrentIndex(8);
    dlg_->UpdateControls();
    FocusOn(D::kHelp);
    Key(r.key, Qt::AltModifier);
    EXPECT_EQ(Focused(), r.control) << r.page << " " << r.key;
  }
  for (QWidget* w : dlg_->findChildren<QWidget*>()) {
    if (auto* l = qobject_cast<QLabel*>(w); l && l->text().contains('&')) {
      EXPECT_NE(l->buddy(), nullptr) << ui::ControlId(l);
    }
    if (QAccessibleInterface* acc = QAccessible::queryAccessibleInterface(w)) {
      EXPECT_FALSE(acc->text(QAccessible::Name).contains('&')) << acc->text(QAccessible::Name).toStdString();
    }
  }
}

}  // namespace
}  // namespace uitest

namespace uitest {
namespace {

// Tab walks the shown and enabled controls in the shortcuts' order: the tab control, the page,
// then the buttons; Shift+Tab walks back.
TEST_F(MainDialogTest, TabWalksThePageThenTheButtons) {
  struct Row {
    int connection, job, page;
    std::vector<int> walk;  // from the tab control, once round
  };
  const std::vector<Row> rows = {
      {5, 0, 0, {D::kTab, D::kQuantity, D::kTwoSided, D::kTray, D::kStapling, D::kCollation, D::kZoom, D::kStartJob,
                 D::kClearAll, D::kPreferences, D::kHelp}},
      {5, 0, 1, {D::kTab, D::kInput, D::kSize, D::kWidth, D::kHeight, D::kStartJob, D::kClearAll, D::kPreferences,
                 D::kHelp}},
      {5, 0, 2, {D::kTab, D::kDividers, D::kCovers, D::kStartJob, D::kClearAll, D::kPreferences, D::kHelp}},
      {5, 4, 0, {D::kJobDetails, D::kResources, D::kDeleteJob, D::kPreferences, D::kHelp}},
      {1, 0, 0, {D::kPreferences, D::kExit, D::kHelp}},
  };
  Open();
  for (const Row& r : rows) {
    SetState(5, false, 0);
    dlg_->SelectTab(r.page, true);
    ComboOf(D::kInput)->setCurrentIndex(1);
    ComboOf(D::kSize)->setCurrentIndex(8);
    SetState(r.connection, false, r.job);
    FocusOn(r.walk.front() == D::kTab ? D::kTab : r.walk.front());
    std::vector<int> forward = {Focused()}, back;
    for (size_t i = 0; i < r.walk.size(); ++i) {
      Key(Qt::Key_Tab);
      forward.push_back(Focused());
    }
    std::vector<int> expected = r.walk;
    expected.push_back(r.walk.front());
    EXPECT_EQ(forward, expected) << r.connection << " " << r.job << " " << r.page;
    for (size_t i = 0; i < r.walk.size(); ++i) {
      Key(Qt::Key_Tab, Qt::ShiftModifier);
      back.push_back(Focused());
    }
    std::vector<int> reverse(r.walk.rbegin(), r.walk.rend());
    EXPECT_EQ(back, reverse) << r.connection << " " << r.job << " " << r.page;
  }
}

}  // namespace
}  // namespace uitest
