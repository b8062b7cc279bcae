// The main copy dialog: what is shown, enabled and focused in each state, the page rules and
// the settings rules, with the real widgets and the recording voice.
#include "MainDialogFixture.h"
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
  };
  Open(false);
  for (const Row& r : rows) {
    SCOPED_TRACE("connection " + std::to_string(r.connection) + " dropped " + std::to_string(r.dropped) + " job " +
                 std::to_string(r.job) + " page " + std::to_string(r.page));
    // From a state where the focused button disappears in the row's state.
    const bool usable = r.connection == 5 && !r.dropped;
    SetState(usable ? 1 : 5, false, 0);
    dlg_->SelectTab(r.page, true);
    FocusOn(usable ? D::kExit : D::kClearAll);
    SpokenWithValues();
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
  };
  for (const Row& r : std::vector<Row>{{"25", "25", 25}, {"0", "1", 1}, {"12345", "9999", 9999}, {"x", "1", 1}}) {
    SCOPED_TRACE(r.typed);
    EditOf(D::kQuantity)->selectAll();
    QTest::keyClicks(Ctl(D::kQuantity), r.typed);
    EXPECT_EQ(EditOf(D::kQuantity)->text().toStdString(), r.text);
    EXPECT_EQ(dlg_->m_nQuantity, r.quantity);
    auto spoken = Spoken();
    ASSERT_FALSE(spoken.empty());
    EXPECT_EQ(spoken.back(), r.text);
  }
  // With dividers the quantity stays 1.
  dlg_->m_nDividers = 1;
  EditOf(D::kQuantity)->selectAll();
  QTest::keyClicks(Ctl(D::kQuantity), "5");
  EXPECT_EQ(EditOf(D::kQuantity)->text(), "1");
  EXPECT_EQ(dlg_->m_nQuantity, 1);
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

// Each label's Alt shortcut takes the focus to its control, as the spoken names ("Alt-Q
// Quantity") promise.
TEST_F(MainDialogTest, AltShortcutsOfTheLabelsFocusTheirControls) {
  const struct {
    int page, key, control;
  } rows[] = {
      {0, Qt::Key_Q, D::kQuantity}, {0, Qt::Key_T, D::kTwoSided},  {0, Qt::Key_P, D::kTray},
      {0, Qt::Key_L, D::kStapling}, {0, Qt::Key_O, D::kCollation}, {0, Qt::Key_R, D::kZoom},
      {1, Qt::Key_O, D::kInput},
  };
  Open();
  for (const auto& r : rows) {
    SCOPED_TRACE("page " + std::to_string(r.page) + " key " + std::to_string(r.key));
    dlg_->SelectTab(r.page, true);
    FocusOn(D::kStartJob);
    Key(r.key, Qt::AltModifier);
    EXPECT_EQ(Focused(), r.control);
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

TEST_F(MainDialogTest, ShippedTextsHoldEveryIdTheDialogUses) {
  dlg_.reset();
  Build("B", false);
  std::vector<int> ini = {1,  2,  6,  7,  8,  9,  10, 11, 13, 14, 20, 21, 24, 25, 26, 29, 30, 31, 32, 33, 34, 35,
                          36, 37, 38, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 59, 67, 68, 70, 71, 72, 73,
                          74, 75, 76, 77, 78, 80, 81, 82, 85, 86, 87, 90, 91, 92, 93, 99, 102, 111, 114, 2101, 2899};
  for (int id = 2500; id <= 2502; ++id) ini.push_back(id);
  for (int id = 2510; id <= 2512; ++id) ini.push_back(id);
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
