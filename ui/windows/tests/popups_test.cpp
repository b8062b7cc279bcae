// Keys that open a second window, or would do nothing, on each kind of control of the main dialog,
// as the window system delivers them: a list's drop-down says its opening, each move and its closing
// the way the closed list says its value; a menu says itself and its entries; keys with no pop-up or
// page of their own say what to use. The next key still works.
#include <QMenu>

#include "MainDialogFixture.h"
#include "platform/speech.h"

namespace uitest {
namespace {

class PopupsTest : public MainDialogFixture {
 protected:
  static ui::CTolviComboBox* DropDown() { return ui::CTolviComboBox::OpenDropDown(); }
  static QMenu* Menu() { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); }
  // What the closed list says as its value at each item (the drop-down must say the same).
  std::vector<std::string> Values(int id) {
    std::vector<std::string> values;
    QComboBox* c = ComboOf(id);
    const int was = c->currentIndex();
    Spoken();
    for (int i = 0; i < c->count(); ++i) {
      c->setCurrentIndex(i);
      dlg_->SayControlValue(id, false);
      values.push_back(Spoken().at(0));
    }
    c->setCurrentIndex(was);
    return values;
  }
  // What a control says as its name, with its Alt key or without.
  std::string NameSaid(int id, bool altKey) {
    Spoken();
    dlg_->SayControlName(id, altKey, false);
    return Spoken().at(0);
  }
  static bool Has(const std::vector<std::string>& said, const std::string& text) {
    return std::find(said.begin(), said.end(), text) != said.end();
  }
};

// Opened by Alt+Down or Space, the tray list's drop-down says the list and its item; each move
// chooses and is said as on the closed list; F2, F3 and F4 speak for the list and leave it open;
// Enter, Space and Alt+Up keep the item, Esc gives back the one it opened with; the closing is said
// with the item, and the closed list takes the next key.
TEST_F(PopupsTest, ADropDownSaysWhereTheUserIsAndClosesAsTold) {
  struct Row {
    int openKey;
    Qt::KeyboardModifiers openMods;
    int closeKey;
    Qt::KeyboardModifiers closeMods;
    int itemAfter;
  };
  const std::vector<Row> rows = {
      {Qt::Key_Down, Qt::AltModifier, Qt::Key_Return, {}, 1},
      {Qt::Key_Space, {}, Qt::Key_Escape, {}, 0},
      {Qt::Key_Down, Qt::AltModifier, Qt::Key_Up, Qt::AltModifier, 1},
      {Qt::Key_Space, {}, Qt::Key_Space, {}, 1},
  };
  Open();
  const std::vector<std::string> value = Values(D::kTray);
  ASSERT_GE(value.size(), 3u);
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.openKey) + " then " + std::to_string(r.closeKey));
    ComboOf(D::kTray)->setCurrentIndex(0);
    FocusOn(D::kTray);
    Spoken();
    PressKey(r.openKey, r.openMods);
    ASSERT_EQ(DropDown(), ComboOf(D::kTray));
    EXPECT_EQ(Spoken(), (std::vector<std::string>{"<2520 Paper tray>", value[0]}));

    PressKey(Qt::Key_Down);
    EXPECT_EQ(ComboOf(D::kTray)->currentIndex(), 1);
    auto said = Spoken();
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said[0], value[1]);
    PressKey(Qt::Key_F2);
    EXPECT_EQ(Spoken(), std::vector<std::string>{value[1]});
    PressKey(Qt::Key_F4);
    EXPECT_EQ(Spoken(), std::vector<std::string>{"tray verbose"});
    PressKey(Qt::Key_F3);
    said = Spoken();
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said[0], NameSaid(D::kTray, true));
    ASSERT_EQ(DropDown(), ComboOf(D::kTray)) << "a speaking key closed the drop-down";

    PressKey(r.closeKey, r.closeMods);
    EXPECT_EQ(DropDown(), nullptr);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    EXPECT_EQ(ComboOf(D::kTray)->currentIndex(), r.itemAfter);
    EXPECT_EQ(Spoken(), (std::vector<std::string>{"<2521 Paper tray>", value[r.itemAfter]}));
    EXPECT_EQ(Focused(), D::kTray);

    PressKey(Qt::Key_Down);
    EXPECT_EQ(ComboOf(D::kTray)->currentIndex(), r.itemAfter + 1);
    said = Spoken();
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said[0], value[r.itemAfter + 1]);
  }
}

