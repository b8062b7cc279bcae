// Keys as the window system delivers them, through the keyboard model: held down (a press, then
// release and press pairs of one time, marked as auto-repeats or not, then the release), whatever a
// held key's repeats refuse is said once; the stop keys silence everything that waits, whatever its
// purge mode; a key with modifiers changes a value with its word, and one sent to the window while
// it has not the keyboard's focus changes nothing.
#include <QElapsedTimer>
#include <QThread>

#include "MainDialogFixture.h"

namespace uitest {
namespace {

class WindowKeysTest : public MainDialogFixture {
 protected:
  void Press(int key, Qt::KeyboardModifiers mods = Qt::NoModifier, QWindow* to = nullptr) {
    SendKey(QEvent::KeyPress, key, false, mods, to);
    SendKey(QEvent::KeyRelease, key, false, key == Qt::Key_Control ? Qt::NoModifier : mods, to);
  }
  // The quantity edit focused and full: another digit is refused.
  void FullQuantity() {
    FocusOn(D::kQuantity);
    EditOf(D::kQuantity)->setText("1234");
    EditOf(D::kQuantity)->end(false);
    Spoken();
  }
  // The key held as the window system's repeat reaches a program that reads it late: the release
  // and press of each repeat carry one time, and are not marked as repeats.
  void HoldKeyUnmarked(int key) {
    auto send = [&](QEvent::Type type, unsigned long time) {
      QString text;
      if ((key >= Qt::Key_0 && key <= Qt::Key_9) || (key >= Qt::Key_A && key <= Qt::Key_Z))
        text = QChar(key).toLower();
      if (key == Qt::Key_Return) text = "\r";
      QKeyEvent e(type, key, Qt::NoModifier, text);
      e.setTimestamp(time);
      QApplication::sendEvent(QApplication::focusWidget(), &e);
      QApplication::processEvents();
    };
    unsigned long time = 100000;
    send(QEvent::KeyPress, time);
    for (int i = 0; i < 31; ++i) {
      time += i == 0 ? 500 : 33;
      send(QEvent::KeyRelease, time);
      send(QEvent::KeyPress, time);
    }
    send(QEvent::KeyRelease, time + 20);
  }
  // How often an utterance beginning with the text reached the voice or waits in the queue.
  int Said(const std::string& start) {
    int n = 0;
    for (const std::string& s : voice_.spoken) n += s.rfind(start, 0) == 0;
    for (const ui::CSpeechElement& e : speech_->Queue()) n += e.text.rfind(start, 0) == 0;
    return n;
  }
};

// Each held key's repeats would say the same again; the voice is kept busy with the first, so
// what the repeats add waits in the queue.
TEST_F(WindowKeysTest, AHeldKeySaysItsRefusalOnce) {
  struct Row {
    std::string name;
    std::function<void()> set;
    int key;
    std::string said;
  };
  const std::vector<Row> rows = {
      {"a digit in a full quantity", [&] { FullQuantity(); }, Qt::Key_5, "<115>"},
      {"Start Job while a status blocks every job",
       [&] {
         const ui::CStatusMap* row = app_.Machine().GetStatusMap();
         dlg_->Pane().AddMessage(ui::CStatusMessage{row->chain, row->link, row->extension, 50, row->textId,
                                                    row->clearTextId, ui::kStatusBlocksJob, -1, false});
         FocusOn(D::kQuantity);
       },
       Qt::Key_F10, "<72 "},
      {"Enter", [&] { FocusOn(D::kTray); }, Qt::Key_Return, "<79>"},
  };
  for (bool marked : {true, false}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name + (marked ? "" : ", repeats unmarked"));
      Open();
      r.set();
      Spoken();
      voice_.speaking = true;  // something is being said: what comes now is queued
      if (marked)
        HoldKey(r.key);
      else
        HoldKeyUnmarked(r.key);
      EXPECT_EQ(Said(r.said), 1);
      // Let go and pressed again: a new press that refuses again is heard again. A hand's new
      // press never comes in the millisecond of its release; a release and press of one time are
      // the window system's repeat.
      Spoken();
      QElapsedTimer sinceRelease;
      sinceRelease.start();
      while (sinceRelease.elapsed() < 2) QThread::yieldCurrentThread();
      Press(r.key);
      EXPECT_EQ(Said(r.said), 1);
    }
  }
}

