/*
 * Keeps the stack of open dialogs and turns a dialog's controls into speech. OnInitDialog makes a
 * dialog the head of a linked list kept in the application object, with its template id, and
 * OnDestroy takes it out again, whether or not it is still the head. The speaking methods go from
 * a control id to its widget or its texts and hand the result to the speech queue; GoToControl
 * joins name and value into one announcement. On show and on resize the window is held within the
 * free area of its screen.
 */
#include "ui/TolviDialog.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QLayout>
#include <QScreen>

#include <algorithm>

#include "common/Logger.h"
#include "ui/Controls.h"
#include "ui/FocusFrame.h"
#include "ui/SpeechQueue.h"
#include "ui/TolviApp.h"
#include "ui/TextFormat.h"
#include "ui/Texts.h"

namespace ui {

CTolviDialog::CTolviDialog(CTolviApp& app, int templateId, QWidget* parent)
    : QDialog(parent), app_(app), templateId_(templateId), focusFrame_(new CFocusFrame(this)) {
  InstallAccessibleLists();
}

CTolviDialog::~CTolviDialog() { OnDestroy(); }

void CTolviDialog::OnInitDialog() {
  // A second push would make the dialog its own m_pNextDialog, and a walk along the stack would
  // then go round without end.
  if (pushed_) return;
  m_pNextDialog = app_.m_pCurrentDialog;
  m_nPrevTemplateId = app_.m_nCurrentTemplateId;
  app_.m_pCurrentDialog = this;
  app_.m_nCurrentTemplateId = templateId_;
  pushed_ = true;
}

void CTolviDialog::showEvent(QShowEvent* e) {
  if (app_.Data().m_pTexts) SetAccessibleTexts(app_.Data().Texts(), this);
  // The desktop's colours (a high-contrast palette among them), each text made readable.
  setPalette(ReadablePalette(QApplication::palette(this)));
  QDialog::showEvent(e);
  KeepWithinScreen();
}

void CTolviDialog::resizeEvent(QResizeEvent* e) {
  QDialog::resizeEvent(e);
  if (isVisible()) KeepWithinScreen();
}

bool CTolviDialog::event(QEvent* e) {
  const bool done = QDialog::event(e);
  if (e->type() == QEvent::LayoutRequest && layout() && layout()->hasHeightForWidth()) {
    // Wrapped texts can need more height at the present width. The window only grows here, up to
    // the maximum that KeepWithinScreen set, and is not made smaller when less is needed.
    const int need = std::min(layout()->totalHeightForWidth(width()), maximumHeight());
    if (need > height()) resize(width(), need);
  }
  return done;
}

void CTolviDialog::KeepWithinScreen() {
  const QScreen* s = screen();
  if (!s || !isWindow()) return;
  const QRect free = s->availableGeometry();
  // What the title bar and borders add. The maximum size is that of the contents, so with 1040
  // pixels free and a frame of 30 the contents may be 1010 high.
  const QSize frame = frameGeometry().size() - size();
  setMaximumSize(free.size() - frame);
  // Read again, because the new maximum may just have made the window smaller.
  const QRect f = frameGeometry();
  QPoint at = f.topLeft();
  // QRect::right() is the last pixel inside, hence the + 1: with 0 to 1919 free, a window 800 wide
  // may start at 1120 at most. The outer max wins when the window is too wide, so its left edge
  // stays in view.
  at.setX(std::max(free.left(), std::min(at.x(), free.right() + 1 - f.width())));
  at.setY(std::max(free.top(), std::min(at.y(), free.bottom() + 1 - f.height())));
  if (at != f.topLeft()) move(at);
}

void CTolviDialog::OnDestroy() {
  if (!pushed_) return;
  pushed_ = false;
  if (app_.m_pCurrentDialog == this) {
    app_.m_pCurrentDialog = m_pNextDialog;
    app_.m_nCurrentTemplateId = m_nPrevTemplateId;
  } else {
    // Not the head: unlink it so that the stack never points at a gone window.
    for (CTolviDialog* d = app_.m_pCurrentDialog; d; d = d->m_pNextDialog) {
      if (d->m_pNextDialog == this) {
        // The dialog above takes over both the link and the template id. If A, B and C were opened
        // in this order and B goes first, C later hands the stack back to A with A's id.
        d->m_pNextDialog = m_pNextDialog;
        d->m_nPrevTemplateId = m_nPrevTemplateId;
        break;
      }
    }
  }
}

void CTolviDialog::contextMenuEvent(QContextMenuEvent* e) {
  // The menu key on a control that has no menu of its own.
  if (e->reason() != QContextMenuEvent::Keyboard) {
    QDialog::contextMenuEvent(e);
    return;
  }
  e->accept();
  if (!app_.Data().m_pSpeech) return;
  app_.Speech().StopSpeech(0);
  app_.Speech().SayString(kNoMenuText, 4, 40, 3, false, 10);
}

void CTolviDialog::Say(const std::string& text, int seconds) { app_.Speech().SayText(text, 4, 40, 3, false, seconds); }

QWidget* CTolviDialog::Control(int controlId) const {
  if (controlId <= 0) return nullptr;
  for (QWidget* w : findChildren<QWidget*>())
    if (ControlId(w) == controlId) return w;
  return nullptr;
}

int CTolviDialog::GetFocusedCtrlID() const {
  QWidget* f = FocusedControlWidget();
  if (!f) return 0;
  int id = ControlId(f);
  // The edit inside a combo box holds the focus itself, under its own id or none; callers want the
  // id of the list around it.
  if (id == kComboEditId || (id == 0 && qobject_cast<QComboBox*>(f->parentWidget()))) {
    id = ControlId(f->parentWidget());
  }
  return id;
}

void CTolviDialog::SpeakJobSummary() {
  app_.Speech().StopSpeech(0);
  app_.Speech().SayString(5, 4, 40, 3, false, 0);
}

void CTolviDialog::SayControlName(int controlId, bool sayAltKey, bool withoutType) {
  int id = ResolveId(controlId);
  if (id == 0) return;
  std::string name;
  app_.Texts().GetControlName(id, name);
  size_t amp = name.find('&');
  if (amp != std::string::npos) {
    // For "E&xit" the shortcut is "x" and the name becomes "Exit". A mark at the very end gives an
    // empty shortcut.
    std::string shortcut = amp + 1 < name.size() ? name.substr(amp + 1, 1) : "";
    name.erase(amp, 1);
    if (sayAltKey) name = AltShortcutMarkup(shortcut, name);
  }
  if (!withoutType && app_.Options().m_bControlType) {
    std::string type;
    app_.Texts().GetControlType(id, type);
    name = type + "<silence msec='300'/>" + name;
  }
  Say(name, 0);
}

void CTolviDialog::SayControlValue(int controlId, bool stopSpeechFirst) {
  QWidget* w;
  if (controlId == -1) {
    w = FocusedControlWidget();
    if (w && ControlId(w) == kComboEditId) w = w->parentWidget();
    if (!w) return;
  } else {
    w = Control(controlId);
    if (!w) {
      app_.Speech().SayString(4, 4, 40, 3, false, 0);
      return;
    }
  }
  if (stopSpeechFirst) app_.Speech().StopSpeech(0);
  // A value is spoken at most this long, whatever a control was given.
  std::string text = CutUtf8(WindowText(w), kMaxSpokenValue);
  // The marks go before the test for empty, so a value of nothing but "&" counts as empty.
  std::erase(text, '&');
  if (text.empty() && IsEmptyBox(w)) {
    app_.Speech().SayString(kEmptyBoxText, 4, 40, 3, false, 0);
    return;
  }
  // A value said alone begins as a sentence: "8.5x11" is said "Letter".
  Say(Sentence(app_.Texts().TranslateText(text)), 0);
}

// False is returned only when no help was found and the caller asked to be told so. A missing or
// hidden control gives true, though nothing is said.
bool CTolviDialog::SayValueInfo(int controlId, bool onlyWhenFound) {
  int id = ResolveId(controlId);
  QWidget* w = Control(id);
  if (!w) return true;
  if (!w->isVisible()) {
    PostLogMessage(LOG_TYPE_ERROR, "Control " + std::to_string(id) + " has focus, but isn't visible");
    return true;
  }
  std::string help;
  bool found = app_.Texts().GetValueHelp(id, WindowText(w), help);
  if (!found && onlyWhenFound) return false;
  Say(help, 30);
  return true;
}

void CTolviDialog::GoToControl(int controlId, bool sayAltKey, bool stopSpeech, bool evenIfDisabled, bool withoutType) {
  if (controlId >= 0) {
    QWidget* w = Control(controlId);
    if (!w || (!evenIfDisabled && !w->isEnabled())) return;
  }
  if (stopSpeech) app_.Speech().StopSpeech(0);
  SayControlName(controlId, sayAltKey, withoutType);
  // The speech was stopped once above, if at all; stopping again here would cut off the name just
  // queued.
  SayControlValue(controlId, false);
}

void CTolviDialog::SayControlHelp(bool brief) { SayHelpOf(GetFocusedCtrlID(), brief); }

void CTolviDialog::SayHelpOf(int id, bool brief) {
  if (id == 0) return;
  std::string help;
  app_.Texts().GetControlHelp(id, help, brief);
  Say(help, 10);
}

void CTolviDialog::SayControlShortcut(int controlId) {
  PostLogMessage(LOG_TYPE_TRACE, "Trying for ctrl " + std::to_string(controlId));
  QWidget* w = Control(controlId);
  if (!w) {
    PostLogMessage(LOG_TYPE_TRACE, "No control");
  } else if (!w->isVisible()) {
    PostLogMessage(LOG_TYPE_TRACE, "Not visible");
  } else if (!w->isEnabled()) {
    PostLogMessage(LOG_TYPE_TRACE, "Not enabled");
  } else {
    PostLogMessage(LOG_TYPE_TRACE, "Trying");
    std::string shortcut;
    if (app_.Texts().GetControlShortcut(controlId, shortcut)) {
      PostLogMessage(LOG_TYPE_TRACE, "Saying");
      app_.Speech().SayText(shortcut, 3, 60, 3, false, 10);
    }
  }
}

}  // namespace ui