// A typed letter in the drop-down finds its item and says it; the editable Reduce/Enlarge list's
// drop-down does the same, Esc giving back the value typed before it opened.
TEST_F(PopupsTest, TypedLettersAndTheEditableList) {
  Open();
  QComboBox* zoom = ComboOf(D::kZoom);
  FocusOn(D::kZoom);
  zoom->setEditText("150%");
  Spoken();
  PressKey(Qt::Key_Down, Qt::AltModifier);
  ASSERT_EQ(DropDown(), zoom);
  EXPECT_EQ(Spoken().at(0), "<2520 Reduce/Enlarge>");
  const int automatic = zoom->findText(QString::fromStdString(texts_->Language().Get(10155)));
  ASSERT_GT(automatic, 0);
  PressKey(Qt::Key_A + (zoom->itemText(automatic).at(0).toUpper().unicode() - 'A'));
  EXPECT_EQ(zoom->currentIndex(), automatic);
  auto said = Spoken();
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said[0], zoom->itemText(automatic).toStdString());
  PressKey(Qt::Key_Escape);
  EXPECT_EQ(DropDown(), nullptr);
  EXPECT_EQ(zoom->currentText(), "150%");
  said = Spoken();
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said[0], "<2521 Reduce/Enlarge>");
}

// Any other key leaves the drop-down, keeping the item chosen, and then does what it does on the
// list: Tab moves on, a label's Alt letter takes the focus to its control, F9 resets, Ctrl+Tab
// says the page keys.
TEST_F(PopupsTest, OtherKeysLeaveTheDropDownAndAct) {
  struct Row {
    std::string name;
    int key;
    Qt::KeyboardModifiers mods;
    int focusAfter;
    int trayAfter;
    std::string said;  // said after the closing
  };
  const std::vector<Row> rows = {
      {"Tab", Qt::Key_Tab, {}, D::kStapling, 1, ""},
      {"Alt+Q", Qt::Key_Q, Qt::AltModifier, D::kQuantity, 1, ""},
      {"Ctrl+Tab", Qt::Key_Tab, Qt::ControlModifier, D::kTray, 1, "<2525>"},
      {"F9", Qt::Key_F9, {}, D::kQuantity, 0, "<34>"},
  };
  Open();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ComboOf(D::kTray)->setCurrentIndex(0);
    FocusOn(D::kTray);
    PressKey(Qt::Key_Down, Qt::AltModifier);
    PressKey(Qt::Key_Down);
    ASSERT_EQ(DropDown(), ComboOf(D::kTray));
    Spoken();
    PressKey(r.key, r.mods);
    EXPECT_EQ(DropDown(), nullptr);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    EXPECT_EQ(Focused(), r.focusAfter);
    EXPECT_EQ(ComboOf(D::kTray)->currentIndex(), r.trayAfter);
    const auto said = Spoken();
    if (!r.said.empty()) {
      EXPECT_TRUE(Has(said, r.said)) << ::testing::PrintToString(said);
    }
    EXPECT_FALSE(said.empty());
  }
}

// Items that change under an open drop-down (a tray report refilling the list) close it first.
TEST_F(PopupsTest, ARefilledListClosesItsDropDown) {
  Open();
  FocusOn(D::kTray);
  PressKey(Qt::Key_Down, Qt::AltModifier);
  ASSERT_EQ(DropDown(), ComboOf(D::kTray));
  Spoken();
  ui::CStatusMap row = *app_.Machine().GetStatusMap();
  row.tray = 2;
  dlg_->OnStatusChange(row, true);
  QApplication::processEvents();
  EXPECT_EQ(DropDown(), nullptr);
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
  auto said = Spoken();
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said[0], "<2521 Paper tray>");
  PressKey(Qt::Key_Down);
  EXPECT_FALSE(Spoken().empty());
}