// After a held digit the user asks for the value: it is the next thing heard, not a backlog of
// refusals.
TEST_F(WindowKeysTest, F2AfterAHeldKeyIsHeardNext) {
  Open();
  FullQuantity();
  HoldKey(Qt::Key_5);
  ASSERT_FALSE(voice_.spoken.empty());
  EXPECT_EQ(voice_.spoken.back(), "<115>");
  Press(Qt::Key_F2);
  EXPECT_EQ(voice_.spoken.back(), "1234");
}

// F12 and Ctrl alone leave nothing to be said: what is being spoken is cut and nothing that waits
// starts after it, whatever its purge mode; also sent to the window while another has the
// keyboard's focus. Shift+F12 cuts only what is being spoken.
TEST_F(WindowKeysTest, StopKeysSilenceEverything) {
  struct Row {
    int key;
    Qt::KeyboardModifiers mods;
    bool focused;
    size_t left;
  };
  QWidget elsewhere;
  for (const Row& r : std::vector<Row>{{Qt::Key_F12, Qt::NoModifier, true, 0},
                                       {Qt::Key_Control, Qt::ControlModifier, true, 0},
                                       {Qt::Key_F12, Qt::ShiftModifier, true, 3},
                                       {Qt::Key_F12, Qt::NoModifier, false, 0},
                                       {Qt::Key_Control, Qt::ControlModifier, false, 0}}) {
    SCOPED_TRACE(::testing::Message() << r.key << (r.focused ? " focused" : " not focused"));
    Open();
    FullQuantity();
    HoldKey(Qt::Key_5);
    // News that no stop drops, waiting behind the refusal.
    speech_->SayText("status", 2, 60, 1, false, 0);
    speech_->SayText("job", 8, 40, 1, true, 0);
    speech_->SayText("page", 5, 40, 2, true, 0);
    ASSERT_EQ(speech_->Queue().size(), 3u);
    if (!r.focused) {
      elsewhere.show();
      elsewhere.activateWindow();
      ASSERT_TRUE(RunUntil([&] { return !dlg_->isActiveWindow(); }));
    }
    const int purges = voice_.purges;
    Press(r.key, r.mods, dlg_->windowHandle());
    EXPECT_EQ(voice_.purges, purges + 1);
    EXPECT_EQ(speech_->Queue().size(), r.left);
    voice_.End();
    speech_->PumpSpeech();
    EXPECT_EQ(voice_.spoken.back() == "<115>", r.left == 0);
    elsewhere.hide();
  }
}

// Up on the paper tray with each modifier a keyboard or a screen reader may add: with the window
// focused the tray changes and its value is said, as for the plain key; sent to the window while
// another has the keyboard's focus (a screen reader holding its own key passes Up on so), nothing
// changes, as nothing could be said.
TEST_F(WindowKeysTest, ModifiedKeysChangeAValueWithItsWordOrNotAtAll) {
  Open();
  QWidget elsewhere;
  const Qt::KeyboardModifiers mods[] = {Qt::NoModifier, Qt::MetaModifier, Qt::ShiftModifier, Qt::AltModifier,
                                        Qt::KeypadModifier, Qt::GroupSwitchModifier,
                                        Qt::MetaModifier | Qt::ShiftModifier};
  for (bool focused : {true, false}) {
    for (Qt::KeyboardModifiers m : mods) {
      SCOPED_TRACE(::testing::Message() << (focused ? "focused" : "not focused") << " modifiers " << m.toInt());
      dlg_->activateWindow();
      SelectTray(2);
      FocusOn(D::kTray);
      ASSERT_TRUE(RunUntil([&] { return QApplication::focusWidget() == Ctl(D::kTray); }));
      if (!focused) {
        elsewhere.show();
        elsewhere.activateWindow();
        ASSERT_TRUE(RunUntil([&] { return !dlg_->isActiveWindow(); }));
      }
      Spoken();
      qt_handleKeyEvent(dlg_->windowHandle(), QEvent::KeyPress, Qt::Key_Up, m, QString(), false);
      qt_handleKeyEvent(dlg_->windowHandle(), QEvent::KeyRelease, Qt::Key_Up, m, QString(), false);
      QApplication::processEvents();
      std::string tray1;
      ui::GetTrayValueText(app_, 1, tray1);
      texts_->TranslateParenthesized(tray1);
      const std::vector<std::string> said = Spoken();
      if (focused) {
        EXPECT_EQ(ComboOf(D::kTray)->currentData().toInt(), 1);
        ASSERT_FALSE(said.empty());
        EXPECT_EQ(said.front(), tray1);
      } else {
        EXPECT_EQ(ComboOf(D::kTray)->currentData().toInt(), 2);
        EXPECT_TRUE(said.empty());
      }
    }
    elsewhere.hide();
  }
}

}  // namespace
}  // namespace uitest
