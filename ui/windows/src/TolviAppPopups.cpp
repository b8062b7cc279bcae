// The keyboard model's pop-ups: a list's drop-down, a menu (an edit's, the window menu), and the
// page keys of other programs. Each says what it shows and where the user is.
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>

#include <utility>

#include "ui/Controls.h"
#include "ui/SpeechQueue.h"
#include "ui/TolviApp.h"
#include "ui/TolviDialog.h"

namespace ui {

namespace {
// Keys the drop-down's own window would act on before the key table sees them.
bool DropDownTakesFirst(int key, Qt::KeyboardModifiers mods) {
  switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
    case Qt::Key_F4:
      return true;
    case Qt::Key_Up:
    case Qt::Key_Down:
      return mods & Qt::AltModifier;
    default:
      return false;
  }
}

// A menu entry as said: without its "&" marks and the shortcut shown after it.
std::string EntryText(const QAction& action) {
  QString text = action.text().section('\t', 0, 0);
  QString said;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == '&' && i + 1 < text.size()) ++i;
    said += text[i];
  }
  return said.trimmed().toStdString();
}
}  // namespace

bool CTolviApp::DropDownShortcutOverride(QKeyEvent& ke) {
  if (!DropDownTakesFirst(ke.key(), ke.modifiers())) return false;
  // The key comes to the key table and the drop-down's keys below as a key press.
  ke.accept();
  return true;
}

std::optional<bool> CTolviApp::DropDownKey(CTolviComboBox& list, const QKeyEvent& ke) {
  using Kind = CTolviComboBox::DropDownKey;
  const Kind kind = CTolviComboBox::KindOfDropDownKey(ke.key(), ke.modifiers(), ke.text());
  if (kind == Kind::kTable) return std::nullopt;
  // Every other key is the drop-down's: what was said before it is cut by what it says.
  SetKeyInterrupt(true);
  m_bCtrlAlone = false;
  switch (kind) {
    case Kind::kMove:
      return false;
    case Kind::kClose:
    case Kind::kCancel:
      Speech().StopSpeech(0);
      list.CloseDropDown(kind == Kind::kCancel);
      return true;
    default:
      break;
  }
  // The drop-down closes and the key acts on the list, as pressed there.
  Speech().StopSpeech(0);
  list.CloseDropDown(false);
  QKeyEvent again(QEvent::KeyPress, ke.key(), ke.modifiers(), ke.text(), ke.isAutoRepeat());
  again.setTimestamp(ke.timestamp());
  if (QApplication::focusWidget() == &list || QApplication::focusWidget() == list.lineEdit())
    QApplication::sendEvent(QApplication::focusWidget(), &again);
  return true;
}

bool CTolviApp::MenuKey(const QKeyEvent& ke) {
  const int k = ke.key();
  if (ke.type() == QEvent::KeyRelease) {
    if (k == Qt::Key_Control && m_bCtrlAlone && !ke.isAutoRepeat() && data_.m_pSpeech) Speech().SilenceSpeech();
    m_bCtrlAlone = false;
    return false;
  }
  m_bCtrlAlone = k == Qt::Key_Control;
  menuFresh_ = false;
  if (!data_.m_pSpeech) return false;
  // What the menu says next cuts what was said before this key.
  SetKeyInterrupt(true);
  if (k == Qt::Key_F12) {
    if (ke.modifiers() & Qt::ShiftModifier)
      Speech().StopCurrentSpeech();
    else
      Speech().SilenceSpeech();
    return true;
  }
  if (k >= Qt::Key_F1 && k <= Qt::Key_F11) {
    // A speaking key tells where the user is: in the menu, at its entry.
    Speech().StopSpeech(0);
    Speech().SayString(kMenuOpenText, 4, 40, 3, false, 0);
    menuFresh_ = true;
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (menu && menu->activeAction()) SayMenuItem(menu->activeAction());
    return true;
  }
  return false;
}

void CTolviApp::NoteMenu(QObject* receiver, const QEvent& event) {
  auto* menu = qobject_cast<QMenu*>(receiver);
  // The window system's own show and hide of a window shown or hidden already tell nothing new.
  if (!menu || event.spontaneous() || !data_.m_pSpeech || !data_.m_pTexts) return;
  if (event.type() == QEvent::Show) {
    menuControl_ = m_pCurrentDialog ? m_pCurrentDialog->GetFocusedCtrlID() : 0;
    if (!menu->property("tolviSays").toBool()) {
      menu->setProperty("tolviSays", true);
      connect(menu, &QMenu::hovered, this, [this](QAction* a) { SayMenuItem(a); });
    }
    Speech().StopSpeech(0);
    Speech().SayString(kMenuOpenText, 4, 40, 3, false, 0);
    // The entry it opens at (a window menu's first) follows, said after it.
    menuFresh_ = true;
    if (menu->activeAction()) SayMenuItem(menu->activeAction());
    return;
  }
  // Closed, whether an entry was chosen or not: back at the control it was opened on.
  Speech().SayString(kMenuClosedText, 4, 40, 3, false, 0);
  if (m_pCurrentDialog && menuControl_) m_pCurrentDialog->GoToControl(menuControl_, true, false, true, false);
}

void CTolviApp::SayMenuItem(const QAction* action) {
  if (!action || action->isSeparator() || !data_.m_pSpeech) return;
  if (!std::exchange(menuFresh_, false)) Speech().StopSpeech(0);
  Speech().SayText(EntryText(*action), 4, 40, 3, false, 0);
}

void CTolviApp::RequestMenu() {
  // What the window system sends for the Menu key: a keyboard menu request to the focused control,
  // passed on to its parents while none takes it (a dialog says there is no menu).
  QWidget* w = QApplication::focusWidget() ? QApplication::focusWidget() : QApplication::activeWindow();
  if (!w || !w->isEnabled()) return;
  const QPoint pos = w->inputMethodQuery(Qt::ImCursorRectangle).toRect().center();
  QContextMenuEvent request(QContextMenuEvent::Keyboard, pos, w->mapToGlobal(pos), Qt::NoModifier);
  QApplication::sendEvent(w, &request);
}

void CTolviApp::SayPageKeys(bool main, bool foreign) {
  int text = kNoPagesText;
  if (main && !foreign) text = m_pMainKeys && m_pMainKeys->PagesEnabled() ? kPageKeysText : kPagesLockedText;
  Speech().StopSpeech(0);
  Speech().SayString(text, 4, 40, 3, false, 10);
}

}  // namespace ui