// The menu key (or Shift+F10, the desktops' menu key) on Quantity opens its menu, which says
// itself and each entry reached; F2 says where the user is, F12 silences it; Esc, or an entry
// chosen, says it closed and the control the user is back at, which takes the next key. No job
// starts.
TEST_F(PopupsTest, AnEditsMenuSaysItselfAndItsEntries) {
  Open();
  const struct {
    bool shiftF10;
    int close;
  } rows[] = {{false, Qt::Key_Escape}, {false, Qt::Key_Return}, {true, Qt::Key_Escape}};
  for (const auto& [shiftF10, close] : rows) {
    SCOPED_TRACE(std::string(shiftF10 ? "Shift+F10, " : "menu key, ") + std::to_string(close));
    FocusOn(D::kQuantity);
    // Nothing selected, Select All is there to be chosen; all selected, Cut is.
    if (close == Qt::Key_Return)
      EditOf(D::kQuantity)->deselect();
    else
      EditOf(D::kQuantity)->selectAll();
    Spoken();
    if (shiftF10)
      PressKey(Qt::Key_F10, Qt::ShiftModifier);
    else
      MenuKey();
    QMenu* menu = Menu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(Spoken(), std::vector<std::string>{"<2522>"});
    PressKey(Qt::Key_Down);
    ASSERT_NE(menu->activeAction(), nullptr);
    std::string entry = menu->activeAction()->text().section('\t', 0, 0).remove('&').toStdString();
    EXPECT_EQ(Spoken(), std::vector<std::string>{entry});
    PressKey(Qt::Key_F2);
    EXPECT_EQ(Spoken(), (std::vector<std::string>{"<2522>", entry}));
    speech_->SayText("queued", 4, 40, 1, false, 0);
    speech_->SayText("queued again", 4, 40, 1, false, 0);
    PressKey(Qt::Key_F12);
    EXPECT_TRUE(speech_->Queue().empty());
    Spoken();
    ASSERT_EQ(Menu(), menu) << "F12 closed the menu";

    // The entry chosen is the last, Select All, which changes nothing.
    if (close == Qt::Key_Return) {
      auto at = [&] { return menu->activeAction()->text().section('\t', 0, 0).remove('&'); };
      for (int i = 0; i < 12 && at() != "Select All"; ++i) PressKey(Qt::Key_Down);
      ASSERT_EQ(at(), "Select All");
    }
    Spoken();
    PressKey(close);
    EXPECT_EQ(Menu(), nullptr);
    const auto said = Spoken();
    ASSERT_GE(said.size(), 3u) << ::testing::PrintToString(said);
    EXPECT_EQ(said[0], "<2523>");
    EXPECT_EQ(said[1], NameSaid(D::kQuantity, true));
    EXPECT_EQ(Focused(), D::kQuantity);
    EXPECT_EQ(dlg_->Model().m_nJobState, 0);
    EditOf(D::kQuantity)->selectAll();
    PressKey(Qt::Key_7);
    EXPECT_EQ(EditOf(D::kQuantity)->text(), "7");
    EXPECT_TRUE(Has(Spoken(), "7"));
  }
}

// Back from a menu, the control is said as arrival by Tab says it, with its Alt key (the shipped
// texts: Quantity's name has its letter).
TEST_F(PopupsTest, AMenuClosedSaysTheControlAsTabDoes) {
  dlg_.reset();
  Build("B", false);
  Open();
  FocusOn(D::kTab);
  Spoken();
  Key(Qt::Key_Tab);
  ASSERT_EQ(Focused(), D::kQuantity);
  const std::vector<std::string> arrival = Spoken();
  ASSERT_FALSE(arrival.empty());
  EXPECT_EQ(speech::StripSapiMarkup(arrival[0]), "edit Alt-Q Quantity");
  MenuKey();
  ASSERT_NE(Menu(), nullptr);
  Spoken();
  PressKey(Qt::Key_Escape);
  ASSERT_EQ(Menu(), nullptr);
  const std::vector<std::string> said = Spoken();
  ASSERT_GE(said.size(), 2u);
  EXPECT_EQ(said[0], texts_->IniString(ui::kMenuClosedText));
  EXPECT_EQ(said[1], arrival[0]);
}

