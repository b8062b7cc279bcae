// The keyboard model: each row of the key table on the main template and an option template.
#include <QLabel>
#include <QMessageBox>
#include <QTimer>

#include "WindowsFixture.h"

namespace uitest {
namespace {

using ui::CTolviApp;

class KeyboardTest : public WindowsFixture {};

struct KeyRow {
  int templateId;
  int key;
  Qt::KeyboardModifiers mods;
  std::vector<std::string> calls;   // the dialog's operations, in order
  std::vector<std::string> spoken;  // utterances with category, priority, purge mode, seconds
};

TEST_F(KeyboardTest, FunctionKeysCallTheCurrentDialog) {
  const std::string altPaper =
      "<EMPH><PRON SYM='aa l t' >Alt-</PRON><SPELL>P</SPELL></EMPH><silence msec='500'/>Paper tray";
  const std::vector<KeyRow> rows = {
      {102, Qt::Key_F1, {}, {"SpeakHelp"}, {}},
      {102, Qt::Key_F2, {}, {}, {"Tray 3 | 4 40 3 0"}},
      {102, Qt::Key_F3, {}, {"SayTabName"}, {"list<silence msec='300'/>" + altPaper + " | 4 40 3 0"}},
      {102, Qt::Key_F4, {}, {}, {"tray verbose | 4 40 3 10"}},
      {102, Qt::Key_F5, {}, {}, {"tray verbose | 4 40 3 30"}},
      {102, Qt::Key_F6, {}, {}, {"<5> | 4 40 3 0"}},
      {102, Qt::Key_F6, Qt::ShiftModifier, {"SpeakPageSummary"}, {}},
      {130, Qt::Key_F6, {}, {"SpeakAllControls"}, {}},
      {146, Qt::Key_F7, {}, {"SpeakShortcuts"}, {}},
      {102, Qt::Key_F9, {}, {"ResetJobSettings", "SaySystemStatus"}, {}},
      {130, Qt::Key_F9, {}, {}, {}},
      {102, Qt::Key_F11, {}, {"SaySystemStatus"}, {}},
      {131, Qt::Key_F11, {}, {}, {}},
      {102, Qt::Key_Return, {}, {}, {"<79> | 4 40 3 10"}},
      {102, Qt::Key_2, Qt::AltModifier, {"SelectTab 1"}, {}},
      {102, Qt::Key_F10, {}, {"StartJob"}, {}},
      // Over the main dialog, F10 says what stands before Start Job.
      {130, Qt::Key_F10, {}, {}, {"<135> | 6 60 1 10"}},
      // Shift+F10 is the menu key, here on a list without a menu; only F10 alone starts the job.
      {102, Qt::Key_F10, Qt::ShiftModifier, {}, {"<2524> | 4 40 3 10"}},
      {130, Qt::Key_F10, Qt::ShiftModifier, {}, {"<2524> | 4 40 3 10"}},
      {102, Qt::Key_F10, Qt::ControlModifier, {}, {}},
      {102, Qt::Key_F10, Qt::AltModifier, {}, {}},
      // Other programs' page keys say this window's.
      {102, Qt::Key_Tab, Qt::ControlModifier, {}, {"<2525> | 4 40 3 10"}},
      {102, Qt::Key_PageUp, Qt::ControlModifier, {}, {"<2525> | 4 40 3 10"}},
      {130, Qt::Key_PageDown, Qt::ControlModifier, {}, {"<2527> | 4 40 3 10"}},
      {129, Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, {}, {"<2527> | 4 40 3 10"}},
      // A template without the key table: F1 is the dialog's own.
      {140, Qt::Key_F1, {}, {}, {}},
  };
  for (const KeyRow& r : rows) {
    SCOPED_TRACE("template " + std::to_string(r.templateId) + " key " + std::to_string(r.key));
    TestDialog* d = Open(r.templateId);
    d->list->setCurrentIndex(2);
    Focus(d->list);
    d->calls.clear();
    SpokenWithValues();
    Key(r.key, r.mods);
    EXPECT_EQ(d->calls, r.calls);
    EXPECT_EQ(SpokenWithValues(), r.spoken);
    dialogs_.clear();
    EXPECT_EQ(tolvi_->m_pCurrentDialog, nullptr);
  }
}

TEST_F(KeyboardTest, ControlTypeOptionAndNameWithoutShortcut) {
  options_->m_bControlType = false;
  TestDialog* d = Open(102);
  Focus(d->edit);
  SpokenWithValues();
  Key(Qt::Key_F3);
  EXPECT_EQ(Spoken(), (std::vector<std::string>{"Quantity"}));
}

// A page key and F10 without their state go to the dialog, which says why (the main dialog's own
// test hears it).
TEST_F(KeyboardTest, SystemKeysNeedTheirState) {
  TestDialog* d = Open(102);
  d->tabEnabled = false;
  Key(Qt::Key_2, Qt::AltModifier);
  d->start->hide();
  Key(Qt::Key_F10);
  // Without Alt a digit is typed as usual.
  Focus(d->edit);
  Key(Qt::Key_3);
  EXPECT_EQ(d->edit->text(), "3");
  EXPECT_EQ(d->calls, (std::vector<std::string>{"PageRefused", "StartJobRefused", "edited 3"}));
}

// An Alt chord that is no mnemonic or shortcut does nothing to the focused control, on the main
// template and on an option dialog's; a label's mnemonic still takes the focus to its control.
TEST_F(KeyboardTest, AltChordsAreNeverTyped) {
  for (int templateId : {102, 129}) {
    SCOPED_TRACE(templateId);
    TestDialog* d = Open(templateId);
    auto* label = new QLabel("&Quantity", d);
    label->setBuddy(d->edit);
    d->layout()->addWidget(label);
    Focus(d->edit);
    for (int k : {Qt::Key_5, Qt::Key_D, Qt::Key_J, Qt::Key_E}) Key(k, Qt::AltModifier);
    EXPECT_EQ(d->edit->text(), "1");
    d->list->setCurrentIndex(2);
    Focus(d->list);
    SpokenWithValues();
    for (int k : {Qt::Key_T, Qt::Key_U, Qt::Key_4}) Key(k, Qt::AltModifier);
    EXPECT_EQ(d->list->currentIndex(), 2);
    EXPECT_EQ(d->calls, (std::vector<std::string>{}));
    EXPECT_EQ(SpokenWithValues(), (std::vector<std::string>{}));
    EXPECT_FALSE(tolvi_->m_bKeyInterrupt);
    Key(Qt::Key_Q, Qt::AltModifier);
    EXPECT_EQ(QApplication::focusWidget(), d->edit);
    dialogs_.clear();
  }
}

TEST_F(KeyboardTest, ForeignModalWindowKeepsSystemKeysAway) {
  TestDialog* d = Open(102);
  QDialog pin(d);
  auto* e = new ui::CTolviEditBox(1200, &pin);
  e->setEchoMode(QLineEdit::Password);
  pin.setModal(true);
  pin.show();
  pin.activateWindow();
  Focus(e);
  QTest::keyClicks(e, "4711");
  ASSERT_EQ(QApplication::activeModalWidget(), &pin);
  SpokenWithValues();
  for (int k : {Qt::Key_F9, Qt::Key_F10, Qt::Key_F11}) Key(k);
  Key(Qt::Key_1, Qt::AltModifier);
  EXPECT_EQ(d->calls, (std::vector<std::string>{}));
  // F10 alone says that the window comes first.
  EXPECT_EQ(SpokenWithValues(), (std::vector<std::string>{"<135> | 6 60 1 10"}));
  // F2 speaks the masked text, never the number.
  Key(Qt::Key_F2);
  auto spoken = Spoken();
  ASSERT_EQ(spoken.size(), 1u);
  EXPECT_EQ(spoken[0].find("4711"), std::string::npos);
  EXPECT_EQ(spoken[0], e->displayText().toStdString());
}

TEST_F(KeyboardTest, CtrlAloneStopsSpeechCtrlSDoesNot) {
  Open(102);
  speech_->SayText("long text", 4, 40, 0, false, 0);
  ASSERT_TRUE(voice_.speaking);
  int purges = voice_.purges;
  options_->m_bSpeech = true;
  Key(Qt::Key_S, Qt::ControlModifier);  // Ctrl down, S down, S up, Ctrl up
  EXPECT_EQ(voice_.purges, purges);
  EXPECT_FALSE(fs::exists(dir_ / "TolviConfig.ini"));  // speech already on: nothing saved
  QTest::keyPress(QApplication::focusWidget(), Qt::Key_Control);
  QTest::keyRelease(QApplication::focusWidget(), Qt::Key_Control);
  EXPECT_GT(voice_.purges, purges);
  EXPECT_FALSE(tolvi_->m_bKeyInterrupt);
}

TEST_F(KeyboardTest, CtrlSTurnsSpeechOnAndSaves) {
  Open(102);
  options_->m_bSpeech = false;
  SpokenWithValues();
  Key(Qt::Key_S, Qt::ControlModifier);
  EXPECT_TRUE(options_->m_bSpeech);
  EXPECT_EQ(voice_.volume, 100);
  EXPECT_EQ(SpokenWithValues(), (std::vector<std::string>{"<54> | 4 40 3 10"}));
  EXPECT_NE(ReadFile((dir_ / "TolviConfig.ini").string()).find("Speech=1"), std::string::npos);
}

TEST_F(KeyboardTest, F12StopsOrClearsTheSummary) {
  Open(102);
  speech_->SayText("first", 4, 40, 3, false, 0);
  speech_->SayText("queued", 4, 40, 3, false, 0);
  Key(Qt::Key_F12, Qt::ShiftModifier);
  EXPECT_FALSE(voice_.speaking);
  EXPECT_FALSE(speech_->Queue().empty());  // the queue is kept
  speech_->SayText("again", 4, 40, 3, false, 0);
  Key(Qt::Key_F12);
  EXPECT_TRUE(speech_->Queue().empty());
}

TEST_F(KeyboardTest, InputEndingIdleIsConsumed) {
  TestDialog* d = Open(102);
  bool idle = true;
  tolvi_->m_onUserInput = [&] {
    bool was = idle;
    idle = false;
    return was;
  };
  Key(Qt::Key_F1);
  EXPECT_TRUE(d->calls.empty());
  Key(Qt::Key_F1);
  EXPECT_EQ(d->calls, (std::vector<std::string>{"SpeakHelp"}));
}

TEST_F(KeyboardTest, EscNeverClosesTheDialog) {
  TestDialog* d = Open(130);
  Focus(d->start);
  Key(Qt::Key_Escape);
  EXPECT_TRUE(d->isVisible());
  EXPECT_EQ(tolvi_->m_pCurrentDialog, d);
}

TEST_F(KeyboardTest, DialogStackPairsPushesAndPops) {
  TestDialog* main = Open(102);
  TestDialog* covers = Open(130);
  EXPECT_EQ(tolvi_->m_nCurrentTemplateId, 130);
  TestDialog* dividers = Open(132);
  EXPECT_EQ(dividers->m_pNextDialog, covers);
  // A dialog gone out of order leaves the stack whole.
  dialogs_.erase(dialogs_.begin() + 1);
  EXPECT_EQ(dividers->m_pNextDialog, main);
  dialogs_.pop_back();
  EXPECT_EQ(tolvi_->m_pCurrentDialog, main);
  EXPECT_EQ(tolvi_->m_nCurrentTemplateId, 102);
}

}  // namespace
}  // namespace uitest
