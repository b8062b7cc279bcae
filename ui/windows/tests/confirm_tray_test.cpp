// The Confirm Tray dialog: the waiting trays and their reported paper, the confirmation text the
// bridge receives, the range check of a typed size, and the dialog following the trays' states
// until the last one is confirmed.
#include <QEventLoop>

#include <chrono>

#include "../../../sim/tests/SimProcess.h"
#include "OptionFixture.h"
#include "ui/ConfirmTray.h"
#include "ui/Controls.h"

namespace uitest {
namespace {

class ConfirmTrayTest : public OptionFixture {
 protected:
  void SetUp() override {
    OptionFixture::SetUp();
    // Tray 1: letter, waiting; tray 2: a size no list holds, waiting; tray 3: not waiting.
    SetTray(1, 216, 279, 0, 5, 2);
    SetTray(2, 150, 250, 0, 0, 1);
    SetTray(3, 216, 279, 0, 0, 0);
    app_.m_trays[1].flags = ui::kTrayConfirm;
    app_.m_trays[2].flags = ui::kTrayConfirm;
    // The status pane's part: a cleared confirm-tray condition clears its tray's flag.
    window_.onCall = [this](const std::string& c) {
      int chain, link, ext;
      if (std::sscanf(c.c_str(), "RemoveMessage %d/%d/%d", &chain, &link, &ext) == 3) {
        if (const ui::CStatusMap* row = ui::FindStatusMapEntry(app_.Machine().GetStatusMap(), chain, link, ext))
          app_.m_trays[row->tray].flags &= ~ui::kTrayConfirm;
      } else if (c == "CloseSubDialog" && tolvi_->m_pCurrentDialog) {
        tolvi_->m_pCurrentDialog->close();
      }
    };
  }
  ui::CTolviEditBox* Edit(ui::CTolviDialog* d, int id) { return dynamic_cast<ui::CTolviEditBox*>(d->Control(id)); }
  void SelectTray(ui::CConfirmTray* d, int tray) {
    auto* list = Combo(d, ui::CConfirmTray::kTrayList);
    list->setCurrentIndex(list->findData(tray));
    d->FillTrayLists();
  }
  // The same as a bridge-peer script text.
  static std::string Escaped(const std::string& t) {
    std::string o;
    for (char c : t) o += c == '\n' ? std::string("\\n") : std::string(1, c);
    return o;
  }
  static std::string Status(int c, int l, int e, const char* state) {
    return Msg("<machine-message type='status-message'>\n    <status-message chain='" + std::to_string(c) +
               "' link='" + std::to_string(l) + "' extension='" + std::to_string(e) + "' state='" + state +
               "' text='x' />\n</machine-message>\n");
  }
  // Starts bridge-peer with the script and connects the model to it.
  void ConnectPeer(const std::string& script) {
    std::string path = (dir_ / "script.txt").string();
    record_ = (dir_ / "record.txt").string();
    std::ofstream(path) << script;
    std::string first;
    ASSERT_TRUE(peer_.Start(BRIDGE_PEER, {"--port", "0", "--script", path, "--record", record_}, &first)) << peer_.Why();
    bool done = false, ok = false;
    model_->ConnectToBridge("127.0.0.1", std::stoi(first.substr(10)), [&](bool r) {
      done = true;
      ok = r;
    });
    ASSERT_TRUE(RunUntil([&] { return done; }));
    ASSERT_TRUE(ok);
  }
  SimProcess peer_;
  std::string record_;
};

TEST_F(ConfirmTrayTest, ListsTheWaitingTraysWithTheirReportedPaper) {
  SpokenWithValues();
  auto* d = Show<ui::CConfirmTray>();
  EXPECT_EQ(tolvi_->m_nCurrentTemplateId, 131);
  EXPECT_EQ(d->windowTitle(), "Confirm Tray");
  // Names only; the waiting tray with the lowest priority value is selected.
  EXPECT_EQ(Items(d, 1502), (std::vector<std::string>{"<2109> 1", "<2109> 2"}));
  EXPECT_EQ(Combo(d, 1502)->currentData().toInt(), 2);
  EXPECT_EQ(SpokenWithValues(),
            (std::vector<std::string>{"<60> | 3 60 2 0", Alt("T", "Tray") + " | 4 40 3 0", "<2109> 2 | 4 40 3 0"}));
  struct Row {
    int tray, width, height;
    std::string widthText, heightText;
    bool custom;
    std::vector<int> walk;
  };
  const std::vector<int> standardWalk = {1504, 1506, 1508, 1516, 1517, 1518, 1502};
  const std::vector<int> customWalk = {1504, 1506, 1508, 1511, 1514, 1516, 1517, 1518, 1502};
  const std::vector<Row> rows = {
      {1, 216, 279, "8.5", "11.0", false, standardWalk},
      {2, 150, 250, "5.9", "9.8", true, customWalk},
      // An unknown width shows 8.5; the sizes of that height are offered.
      {2, -1, 250, "8.5", "9.8", false, standardWalk},
  };
  for (const Row& r : rows) {
    app_.m_trays[r.tray].width = r.width;
    app_.m_trays[r.tray].height = r.height;
    SelectTray(d, r.tray);
    EXPECT_EQ(Edit(d, 1511)->text().toStdString(), r.widthText) << r.tray;
    EXPECT_EQ(Edit(d, 1514)->text().toStdString(), r.heightText) << r.tray;
    EXPECT_EQ(d->m_strWidth, r.widthText);
    EXPECT_EQ(Combo(d, 1508)->currentIndex() == 0, r.custom) << r.tray << " " << ::testing::PrintToString(Items(d, 1508));
    for (int id = 1509; id <= 1515; ++id) EXPECT_EQ(d->Control(id)->isVisible(), r.custom) << id;
    FocusOn(d, 1502);
    EXPECT_EQ(Walk(static_cast<int>(r.walk.size())), r.walk) << r.tray;
  }
}

TEST_F(ConfirmTrayTest, ConfirmationTexts) {
  struct Row {
    int tray;
    int sizeItem;  // 0: a custom size
    std::string width, height;
    int x, y;
  };
  const std::vector<Row> rows = {
      {2, 0, "8.5", "11", 279, 216},  // within 1 mm of letter: long side first
      {2, 0, "8.4", "11", 213, 279},  // 3 mm off: as typed
      {2, 0, "30", "5", 432, 180},    // clamped to the tray's limits for a job
      {2, 0, "abc", "", 140, 180},    // no number: the smallest size
      // No tray selected: sent for tray -1, whose limits the profile does not know, so none apply.
      {-1, 0, "30", "5", 762, 127},
  };
  auto* d = Show<ui::CConfirmTray>();
  for (const Row& r : rows) {
    SelectTray(d, r.tray);
    Combo(d, 1508)->setCurrentIndex(r.sizeItem);
    Edit(d, 1511)->setText(QString::fromStdString(r.width));
    Edit(d, 1514)->setText(QString::fromStdString(r.height));
    EXPECT_EQ(d->ConfirmationRequest(),
              ui::requests::PaperTrayConfig(r.tray, r.x, r.y, 0, 0)) << r.width << "x" << r.height;
  }
  // A standard size: its orientation decides which side is x.
  SelectTray(d, 1);
  auto* sizes = Combo(d, 1508);
  ASSERT_GT(sizes->currentIndex(), 0);
  const std::string portrait = sizes->currentText().toStdString();
  EXPECT_EQ(d->ConfirmationRequest(), ui::requests::PaperTrayConfig(1, 216, 279, 5, 0)) << portrait;
  app_.m_trays[1].width = 279;
  app_.m_trays[1].height = 216;
  SelectTray(d, 1);
  EXPECT_EQ(sizes->currentText().toStdString(), "(8.5x11) landscape");
  EXPECT_EQ(d->ConfirmationRequest(), ui::requests::PaperTrayConfig(1, 279, 216, 5, 0));
  EXPECT_EQ(ui::requests::PaperTrayConfig(1, 279, 216, 5, 0),
            "<?xml version='1.0' encoding='UTF-8' ?>\n<client-request request-type='paper-tray-config'>\n"
            "    <paper-tray-config id='1' x='279' y='216' color='5' type='0' />\n</client-request>\n");
}

// A key held in a size edit is refused once, as in the main dialog, however often it repeats.
TEST_F(ConfirmTrayTest, AHeldKeyInAnEditIsRefusedOnce) {
  auto* d = Show<ui::CConfirmTray>();
  FocusOn(d, 1511);
  Edit(d, 1511)->setText("30");
  Edit(d, 1511)->end(false);
  Spoken();
  HoldKey(Qt::Key_E);
  EXPECT_EQ(Edit(d, 1511)->text(), "30");
  std::vector<std::string> said = SpokenWithValues();
  EXPECT_EQ(said, std::vector<std::string>{"<100 5.5 17.0> | 6 80 1 30"});
}

TEST_F(ConfirmTrayTest, LeavingAnEditOutOfRangeSaysSoAndReturns) {
  options_->m_bVerboseHelp = true;
  auto* d = Show<ui::CConfirmTray>();  // tray 2, a custom size
  Spoken();
  FocusOn(d, 1511);
  EXPECT_EQ(Spoken(), (std::vector<std::string>{Alt("W", "Width"), "5.9", "inches", "<100 5.5 17.0>"}));
  // Typing speaks the value and the help.
  Edit(d, 1511)->selectAll();
  QTest::keyClicks(Edit(d, 1511), "30");
  auto typed = Spoken();
  ASSERT_FALSE(typed.empty());
  EXPECT_EQ(typed.back(), "<100 5.5 17.0>");
  EXPECT_EQ(typed[typed.size() - 3], "30");
  // What is no number of inches is refused with the range, the text unchanged.
  QTest::keyClicks(Edit(d, 1511), "e9");
  EXPECT_EQ(Edit(d, 1511)->text(), "30");
  typed = Spoken();
  ASSERT_FALSE(typed.empty());
  EXPECT_EQ(typed.back(), "<100 5.5 17.0>");
  SpokenWithValues();
  Key(Qt::Key_Tab);
  EXPECT_EQ(d->GetFocusedCtrlID(), 1511);
  auto said = SpokenWithValues();
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said[0], "<95 30.0 5.5 17.0> | 6 80 1 10");
  // Within the range: the focus moves on.
  Edit(d, 1511)->setText("8.5");
  Key(Qt::Key_Tab);
  EXPECT_EQ(d->GetFocusedCtrlID(), 1514);
  Edit(d, 1514)->setText("2");
  SpokenWithValues();
  Key(Qt::Key_Tab, Qt::ShiftModifier);
  EXPECT_EQ(d->GetFocusedCtrlID(), 1514);
  said = SpokenWithValues();
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said[0], "<96 2.0 7.0 11.7> | 6 80 1 10");
  // Both out of range: the focus returns to the edit left, the other one is not checked on the way.
  Edit(d, 1514)->setText("9");
  FocusOn(d, 1511);
  Edit(d, 1511)->setText("30");
  Edit(d, 1514)->setText("2");
  SpokenWithValues();
  Key(Qt::Key_Tab);
  EXPECT_EQ(d->GetFocusedCtrlID(), 1511);
  said = SpokenWithValues();
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said[0], "<95 30.0 5.5 17.0> | 6 80 1 10");
  for (const std::string& s : said) EXPECT_EQ(s.find("<96"), std::string::npos) << s;
  // Closing runs no range check.
  Press(d, 1517);
  EXPECT_EQ(SpokenWithValues(), (std::vector<std::string>{"<64> | 3 60 2 0"}));
  EXPECT_EQ(d->result(), QDialog::Rejected);
}