// Alt+Space's window menu says itself with the entry it opens at.
TEST_F(PopupsTest, TheWindowMenuSaysItsEntry) {
  Open();
  FocusOn(D::kTray);
  Spoken();
  PressKey(Qt::Key_Space, Qt::AltModifier);
  ASSERT_NE(Menu(), nullptr);
  EXPECT_EQ(Spoken(), (std::vector<std::string>{"<2522>", "Close"}));
  QTest::keyClick(Menu(), Qt::Key_Escape);
  EXPECT_EQ(Menu(), nullptr);
  EXPECT_EQ(Spoken().at(0), "<2523>");
  EXPECT_TRUE(dlg_->isVisible());
}

// The menu key or Shift+F10 where no menu opens (a list, the page tabs, a button) says so, and
// opens nothing (Shift+F10 on Start Job starts no job).
TEST_F(PopupsTest, TheMenuKeyWithoutAMenuSaysSo) {
  Open();
  for (bool shiftF10 : {false, true}) {
    for (int id : {D::kTray, D::kStapling, D::kTab, D::kStartJob, D::kPreferences}) {
      SCOPED_TRACE(std::string(shiftF10 ? "Shift+F10 on " : "menu key on ") + std::to_string(id));
      FocusOn(id);
      Spoken();
      if (shiftF10)
        PressKey(Qt::Key_F10, Qt::ShiftModifier);
      else
        MenuKey();
      EXPECT_EQ(dlg_->Model().m_nJobState, 0);
      EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
      EXPECT_EQ(Spoken(), std::vector<std::string>{"<2524>"});
      EXPECT_EQ(Focused(), id);
      PressKey(Qt::Key_F3);
      EXPECT_FALSE(Spoken().empty());
    }
  }
}

// Ctrl+Tab, Ctrl+Shift+Tab and Ctrl+Page Up/Down change no page and no value: they say the page
// keys, or that the pages cannot be changed now.
TEST_F(PopupsTest, OtherProgramsPageKeysSayTheOnesToUse) {
  const std::vector<std::pair<int, Qt::KeyboardModifiers>> keys = {
      {Qt::Key_Tab, Qt::ControlModifier},
      {Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier},
      {Qt::Key_PageUp, Qt::ControlModifier},
      {Qt::Key_PageDown, Qt::ControlModifier},
  };
  struct Row {
    int connection, job;
    std::vector<int> controls;
    std::string said;
  };
  const std::vector<Row> rows = {
      {5, 0, {D::kTray, D::kQuantity, D::kZoom, D::kTab, D::kStartJob}, "<2525>"},
      {1, 0, {D::kExit, D::kHelp, D::kPreferences}, "<2526>"},
      {5, 4, {D::kJobDetails, D::kHelp}, "<2526>"},
  };
  Open();
  for (const Row& r : rows) {
    SetState(r.connection, false, r.job);
    for (int id : r.controls) {
      for (auto [key, mods] : keys) {
        SCOPED_TRACE(std::to_string(r.connection) + "/" + std::to_string(r.job) + " control " + std::to_string(id) +
                     " key " + std::to_string(key));
        FocusOn(id);
        const int tray = ComboOf(D::kTray)->currentIndex();
        const QString zoom = ComboOf(D::kZoom)->currentText();
        Spoken();
        PressKey(key, mods);
        EXPECT_EQ(Spoken(), std::vector<std::string>{r.said});
        EXPECT_EQ(dlg_->CurrentTab(), 0);
        EXPECT_EQ(Focused(), id);
        EXPECT_EQ(ComboOf(D::kTray)->currentIndex(), tray);
        EXPECT_EQ(ComboOf(D::kZoom)->currentText(), zoom);
      }
    }
  }
}

}  // namespace
}  // namespace uitest
