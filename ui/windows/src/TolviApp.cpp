#include "ui/TolviApp.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QTimer>

#include "platform/sysmenu.h"

#include "ui/Controls.h"
#include "ui/MainDialog.h"
#include "ui/SpeechQueue.h"
#include "ui/TolviDialog.h"
#include "platform/thread.h"

namespace ui {

namespace {
CTolviApp* g_app = nullptr;

bool KeyTemplate(int id) {
  switch (id) {
    case CTolviApp::kMainTemplate:
    case CTolviApp::kPreferencesTemplate:
    case CTolviApp::kCoversTemplate:
    case CTolviApp::kConfirmTrayTemplate:
    case CTolviApp::kDividersTemplate:
    case CTolviApp::kCovers2Template:
      return true;
    default:
      return false;
  }
}
}  // namespace

CTolviApp::CTolviApp(CTolviAppData& data) : data_(data) {
  g_app = this;
  m_tick = [] { return static_cast<uint32_t>(win::GetTickCount()); };
  // The idle period is counted from the start, not from tick 0.
  m_dwLastInput = m_tick();
  m_onUserInput = [this] { return OnUserInput(); };
  // The window menus' key filter goes in first, so that the keyboard model sees Alt+Space before it.
  sysmenu::SystemMenu::InstallKeyFilter();
  if (qApp) qApp->installEventFilter(this);
}

CTolviApp::~CTolviApp() {
  if (qApp) qApp->removeEventFilter(this);
  if (g_app == this) g_app = nullptr;
}

CTolviApp* CTolviApp::Instance() { return g_app; }

int CTolviApp::ConnectionState() const { return data_.m_pMainDlg ? data_.m_pMainDlg->m_nConnectionState : 0; }

void CTolviApp::SetKeyInterrupt(bool on) {
  m_bKeyInterrupt = on;
  if (data_.m_pSpeech) data_.m_pSpeech->SetKeyInterrupt(on);
}

bool CTolviApp::eventFilter(QObject* receiver, QEvent* event) {
  if (event->type() == QEvent::Show || event->type() == QEvent::Hide) NoteMenu(receiver, *event);
  return ProcessMessageFilter(receiver, event) || QObject::eventFilter(receiver, event);
}

bool CTolviApp::ProcessMessageFilter(QObject* receiver, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type == QEvent::ShortcutOverride) {
    auto* ke = static_cast<QKeyEvent*>(event);
    if (CTolviComboBox::OpenDropDown() && DropDownShortcutOverride(*ke)) return true;
    // Alt+1/2/3 on the main dialog belong to the key table, not to a mnemonic.
    if (m_nCurrentTemplateId == kMainTemplate && (ke->modifiers() & Qt::AltModifier) && ke->key() >= Qt::Key_1 &&
        ke->key() <= Qt::Key_3) {
      ke->accept();
      return true;
    }
    return false;
  }
  const bool key = type == QEvent::KeyPress || type == QEvent::KeyRelease;
  const bool button = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick;
  if (!key && !button && type != QEvent::MouseMove) return false;
  // Each input is seen once: keys where they are first delivered (the focused widget, or the
  // active window when nothing has the focus), mouse input at its window.
  if (key) {
    QWidget* first = QApplication::focusWidget() ? QApplication::focusWidget() : QApplication::activeWindow();
    if (receiver != first) {
      if (inFilter_ || !ToWindowWithoutFocus(receiver)) return false;
      return HandleStrayKey(static_cast<QKeyEvent*>(event));
    }
  } else if (!receiver->isWindowType()) {
    return false;
  }
  if (inFilter_) return false;
  if (key) NoteKey(static_cast<QKeyEvent*>(event));

  if (type == QEvent::MouseMove) {
    if (QApplication::focusWidget() && m_onUserInput) m_onUserInput();
    return false;
  }
  if (type != QEvent::KeyRelease && m_onUserInput && m_onUserInput()) return true;
  if (button) return false;
  // An open menu takes its keys itself, but for the stop and speaking keys.
  if (qobject_cast<QMenu*>(QApplication::activePopupWidget())) return MenuKey(*static_cast<QKeyEvent*>(event));
  if (!m_pCurrentDialog || !KeyTemplate(m_nCurrentTemplateId)) return false;

