// The Preferences dialog and what every option dialog shares: set-up, placement, the focus and
// selection speech under the speech options, the keys, and OK, Cancel and Default.
#include <atomic>
#include <chrono>

#include "OptionFixture.h"
#include "platform/profile.h"
#include "platform/speech.h"
#include "ui/Preferences.h"

namespace uitest {
namespace {

// Adds nothing to OptionFixture; it only gives these tests a suite name of their own.
class PreferencesTest : public OptionFixture {};

TEST_F(PreferencesTest, OpensOverTheTabControlWithOptionsShown) {
  options_->m_bWarningTone = false;
  options_->m_bVerboseJobStatus = false;
  // Reading the speech also empties the record, so the check further down sees only what opening
  // the dialog says.
  SpokenWithValues();
  auto* d = Show<ui::COptionDialog>();
  EXPECT_EQ(tolvi_->m_pCurrentDialog, d);
  EXPECT_EQ(tolvi_->m_nCurrentTemplateId, 129);
  EXPECT_EQ(d->windowTitle(), "Preferences");
  // The dialog's top left corner lies on that of the tab control in screen coordinates, and it
  // takes the tab control's height; its width is not checked.
  EXPECT_EQ(d->pos(), tab_->mapToGlobal(QPoint(0, 0)));
  EXPECT_EQ(d->height(), tab_->height());
  auto* ok = dynamic_cast<ui::CBoldButton*>(d->Control(1407));
  ASSERT_NE(ok, nullptr);
  EXPECT_TRUE(ok->m_bDefault);
  EXPECT_TRUE(ok->isDefault());
  EXPECT_EQ(ui::WindowText(d->Control(1414)), "&Warning Tone:");
  EXPECT_EQ(Items(d, 1415), (std::vector<std::string>{"On", "Off"}));
  // The fixture starts with the type, value information and help options off.
  const std::vector<std::pair<int, int>> shown = {{1402, 0}, {1415, 1}, {1411, 1}, {1404, 1}, {1413, 1}, {1406, 1}};
  // Item 0 is On and item 1 is Off, so an option that is false shows as 1: with m_bWarningTone
  // false, list 1415 stands on item 1.
  for (auto [id, item] : shown) EXPECT_EQ(Combo(d, id)->currentIndex(), item) << id;
  // The opening text, then the first list as it takes the focus.
  EXPECT_EQ(SpokenWithValues(), (std::vector<std::string>{"<39> | 3 60 2 0", Alt("S", "Speech") + " | 4 40 3 0",
                                                          "On | 4 40 3 0"}));
  // Closing must clear both the dialog pointer and the template id, or the application object
  // would go on naming a dialog that is gone.
  Press(d, 1408);
  EXPECT_EQ(tolvi_->m_pCurrentDialog, nullptr);
  EXPECT_EQ(tolvi_->m_nCurrentTemplateId, 0);
}

TEST_F(PreferencesTest, TabWalksTheListsThenTheButtons) {
  auto* d = Show<ui::COptionDialog>();
  EXPECT_EQ(d->GetFocusedCtrlID(), 1402);
  // Nine Tabs from 1402 pass the other five lists and the three buttons and wrap to 1402. The
  // backward walk below starts from there, so the order of the two checks matters.
  EXPECT_EQ(Walk(9), (std::vector<int>{1415, 1411, 1404, 1413, 1406, 1407, 1408, 1410, 1402}));
  EXPECT_EQ(Walk(2, true), (std::vector<int>{1410, 1408}));
}

TEST_F(PreferencesTest, FocusSpeechFollowsTheSpeechOptions) {
  // One setting of the three speech options, with the texts expected when the focus reaches the
  // list 1415 and then the button 1408.
  struct Row {
    bool valueInfo, verboseHelp, controlType;
    std::vector<std::string> list, button;
  };
  // The control type is joined to the front of the name with a pause of 300 ms. It is part of the
  // same text, so the last row has as many entries as the row before it.
  const std::string list = "list<silence msec='300'/>", button = "button<silence msec='300'/>";
  const std::string name = Alt("W", "Warning tone"), cancel = Alt("C", "Cancel");
  // The list has two help texts. Help alone gives the verbose one; with value information also on,
  // the value's own text comes first and the brief help follows. Cancel has no value, so value
  // information adds nothing to it.
  const std::string info = "Warnings come without a tone.", brief = "A tone before warnings.",
                    verbose = "Plays a tone before each warning that is spoken.",
                    cancelHelp = "Closes this window and keeps the preferences as they were.";
  const std::vector<Row> rows = {
      {false, false, false, {name, "Off"}, {cancel}},
      {true, false, false, {name, "Off", info}, {cancel}},
      {false, true, false, {name, "Off", verbose}, {cancel, cancelHelp}},
      {true, true, false, {name, "Off", info, brief}, {cancel, cancelHelp}},
      {true, true, true, {list + name, "Off", info, brief}, {button + cancel, cancelHelp}},
  };
  for (const Row& r : rows) {
    options_->m_bWarningTone = false;
    options_->m_bValueInfo = r.valueInfo;
    options_->m_bVerboseHelp = r.verboseHelp;
    options_->m_bControlType = r.controlType;
    auto* d = Show<ui::COptionDialog>();
    // Drops the opening text and the first list's focus speech, leaving only what the move to 1415
    // says.
    Spoken();
    FocusOn(d, 1415);
    EXPECT_EQ(Spoken(), r.list) << r.valueInfo << r.verboseHelp << r.controlType;
    FocusOn(d, 1408);
    EXPECT_EQ(Spoken(), r.button) << r.valueInfo << r.verboseHelp << r.controlType;
  }
}

TEST_F(PreferencesTest, UserChangesAreSpokenProgramChangesAreNot) {
  options_->m_bValueInfo = true;
  auto* d = Show<ui::COptionDialog>();
  Spoken();
  Key(Qt::Key_Down);
  EXPECT_EQ(Combo(d, 1402)->currentIndex(), 1);
  EXPECT_EQ(Spoken(), (std::vector<std::string>{"Off", "Tolvi is silent until Control S."}));
  // Default puts every list on item 0 without a word from the lists.
  FocusOn(d, 1410);
  // Drops what the Default button says on taking the focus, so that only the press itself is
  // compared.
  SpokenWithValues();
  Press(d, 1410);
  for (int id : ui::COptionDialog::kLists) EXPECT_EQ(Combo(d, id)->currentIndex(), 0) << id;
  // One text is the whole record: a list that spoke its change to item 0 would add an entry here.
  EXPECT_EQ(SpokenWithValues(), (std::vector<std::string>{"<57> | 4 40 3 10"}));
  EXPECT_TRUE(d->isVisible());
}

// The first Esc undoes the change to list 1402 and says the restored value. The second finds
// nothing to undo and must do nothing at all, although a plain QDialog would close on Esc.
TEST_F(PreferencesTest, EscGivesBackTheListsValueAndKeepsTheDialog) {
  auto* d = Show<ui::COptionDialog>();
  Key(Qt::Key_Down);
  Spoken();
  Key(Qt::Key_Escape);
  EXPECT_EQ(Combo(d, 1402)->currentIndex(), 0);
  EXPECT_EQ(Spoken(), (std::vector<std::string>{"On"}));
  Key(Qt::Key_Escape);
  EXPECT_TRUE(Spoken().empty());
  EXPECT_TRUE(d->isVisible());
  EXPECT_EQ(tolvi_->m_pCurrentDialog, d);
}

// A list's drop-down says itself and each move as the closed list does, and Esc gives back the
// item it opened with, leaving the dialog open; the menu key and other programs' page keys say
// that this window has neither.
TEST_F(PreferencesTest, ADropDownAndTheKeysWithoutAPopUp) {
  auto* d = Show<ui::COptionDialog>();
  FocusOn(d, 1415);
  Spoken();
  PressKey(Qt::Key_Down, Qt::AltModifier);
  ASSERT_EQ(ui::CTolviComboBox::OpenDropDown(), Combo(d, 1415));
  EXPECT_EQ(Spoken(), (std::vector<std::string>{"<2520 Warning tone>", "Off"}));
  // The move changes the list's current item while the drop-down is still open, from 1 to 0, so
  // the Esc below has a real change to take back.
  PressKey(Qt::Key_Up);
  EXPECT_EQ(Combo(d, 1415)->currentIndex(), 0);
  EXPECT_EQ(Spoken(), (std::vector<std::string>{"On"}));
  PressKey(Qt::Key_Escape);
  EXPECT_EQ(ui::CTolviComboBox::OpenDropDown(), nullptr);
  EXPECT_EQ(Combo(d, 1415)->currentIndex(), 1);
  EXPECT_EQ(Spoken(), (std::vector<std::string>{"<2521 Warning tone>", "Off"}));
  EXPECT_TRUE(d->isVisible());
  MenuKey();
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
  EXPECT_EQ(Spoken(), (std::vector<std::string>{"<2524>"}));
  PressKey(Qt::Key_Tab, Qt::ControlModifier);
  EXPECT_EQ(Spoken(), (std::vector<std::string>{"<2527>"}));
  EXPECT_EQ(d->GetFocusedCtrlID(), 1415);
  // The list still answers after the refused keys: from the restored Off, Up goes to On.
  PressKey(Qt::Key_Up);
  EXPECT_EQ(Spoken(), (std::vector<std::string>{"On"}));
}

TEST_F(PreferencesTest, OkStoresCancelAndCloseLeave) {
  struct Row {
    const char* how;  // "ok", "cancel", "close", "enter"
    bool stored;
  };
  for (const Row& r : std::vector<Row>{{"ok", true}, {"enter", true}, {"cancel", false}, {"close", false}}) {
    // Each row starts from speech on and tone off and then flips both lists, so a stored row must
    // end with both options reversed and the others with both unchanged.
    options_->m_bSpeech = true;
    options_->m_bWarningTone = false;
    // A marker that shows whether the volume was touched: it must still be -1 after a cancelled
    // dialog, and 0 once speech off is stored.
    voice_.volume = -1;
    auto* d = Show<ui::COptionDialog>();
    Combo(d, 1402)->setCurrentIndex(1);  // speech off
    Combo(d, 1415)->setCurrentIndex(0);  // warning tone on
    SpokenWithValues();
    const std::string how = r.how;
    if (how == "ok") Press(d, 1407);
    if (how == "cancel") Press(d, 1408);
    if (how == "close") d->close();
    // The focus is still on a list, so Enter has to reach OK as the default button.
    if (how == "enter") Key(Qt::Key_Return);
    EXPECT_FALSE(d->isVisible()) << how;
    EXPECT_EQ(d->result(), r.stored ? QDialog::Accepted : QDialog::Rejected) << how;
    EXPECT_EQ(SpokenWithValues(), (std::vector<std::string>{"<61> | 3 60 2 0"})) << how;
    EXPECT_EQ(options_->m_bSpeech, !r.stored) << how;
    EXPECT_EQ(options_->m_bWarningTone, r.stored) << how;
    // Speech off silences the voice at once and is in the file.
    EXPECT_EQ(voice_.volume, r.stored ? 0 : -1) << how;
    const std::string file = (dir_ / "TolviConfig.ini").string();
    if (r.stored) {
      EXPECT_EQ(win::GetProfileValue("Options", "Speech", "?", file), "0");
      EXPECT_EQ(win::GetProfileValue("Options", "WarningTone", "?", file), "1");
    }
    // Keeps a stored row's file from reaching the next row. Removing a file that does not exist
    // returns false and does not throw.
    std::filesystem::remove(file);
  }
}

// Speech set off: the real voice sends the sound server no sample, whatever is said (a list's name
// with its Alt key, a warning with its tone); Ctrl+S turns it on again and it is heard.
TEST_F(PreferencesTest, SpeechOffSendsNoSample) {
  // Accepts everything and reports success, so the voice runs as it would with a working sound
  // device and the count alone shows whether samples were sent.
  struct CountingSink : speech::AudioSink {
    std::atomic<size_t>* count;
    bool Open(int) override { return true; }
    bool Write(const int16_t*, size_t n) override {
      *count += n;
      return true;
    }
    void Close(bool) override {}
  };
  // Declared before the voice so that it outlives it: the sinks the voice makes hold a pointer to
  // this counter.
  std::atomic<size_t> samples{0};
  auto voice = speech::MakeEspeakVoice([&samples] {
    auto sink = std::make_unique<CountingSink>();
    sink->count = &samples;
    return sink;
  });
  speech_->AttachVoice(voice.get());
  // Runs the event loop until the queue is empty and the voice has finished, for at most 120
  // seconds; false means time ran out. Both conditions are needed, since the queue can be empty
  // while the last text is still being spoken.
  auto said = [&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((!speech_->Queue().empty() || !voice->IsDone()) && std::chrono::steady_clock::now() < end)
      QApplication::processEvents(QEventLoop::AllEvents, 20);
    return speech_->Queue().empty() && voice->IsDone();
  };
  options_->m_bWarningTone = true;
  auto* d = Show<ui::COptionDialog>();
  Combo(d, 1402)->setCurrentIndex(1);
  Press(d, 1407);
  EXPECT_FALSE(options_->m_bSpeech);
  ASSERT_TRUE(said());
  // Reset only after all earlier speech has finished. Samples from the first dialog's opening,
  // when speech was still on, would otherwise count against the silent part.
  samples = 0;
  d = Show<ui::COptionDialog>();
  Key(Qt::Key_F3);
  speech_->SayText("The copier reports a jam.", 6, 80, 1, false, 0);
  ASSERT_TRUE(said());
  EXPECT_EQ(samples.load(), 0u);
  Key(Qt::Key_S, Qt::ControlModifier);
  EXPECT_TRUE(options_->m_bSpeech);
  ASSERT_TRUE(said());
  EXPECT_GT(samples.load(), 0u);
  // The voice is local to this test, so the fixture's voice is put back before the local one is
  // destroyed.
  speech_->SetVoice(&voice_);
}

TEST_F(PreferencesTest, HelpShortcutsAndAllControls) {
  options_->m_bWarningTone = false;
  auto* d = Show<ui::COptionDialog>();
  Spoken();
  Key(Qt::Key_F6);
  EXPECT_EQ(Spoken(), (std::vector<std::string>{"Speech", "On", "Warning tone", "Off", "Say control type", "Off",
                                                "Say control help", "Off", "Say value information", "Off",
                                                "Say copy status", "On"}));
  Key(Qt::Key_F1);
  auto help = Spoken();
  // Help gives three texts, of which only the first, about the window itself, is compared word for
  // word.
  ASSERT_EQ(help.size(), 3u);
  EXPECT_EQ(help[0], "Preferences sets how Tolvi speaks. Each list is on or off.");
  Key(Qt::Key_F7);
  auto shortcuts = Spoken();
  // The section's line, then each control that has a shortcut (OK has none).
  EXPECT_EQ(shortcuts, (std::vector<std::string>{"The shortcuts of this window:", "Alt S, speech.",
                                                 "Alt W, warning tone.", "Alt N, say control type.",
                                                 "Alt H, say control help.", "Alt V, say value information.",
                                                 "Alt P, say copy status.", "Alt C, cancel.", "Alt F, default."}));
  // The three reading keys leave the focus where it was.
  EXPECT_EQ(d->GetFocusedCtrlID(), 1402);
}

TEST_F(PreferencesTest, AltLetterMovesToItsList) {
  auto* d = Show<ui::COptionDialog>();
  Spoken();
  Key(Qt::Key_W, Qt::AltModifier);
  EXPECT_EQ(d->GetFocusedCtrlID(), 1415);
  // Pressed from 1415, not from the first list, so the shortcut is seen to work from another
  // control too.
  Key(Qt::Key_P, Qt::AltModifier);
  EXPECT_EQ(d->GetFocusedCtrlID(), 1406);
}

}  // namespace
}  // namespace uitest
