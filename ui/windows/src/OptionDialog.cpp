/*
 * Gives modal settings dialogs their rows, buttons and speech. A derived dialog adds its controls
 * while it is built; after that the application's focusChanged signal drives what is said.
 * OnFocusChanged runs a leave rule for the control left and an enter rule for the one reached, and
 * the enter rules pick name, value, value info and help by the user's options. A close request
 * goes to OnCloseCommand, done() does the actual ending, and ending_ silences the focus rules from
 * then on.
 */
#include "ui/OptionDialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include <utility>

#include "ui/About.h"
#include "ui/App.h"
#include "ui/Controls.h"
#include "ui/FocusFrame.h"
#include "ui/SpeechQueue.h"
#include "ui/TolviApp.h"
#include "ui/Trays.h"

namespace ui {

bool SelectItemByData(IComboBox& combo, int value) {
  for (int i = 0; i < combo.GetCount(); ++i)
    if (combo.GetItemData(i) == value) {
      combo.SetCurSel(i);
      return true;
    }
  return false;
}

// -1 stands for no selection; the tray methods below test for it before they look up a tray.
int GetSelectedItemData(const IComboBox& combo) {
  int sel = combo.GetCurSel();
  return sel < 0 ? -1 : combo.GetItemData(sel);
}

void ShowControl(CTolviDialog& dialog, int controlId, bool show) {
  QWidget* w = dialog.Control(controlId);
  if (!w) return;
  // A label names its control: it goes and comes back with it.
  std::vector<QWidget*> shown = {w};
  // The label is found through the buddy that AddRowWidgets sets, so callers pass just the
  // control's id.
  for (QLabel* l : dialog.findChildren<QLabel*>())
    if (l->buddy() == w) shown.push_back(l);
  for (QWidget* s : shown) {
    if (show) {
      s->setAttribute(Qt::WA_ShowWithoutActivating);
      s->show();
      s->setEnabled(true);
    } else {
      s->setEnabled(false);
      s->hide();
    }
  }
}

COptionDialogBase::COptionDialogBase(CTolviApp& app, int templateId, QWidget* parent)
    : CTolviDialog(app, templateId, parent) {
  setModal(true);
  auto* outer = new QVBoxLayout(this);
  grid_ = new QGridLayout;
  buttons_ = new QHBoxLayout;
  outer->addLayout(grid_);
  outer->addLayout(buttons_);
  // The signal covers the whole application, so the handler also hears of widgets in other windows
  // and has to sort them out.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { OnFocusChanged(now); });
}

COptionDialogBase::~COptionDialogBase() {
  // The child widgets are deleted later, in the QWidget destructor, and may move the focus then.
  // Without this the handler would run on a dialog whose own members are already gone.
  ending_ = true;
  disconnect(qApp, &QApplication::focusChanged, this, nullptr);
}

CSpeechQueue& COptionDialogBase::Speech() { return App().Speech(); }
CTolviAppData& COptionDialogBase::Data() { return App().Data(); }

void COptionDialogBase::AddRowWidgets(int labelId, const char* label, QWidget* control, QWidget* after) {
  auto* l = new QLabel(QString::fromUtf8(label), this);
  SetControlId(l, labelId);
  // The buddy lets the label's mnemonic move the focus to the control, and ShowControl relies on
  // it. The control has to sit in column 1, where showEvent looks for the first one to focus.
  l->setBuddy(control);
  grid_->addWidget(l, row_, 0);
  grid_->addWidget(control, row_, 1);
  if (after) grid_->addWidget(after, row_, 2);
  ++row_;
}

QLabel* COptionDialogBase::AddLabelRow(int labelId, const char* label) {
  auto* l = new QLabel(QString::fromUtf8(label), this);
  SetControlId(l, labelId);
  // The label spans column 1 too, but a QLabel takes no focus by default, so showEvent passes over
  // it.
  grid_->addWidget(l, row_++, 0, 1, 3);
  return l;
}

CTolviComboBox* COptionDialogBase::AddList(int labelId, const char* label, int id) {
  return AddRow(labelId, label, new CTolviComboBox(id, this));
}

CTrayComboBox* COptionDialogBase::AddTrayList(int labelId, const char* label, int id) {
  return AddRow(labelId, label, new CTrayComboBox(id, this));
}

CBoldButton* COptionDialogBase::AddButton(int id, const char* text, std::function<void()> onClick) {
  auto* b = new CBoldButton(id, QString::fromUtf8(text), this);
  buttons_->addWidget(b);
  connect(b, &QPushButton::clicked, this, [onClick = std::move(onClick)] { onClick(); });
  return b;
}

void COptionDialogBase::SayOpeningText(int stringId) {
  Speech().StopSpeech(0);
  Speech().SayString(stringId, 3, 60, 2, false, 0);
}

void COptionDialogBase::PlaceOverTabControl() {
  QWidget* main = parentWidget();
  if (!main) return;
  QWidget* tab = nullptr;
  for (QWidget* w : main->findChildren<QWidget*>())
    if (ControlId(w) == IMainWindow::kTabControl) {
      tab = w;
      break;
    }
  if (!tab) return;
  // adjustSize comes first because the width is taken from the contents and just the height from
  // the tab control: contents of 420 by 300 over a tab 500 high give 420 by 500.
  adjustSize();
  move(tab->mapToGlobal(QPoint(0, 0)));
  resize(width(), tab->height());
}

void COptionDialogBase::MakeDefaultButton(int id) {
  if (auto* b = dynamic_cast<CBoldButton*>(Control(id))) {
    b->m_bDefault = true;
    b->setDefault(true);
  }
}

void COptionDialogBase::ApplyLanguage(int captionId, const std::vector<ControlText>& texts,
                                      const std::vector<int>& fontIds) {
  CDialogControls controls(this);
  SetWindowTextFromLanguage(controls, App().Texts().Language(), captionId);
  ApplyFontRule(controls, App().Texts().Language(), fontIds);
  SetControlTexts(controls, App().Texts().Language(), texts);
}

void COptionDialogBase::EndWith(int closingStringId, int result) {
  Speech().SayString(closingStringId, 3, 60, 2, false, 0);
  done(result);
}

void COptionDialogBase::SayDefaultText(int stringId) { Speech().SayString(stringId, 4, 40, 3, false, 10); }

void COptionDialogBase::done(int result) {
  // The window goes away: focus leaving its controls runs no rules, and the stack is popped.
  ending_ = true;
  QDialog::done(result);
  OnDestroy();
  ReturnKeys(*this);
}

// A close from the window frame is refused and turned into the dialog's own close command. Once
// the dialog is ending or hidden the event is accepted, so that the close can finish.
void COptionDialogBase::closeEvent(QCloseEvent* e) {
  if (ending_ || !isVisible()) {
    e->accept();
    return;
  }
  e->ignore();
  OnCloseCommand();
}

void COptionDialogBase::showEvent(QShowEvent* e) {
  CTolviDialog::showEvent(e);
  if (std::exchange(shown_, true)) return;
  // The keys go to the first control from the start: it has the focus once the window is active.
  for (int r = 0; r < grid_->rowCount(); ++r) {
    QLayoutItem* item = grid_->itemAtPosition(r, 1);
    QWidget* w = item ? item->widget() : nullptr;
    // Rows that ShowControl has hidden and disabled are passed over.
    if (w && w->isVisibleTo(this) && w->isEnabled() && w->focusPolicy() != Qt::NoFocus) {
      w->setFocus(Qt::OtherFocusReason);
      return;
    }
  }
}

void COptionDialogBase::OnFocusChanged(QWidget* now) {
  // With no focus at all, as when another application is active, lastFocus_ is kept, so coming
  // back to the same control says nothing again.
  if (ending_ || !now) return;
  // A list's open popup is part of the list.
  if (now->window()->windowType() == Qt::Popup) return;
  QWidget* control = now->window() == this ? now : nullptr;
  if (control && ControlId(control) == kComboEditId) control = control->parentWidget();
  if (control == lastFocus_) return;
  QWidget* old = lastFocus_;
  // Stored before the rules run, since they can move the focus and re-enter this method. Say focus
  // goes from A to B and A's leave rule sends it back by MoveFocusKeepingSpeech: the inner call
  // sets lastFocus_ to A and skips B's leave rule, then the outer call finds that lastFocus_ is
  // not B and leaves B unannounced.
  lastFocus_ = control;
  // A control the focus only passed through on its way back runs no leave rule.
  if (old && !movingBack_) OnControlKillFocus(old);
  // The leave rule may have sent the focus elsewhere.
  if (!control || ending_ || lastFocus_ != control) return;
  OnControlSetFocus(control);
}

// The tray test stands before the general list test so that a tray list gets its own rule while
// m_bTrayFocusRule is on; otherwise it is handled as a plain list. Other kinds of control say
// nothing.
void COptionDialogBase::OnControlSetFocus(QWidget* w) {
  if (qobject_cast<QAbstractButton*>(w)) {
    OnButtonSetFocus();
  } else if (auto* tray = dynamic_cast<CTrayComboBox*>(w); tray && m_bTrayFocusRule) {
    OnTrayComboSetFocus();
  } else if (qobject_cast<QComboBox*>(w)) {
    OnComboSetFocus();
  } else if (qobject_cast<QLineEdit*>(w)) {
    OnEditSetFocus();
  }
}

void COptionDialogBase::OnButtonSetFocus() {
  Speech().StopSpeech(0);
  SayControlName(-1, true, false);
  if (App().Options().m_bVerboseHelp) SayControlHelp(false);
}

void COptionDialogBase::OnComboSetFocus() {
  GoToControl(GetFocusedCtrlID(), true, true, false, false);
  const bool info = App().Options().m_bValueInfo;
  if (info) SayValueInfo(-1, true);
  if (App().Options().m_bVerboseHelp) SayControlHelp(info);
}

void COptionDialogBase::OnTrayComboSetFocus() {
  auto* list = dynamic_cast<CTrayComboBox*>(Control(GetFocusedCtrlID()));
  GoToControl(GetFocusedCtrlID(), true, true, false, false);
  bool said = false;
  // A flagged tray gets no value info, and said then stays false for the help call.
  if (App().Options().m_bValueInfo && list && !SelectedTrayFlagged(*list)) said = SayValueInfo(-1, true);
  if (App().Options().m_bVerboseHelp) SayControlHelp(said);
}

void COptionDialogBase::OnEditSetFocus() {
  GoToControl(GetFocusedCtrlID(), true, true, false, false);
  if (App().Options().m_bVerboseHelp) SayControlHelp(false);
}

void COptionDialogBase::SpeakListChange(CTolviComboBox* list, bool trayRule) {
  // A list changed while the user is elsewhere stays silent.
  if (!list->hasFocus() && FocusedControlWidget() != list) return;
  SayControlValue(-1, true);
  if (!App().Options().m_bValueInfo) return;
  if (trayRule)
    if (auto* tray = dynamic_cast<CTrayComboBox*>(list); tray && SelectedTrayFlagged(*tray)) return;
  SayValueInfo(ControlId(list), true);
}

bool COptionDialogBase::SelectedTrayFlagged(const CTrayComboBox& list) {
  int tray = GetSelectedItemData(list);
  // Keeps -1 (no selection) and values past the last tray from indexing m_trays.
  if (tray < 0 || tray >= kTrayCount) return false;
  return (Data().m_trays[tray].flags & (kTrayConfirm | kTrayText2116 | kTrayBlocked | kTrayText2117)) != 0;
}

void COptionDialogBase::SayTrayValue(int controlId, bool stopSpeechFirst) {
  auto* list = dynamic_cast<CTrayComboBox*>(Control(controlId));
  if (!list) return;
  if (stopSpeechFirst) Speech().StopSpeech(0);
  int tray = GetSelectedItemData(*list);
  std::string text;
  if (tray < 0)
    text = App().Texts().IniString(2101);
  else
    GetTrayValueText(Data(), tray, text);
  Say(text, 0);
}

bool COptionDialogBase::SayTrayValueInfo(int controlId) {
  auto* list = dynamic_cast<CTrayComboBox*>(Control(controlId));
  if (!list) return true;
  int tray = GetSelectedItemData(*list);
  if (tray < 0) {
    Say(App().Texts().IniString(2101), 0);
  } else {
    std::string text;
    GetTrayDescription(Data(), tray, text, 0);
    Say(text, 30);
  }
  return true;
}

// In an active window setFocus reaches OnFocusChanged before it returns, so movingBack_ is set
// just around it to skip the leave rule. Speech is made unstoppable meanwhile, so that an enter
// rule does not cut off what is being said; the earlier setting is put back rather than assumed.
void COptionDialogBase::MoveFocusKeepingSpeech(QWidget* w) {
  bool old = Speech().SetSpeechStoppable(false);
  movingBack_ = true;
  w->setFocus(Qt::OtherFocusReason);
  movingBack_ = false;
  Speech().SetSpeechStoppable(old);
}

void COptionDialogBase::SpeakControls(const std::vector<int>& ids) {
  Speech().StopSpeech(0);
  for (int id : ids) GoToControl(id, false, false, false, true);
}

void COptionDialogBase::SpeakShortcutsOf(const std::string& section, const std::vector<int>& ids) {
  Speech().SpeakIniSection(section, true);
  for (int id : ids) SayControlShortcut(id);
}

}  // namespace ui