  auto* ke = static_cast<QKeyEvent*>(event);
  if (type == QEvent::KeyPress)
    if (CTolviComboBox* list = CTolviComboBox::OpenDropDown())
      if (std::optional<bool> consumed = DropDownKey(*list, *ke)) return *consumed;
  const int k = ke->key();
  const Qt::KeyboardModifiers mods = ke->modifiers();
  if (type == QEvent::KeyRelease) {
    if (k == Qt::Key_Control && m_bCtrlAlone && !ke->isAutoRepeat()) {
      SetKeyInterrupt(true);
      Speech().SilenceSpeech();
      SetKeyInterrupt(false);
      m_bCtrlAlone = false;
    }
    return false;
  }
  const Qt::KeyboardModifiers held = mods & ~Qt::KeypadModifier;
  if (k == Qt::Key_F10 && held == Qt::ShiftModifier) {
    // The menu key of desktops: the focused control's menu, or which keys to use, as the Menu key.
    SetKeyInterrupt(false);
    m_bCtrlAlone = false;
    RequestMenu();
    return true;
  }
  // F10 alone starts the job; with Ctrl or Alt it is no key of the table.
  const bool startKey = k == Qt::Key_F10 && held == Qt::NoModifier;
  const bool system = (mods & Qt::AltModifier) || k == Qt::Key_Alt || startKey;
  if (system) {
    if (m_nCurrentTemplateId == kMainTemplate && HandleSystemKey(k, mods, ke->text())) return true;
    if (startKey) {
      // A dialog over the main one: Start Job waits until it is closed.
      Speech().SayString(kCloseWindowFirstText, 6, 60, 1, false, 10);
      return true;
    }
    // An Alt chord that reached the focused control is no mnemonic or shortcut: it must not
    // type into the control or pick a list item. Alt with other keys (Alt+Down, Alt+F4, Alt+Space
    // for the window menu) passes.
    return (mods & Qt::AltModifier) && !ke->text().isEmpty() && ke->text().at(0).isPrint() &&
           !ke->text().at(0).isSpace();
  }
  return HandleKey(k, mods, keyRepeats_);
}

bool CTolviApp::HandleStrayKey(const QKeyEvent* ke) {
  // A key sent to a window without the keyboard's focus (a screen reader holding its own key down
  // passes one on that way) would change a control that then cannot say so: only the stop keys
  // act, the rest is ignored.
  if (!data_.m_pSpeech) return ke->type() == QEvent::KeyPress;
  const int k = ke->key();
  if (ke->type() == QEvent::KeyRelease) {
    if (k == Qt::Key_Control && m_bCtrlAlone && !ke->isAutoRepeat()) {
      Speech().SilenceSpeech();
      m_bCtrlAlone = false;
    }
    return false;
  }
  m_bCtrlAlone = k == Qt::Key_Control;
  if (k == Qt::Key_F12) {
    if (ke->modifiers() & Qt::ShiftModifier)
      Speech().StopCurrentSpeech();
    else
      Speech().SilenceSpeech();
  }
  return true;
}

bool CTolviApp::ToWindowWithoutFocus(QObject* receiver) {
  auto* w = qobject_cast<QWidget*>(receiver);
  if (!w || w->isActiveWindow()) return false;
  // Where the window system delivers it: the window's own focus child, or the window.
  QWidget* focus = w->window()->focusWidget();
  return w == (focus ? focus : w->window());
}

void CTolviApp::NoteKey(const QKeyEvent* ke) {
  if (ke->type() == QEvent::KeyRelease) {
    if (!ke->isAutoRepeat() && ke->key() == heldKey_) {
      // The window system's own repeat gives the key held a release and a press of one time,
      // some milliseconds after the press before; read late, the pair is not marked as a repeat.
      // The press that follows tells. (A click's release comes at once: no hold.)
      heldKey_ = 0;
      releasedKey_ = ke->timestamp() >= heldAt_ + kShortestRepeatMs ? ke->key() : 0;
      releasedAt_ = ke->timestamp();
    }
    return;
  }
  const bool repeat = (ke->isAutoRepeat() && ke->key() == heldKey_) ||
                      (ke->key() == releasedKey_ && ke->timestamp() == releasedAt_);
  releasedKey_ = 0;
  heldKey_ = ke->key();
  heldAt_ = ke->timestamp();
  keyRepeats_ = repeat;
  if (!data_.m_pSpeech) return;
  Speech().KeyPressed(repeat);
  // The key's own handling runs before the event loop turns again.
  QTimer::singleShot(0, this, [this] {
    if (data_.m_pSpeech) data_.m_pSpeech->KeyHandled();
  });
}

bool CTolviApp::HandleSystemKey(int k, Qt::KeyboardModifiers mods, const QString& text) {
  SetKeyInterrupt(true);
  m_bCtrlAlone = false;
  // A modal window off the stack (the PIN, About or a message box) keeps the system keys away.
  QWidget* modal = QApplication::activeModalWidget();
  const bool foreign = modal && modal != m_pCurrentDialog;
  if (k >= Qt::Key_1 && k <= Qt::Key_3) {
    SetKeyInterrupt(false);
    if (!foreign && (mods & Qt::AltModifier) && m_pMainKeys) m_pMainKeys->PageKey(k - Qt::Key_1);
    return true;
  }
  if (k == Qt::Key_F10 && !(mods & Qt::AltModifier)) {
    if (foreign)
      Speech().SayString(kCloseWindowFirstText, 6, 60, 1, false, 10);
    else if (m_pMainKeys)
      m_pMainKeys->StartJobFromKey();
    return true;
  }
  // An Alt chord no shown control took (its page is not shown, or it cannot be used now).
  if ((mods & Qt::AltModifier) && !foreign && m_pMainKeys && !text.isEmpty() && text.at(0).isLetterOrNumber() &&
      m_pMainKeys->AltChordNotTaken(text.at(0)))
    return true;
  SetKeyInterrupt(false);
  return false;
}

