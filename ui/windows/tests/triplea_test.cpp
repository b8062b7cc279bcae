// The accounting user-number dialog: the number's limit, OK and Cancel, and the main dialog's keys
// while it is open.
#include <QTimer>

#include "MainDialogFixture.h"
#include "ui/TripleA.h"

namespace uitest {
namespace {

class TripleATest : public WindowsFixture {};

TEST_F(TripleATest, NumberLimitOkAndCancel) {
  struct Row {
    std::string typed;
    bool ok;
    std::string number;
  };
  const std::vector<Row> rows = {
      {"4711", true, "4711"},
      {"", true, ""},
      {"123456789012345678901", true, "12345678901234567890"},  // the 21st character is refused
      {"4711", false, ""},
  };
  for (const Row& r : rows) {
    ui::TRIPLEA dlg(texts_->Language());
    EXPECT_EQ(dlg.windowTitle(), "User Number");
    dlg.show();
    QTest::keyClicks(dlg.NumberEdit(), QString::fromStdString(r.typed));
    if (r.ok)
      dlg.accept();
    else
      dlg.reject();
    EXPECT_EQ(dlg.result(), r.ok ? QDialog::Accepted : QDialog::Rejected);
    EXPECT_EQ(dlg.UserNumber(), r.number);
  }
}

TEST_F(TripleATest, MainKeysUnderTheOpenDialog) {
  TestDialog* main = Open(102);
  ui::TRIPLEA dlg(texts_->Language(), main);
  dlg.show();
  dlg.activateWindow();
  Focus(dlg.NumberEdit());
  // F2 in the empty box says that it is empty.
  SpokenWithValues();
  Key(Qt::Key_F2);
  EXPECT_EQ(Spoken(), std::vector<std::string>{"<2528>"});
  QTest::keyClicks(dlg.NumberEdit(), "4711");
  EXPECT_EQ(tolvi_->m_nCurrentTemplateId, 102);  // not on the stack
  SpokenWithValues();
  Key(Qt::Key_F10);
  Key(Qt::Key_F9);
  Key(Qt::Key_1, Qt::AltModifier);
  EXPECT_TRUE(main->calls.empty());
  // F10 says that this window comes first.
  EXPECT_EQ(SpokenWithValues(), (std::vector<std::string>{"<135> | 6 60 1 10"}));
  Key(Qt::Key_F2);
  auto spoken = Spoken();
  ASSERT_EQ(spoken.size(), 1u);
  EXPECT_EQ(spoken[0].find("4711"), std::string::npos);
  EXPECT_EQ(spoken[0].size(), dlg.NumberEdit()->displayText().toStdString().size());
  // Esc keeps the typed number and the dialog.
  Key(Qt::Key_Escape);
  EXPECT_EQ(dlg.NumberEdit()->text(), "4711");
  EXPECT_TRUE(dlg.isVisible());
}

}  // namespace
}  // namespace uitest

namespace uitest {
namespace {

class UserNumberOverMainTest : public MainDialogFixture {
 protected:
  // The user-number window over the main dialog, run as the copier's policy runs it; `inside`
  // runs once it has the keys, and the window is then closed.
  void WithUserNumberOpen(const std::function<void(ui::TRIPLEA&)>& inside) {
    bool ran = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* pin = dynamic_cast<ui::TRIPLEA*>(QApplication::activeModalWidget());
      if (pin == nullptr || ran || !pin->isActiveWindow() || QApplication::focusWidget() != pin->NumberEdit()) return;
      ran = true;
      inside(*pin);
      pin->reject();
    });
    poll.start();
    std::string number;
    dlg_->RunTripleA(number);
    EXPECT_TRUE(ran) << "the user-number window never had the keys";
  }
};

// F1 there tells how to use that window, F3 names its control and no page of the main dialog, F7
// lists that window's keys, none of the main dialog's.
TEST_F(UserNumberOverMainTest, HelpNameAndShortcutKeysSpeakForTheUserNumberWindow) {
  dlg_.reset();
  Build("B", false);  // the shipped texts
  Open();
  FocusOn(D::kQuantity);
  const std::vector<std::string> help = texts_->ReadIniSection("UserNumberHelp");
  ASSERT_FALSE(help.empty());
  const std::vector<std::string> keys = texts_->ReadIniSection("UserNumberShortcuts");
  ASSERT_FALSE(keys.empty());
  std::vector<std::string> onF1, onF3, onF7;
  WithUserNumberOpen([&](ui::TRIPLEA&) {
    Spoken();
    Key(Qt::Key_F1);
    onF1 = Spoken();
    Key(Qt::Key_F3);
    onF3 = Spoken();
    Key(Qt::Key_F7);
    onF7 = Spoken();
  });
  EXPECT_EQ(onF1, help);
  EXPECT_EQ(onF3, std::vector<std::string>{"edit<silence msec='300'/>User number"});
  EXPECT_EQ(onF7, keys);
  // The window's own button is among them, by its letter.
  EXPECT_NE(std::find(keys.begin(), keys.end(), "Enter, or Alt E, sends your user number and closes this window."),
            keys.end());
}

// With the window open, no control of the main dialog is drawn as the one the keys go to: not
// an edit's selected value either (Quantity's, Reduce/Enlarge's). Back from it, the edit has its
// value selected again, so the next digit replaces it.
TEST_F(UserNumberOverMainTest, AnEditsSelectionIsNotDrawnUnderTheWindow) {
  const struct {
    int id;
    Qt::Key letter;
  } rows[] = {{D::kQuantity, Qt::Key_Q}, {D::kZoom, Qt::Key_R}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    dlg_.reset();
    Open();
    Key(r.letter, Qt::AltModifier);
    ASSERT_EQ(Focused(), r.id);
    QLineEdit* edit = r.id == D::kZoom ? ComboOf(D::kZoom)->lineEdit() : EditOf(r.id);
    ASSERT_TRUE(edit->hasSelectedText());
    ASSERT_GT(HighlightPixels(edit), 0) << "the test sees no selection drawn";
    int underWindow = -1;
    WithUserNumberOpen([&](ui::TRIPLEA&) { underWindow = HighlightPixels(edit); });
    EXPECT_EQ(underWindow, 0);
    ASSERT_TRUE(RunUntil([&] { return Focused() == r.id; }));
    EXPECT_GT(HighlightPixels(edit), 0);
    Key(Qt::Key_4);
    EXPECT_EQ(edit->text(), "4");
  }
}

}  // namespace
}  // namespace uitest