TEST_F(ConfirmTrayTest, DefaultGoesBackToTheReportedValues) {
  auto* d = Show<ui::CConfirmTray>();
  Edit(d, 1511)->setText("9");
  Combo(d, 1504)->setCurrentIndex(3);
  Spoken();
  Press(d, 1518);
  EXPECT_EQ(Edit(d, 1511)->text(), "5.9");
  EXPECT_EQ(Combo(d, 1504)->currentData().toInt(), 0);
  EXPECT_EQ(SpokenWithValues(), (std::vector<std::string>{"<58> | 4 40 3 10"}));
  Key(Qt::Key_F6);
  EXPECT_TRUE(Spoken().empty());
}

TEST_F(ConfirmTrayTest, FollowsTheTraysOverTheBridgeUntilTheLastIsConfirmed) {
  // Tray 1 (7/501/0) waits; tray 2 (7/502/0) starts waiting while the dialog is open.
  app_.m_trays[2].flags = 0;
  ConnectPeer("wait-request paper-tray-config id='1'\nsend " + Escaped(Status(7, 501, 0, "clear")) +
              "\nwait-request paper-tray-config id='2'\nsend " + Escaped(Status(7, 502, 0, "clear")) + "\n");
  tolvi_->m_nCurrentTemplateId = 102;

  auto* d = Show<ui::CConfirmTray>();
  EXPECT_EQ(Items(d, 1502), (std::vector<std::string>{"<2109> 1"}));
  Receive(Status(7, 502, 0, "set"));
  EXPECT_EQ(Items(d, 1502), (std::vector<std::string>{"<2109> 1", "<2109> 2"}));
  EXPECT_EQ(Combo(d, 1502)->currentData().toInt(), 1);  // the noted tray stays selected
  Spoken();
  Press(d, 1516);
  // Tray 1 confirmed: the other tray is named and the focus goes to the list.
  ASSERT_TRUE(RunUntil([&] { return Combo(d, 1502)->count() == 1; }));
  EXPECT_EQ(Combo(d, 1502)->currentData().toInt(), 2);
  EXPECT_EQ(d->GetFocusedCtrlID(), 1502);
  auto said = SpokenWithValues();
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said[0], "<65 <2109> 2> | 3 60 1 5");
  Press(d, 1516);
  ASSERT_TRUE(RunUntil([&] { return !d->isVisible(); }));
  EXPECT_EQ(d->result(), QDialog::Rejected);
  EXPECT_EQ(SpokenWithValues(), (std::vector<std::string>{"<66> | 3 60 1 5"}));
  EXPECT_EQ(tolvi_->m_pCurrentDialog, nullptr);
  model_->DropSocket();
  EXPECT_EQ(peer_.Wait(30000), 0);
  const std::string sent = ReadFile(record_);
  EXPECT_NE(sent.find("<paper-tray-config id='1' x='216' y='279' color='5' type='0' />"), std::string::npos) << sent;
  EXPECT_NE(sent.find("<paper-tray-config id='2' x='149' y='248' color='0' type='0' />"), std::string::npos) << sent;
}

TEST_F(ConfirmTrayTest, NotRespondingClosesTheOpenDialog) {
  ConnectPeer("wait-request paper-tray-config\nsend " +
              Escaped(Msg("<machine-message type='machine-status'>\n    <machine-status status='not-responding' "
                          "/>\n</machine-message>\n")) +
              "\n");
  auto* d = Show<ui::CConfirmTray>();
  FocusOn(d, 1511);
  Edit(d, 1511)->setText("40");  // out of range, but the dialog is closing
  SpokenWithValues();
  Press(d, 1516);
  ASSERT_TRUE(RunUntil([&] { return !d->isVisible(); }));
  EXPECT_EQ(model_->Socket(), nullptr);
  EXPECT_EQ(d->result(), QDialog::Rejected);
  EXPECT_TRUE(d->m_bClosing);
  EXPECT_EQ(tolvi_->m_pCurrentDialog, nullptr);
  for (const std::string& s : SpokenWithValues()) EXPECT_EQ(s.find("<95"), std::string::npos) << s;
}

}  // namespace
}  // namespace uitest