bool CTolviApp::HandleEsc() {
  QWidget* focus = QApplication::focusWidget();
  if (!focus) return false;
  // A list's open popup closes as usual.
  if (focus->window()->windowType() == Qt::Popup) return false;
  if (ControlId(focus) == kComboEditId && ControlId(focus->parentWidget()) == kZoomList && m_pMainKeys &&
      m_pMainKeys->ZoomCombo()) {
    m_pMainKeys->ZoomCombo()->HandleEsc();
    return true;
  }
  QWidget* target = focus;
  if (ControlId(focus) == kComboEditId) target = focus->parentWidget();
  if (auto* combo = dynamic_cast<CTolviComboBox*>(target)) {
    combo->HandleEsc();
  } else if (auto* edit = dynamic_cast<CTolviEditBox*>(target)) {
    edit->HandleEsc();
  }
  // Any other control has no Esc handling of its own; the dialog never closes on it.
  return true;
}

bool CTolviApp::HandleKey(int k, Qt::KeyboardModifiers mods, bool repeat) {
  const bool main = m_nCurrentTemplateId == kMainTemplate;
  const bool ctrl = mods & Qt::ControlModifier;
  const bool shift = mods & Qt::ShiftModifier;
  QWidget* modal = QApplication::activeModalWidget();
  const bool foreign = modal && modal != m_pCurrentDialog;
  CTolviDialog* dlg = m_pCurrentDialog;
  SetKeyInterrupt(true);
  m_bCtrlAlone = k == Qt::Key_Control;
  switch (k) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Said once for a held Enter.
      if (main && !foreign && !repeat) Speech().SayString(79, 4, 40, 3, false, 10);
      break;
    case Qt::Key_Escape:
      if (QApplication::focusWidget()) {
        inFilter_ = true;
        HandleEsc();
        inFilter_ = false;
        return true;
      }
      break;
    case Qt::Key_S:
      if (!ctrl) break;
      if (!Options().m_bSpeech) {
        Options().m_bSpeech = true;
        Speech().SetSpeechVolume(100);
        Speech().SayString(54, 4, 40, 3, false, 10);
        Options().Save();
      }
      return true;
    case Qt::Key_F1:
      if (foreign && modal->property(kHelpSectionProperty).isValid())
        Speech().SpeakIniSection(modal->property(kHelpSectionProperty).toString().toStdString(), true);
      else
        dlg->SpeakHelp();
      return true;
    case Qt::Key_F2:
      Speech().StopSpeech(0);
      dlg->SayControlValue(-1, true);
      return true;
    case Qt::Key_F3:
      Speech().StopSpeech(0);
      dlg->SayControlName(-1, true, false);
      // A window over the main dialog has no pages.
      if (!foreign) dlg->SayTabName();
      return true;
    case Qt::Key_F4:
      Speech().StopSpeech(0);
      dlg->SayControlHelp(false);
      return true;
    case Qt::Key_F5:
      Speech().StopSpeech(0);
      dlg->SayValueInfo(-1, false);
      return true;
    case Qt::Key_F6:
      if (!main)
        dlg->SpeakAllControls();
      else if (shift)
        dlg->SpeakPageSummary();
      else
        dlg->SpeakJobSummary();
      return true;
    case Qt::Key_F7:
      if (foreign && modal->property(kShortcutsSectionProperty).isValid())
        Speech().SpeakIniSection(modal->property(kShortcutsSectionProperty).toString().toStdString(), true);
      else
        dlg->SpeakShortcuts();
      return true;
    case Qt::Key_F9:
      if (main && !foreign) {
        ResetJobSettingsUnlessTaken();
        dlg->SaySystemStatus();
      }
      return true;
    case Qt::Key_F11:
      if (main && !foreign) dlg->SaySystemStatus();
      return true;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
      // No page key of their own: they say which keys are.
      if (!ctrl) break;
      SayPageKeys(main, foreign);
      return true;
    case Qt::Key_F12:
      // A stop key stops everything: what waits would go on speaking after it.
      if (shift)
        Speech().StopCurrentSpeech();
      else
        Speech().SilenceSpeech();
      return true;
    default:
      break;
  }
  SetKeyInterrupt(false);
  return false;
}

}  // namespace ui
