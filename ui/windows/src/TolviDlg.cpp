// The main dialog: the state of its controls, the connection's effect on them, and the buttons.
#include "ui/TolviDlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLineEdit>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "common/Logger.h"
#include "platform/closerequest.h"
#include "platform/sysmenu.h"
#include "ui/About.h"
#include "ui/ConfirmTray.h"
#include "ui/Covers.h"
#include "ui/Preferences.h"
#include "ui/TransparencyDividers.h"
#include "ui/SpeechQueue.h"
#include "ui/Texts.h"
#include "ui/TripleA.h"

namespace ui {

namespace {

// Milliseconds of a clock that does not jump when the system time is set, so the deadlines built
// on it keep their length. Only differences between two readings mean anything.
long long Tick() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
FormatArg M(const std::string& s) { return FormatArg::Markup(s); }
void Trace(const std::string& info, const std::string& msg = {}) {
  PostLogMessage(LOG_TYPE_TRACE, info, msg.empty() ? nullptr : msg.c_str());
}

bool In(int v, std::initializer_list<int> set) { return std::find(set.begin(), set.end(), v) != set.end(); }

// Language strings of the lists.
const std::vector<int> kTwoSidedItems = {10166, 10167, 10168, 10169, 10170, 10171};
const std::vector<int> kCollationItems = {10172, 10173};
const std::vector<int> kZoomItems = {10174, 10155, 10175, 10176, 10177, 10178, 10179, 10180};
// RefreshPage1 goes by the row, not by the string: row 1 is the one that brings up the size
// controls. Reordering this list changes that rule.
const std::vector<int> kInputItems = {10181, 10182, 10183};
// Rows 0 to 8. RefreshPage1 shows the width and height fields for row 8 and fixes the orientation
// for rows 2, 3, 5 and 7, so a new entry in the middle would shift these rules.
const std::vector<int> kSizeItems = {10184, 10185, 10186, 10187, 10188, 10189, 10190, 10191, 10192};
const std::vector<int> kOrientationItems = {10193, 10194};

const std::vector<ControlText> kControlTexts = {
    {1100, 10005}, {1103, 10006}, {1105, 10007}, {1107, 10008}, {1109, 10009}, {1111, 10010},
    {1201, 10011}, {1203, 10012}, {1205, 10013}, {1207, 10014}, {1208, 10015}, {1210, 10016},
    {1213, 10016}, {1211, 10017}, {1301, 10018}, {1302, 10019}, {1000, 10020}, {1003, 10021},
    {1004, 10022}, {1005, 10023}, {1006, 10024}, {1013, 10025}, {1012, 10026}, {1008, 10027},
    {1014, 10028}};

}  // namespace

int CComboAdapter::AddString(const std::string& text) {
  combo_->addItem(QString::fromStdString(text));
  return combo_->count() - 1;
}

void CComboAdapter::SetTrayFlags(int flags) {
  if (auto* t = dynamic_cast<CTrayComboBox*>(combo_)) t->SetTrayFlags(flags);
}

// ---- construction ---------------------------------------------------------------------------

CTolviDlg::CTolviDlg(CTolviApp& app, CMainDialogHooks hooks, QWidget* parent)
    : CTolviDialog(app, kMainTemplate, parent), hooks_(std::move(hooks)) {
  // First, since the pane published below and the signals wired in Connect need the controls to
  // exist.
  BuildControls();
  // A hook the caller left empty gets the program's own action; one it supplied is kept. The
  // defaults capture this object, so they must not be run after it is gone.
  if (!hooks_.startBridge) hooks_.startBridge = [this] { return App().StartHalbrinClient(); };
  if (!hooks_.bridgeEnded) hooks_.bridgeEnded = [this] { return App().StartedBridgeEnded(); };
  if (!hooks_.checkIdle) hooks_.checkIdle = [this] { App().CheckIdle(); };
  if (!hooks_.runPreferences) hooks_.runPreferences = [this] { RunPreferencesDialog(App(), this); };
  if (!hooks_.runConfirmTray) hooks_.runConfirmTray = [this] { RunConfirmTrayDialog(App(), this); };
  if (!hooks_.runCovers)
    hooks_.runCovers = [this](int& m, int& i, int& t) { return RunCoversDialog(App(), this, m, i, t); };
  if (!hooks_.runCovers2)
    hooks_.runCovers2 = [this](int& m, int& fi, int& ft, int& bi, int& bt) {
      return RunCovers2Dialog(App(), this, m, fi, ft, bi, bt);
    };
  if (!hooks_.runDividers)
    hooks_.runDividers = [this](int& d, int& t) { return RunTransparencyDividersDialog(App(), this, d, t); };
  if (!hooks_.runAbout) hooks_.runAbout = [this] { RunAbout(); };
  model_ = std::make_unique<CTolviDlgModel>(app.Data(), *this);
  app.m_pStatusPane = pane_;
  app.m_pMainDialog = this;
  app.m_pMainKeys = this;
  QObject::connect(&connectTimer_, &QTimer::timeout, this, [this] { OnTimer(kConnectTimer); });
  QObject::connect(&pumpTimer_, &QTimer::timeout, this, [this] { OnTimer(kPumpTimer); });
  closeTimer_.setInterval(50);
  QObject::connect(&closeTimer_, &QTimer::timeout, this, [this] {
    // The deadline ends only the wait for the speech. A started bridge still being ended holds the
    // window open beyond it, so that the program does not go before that work is done.
    const bool spoken = !App().Speech().Busy() && App().Speech().Queue().empty();
    if ((spoken || Tick() >= closeDeadline_) && !model_->EndingStartedBridge()) {
      closeTimer_.stop();
      done(0);
    }
  });
  Connect();
}

CTolviDlg::~CTolviDlg() {
  // Called here because the base destructor can reach only the base's version, and the timers and
  // the socket would be left to themselves.
  OnDestroy();
  // Each pointer is cleared only while it still names this dialog's part, so that a later
  // registration by another object is not wiped out.
  if (App().m_pStatusPane == pane_) App().m_pStatusPane = nullptr;
  if (App().m_pMainDialog == this) App().m_pMainDialog = nullptr;
  if (App().m_pMainKeys == this) App().m_pMainKeys = nullptr;
  QObject::disconnect(qApp, &QApplication::focusChanged, this, nullptr);
  // The controls go after this object: what they signal while going reaches nothing here.
  for (QObject* child : findChildren<QObject*>()) QObject::disconnect(child, nullptr, this, nullptr);
}

void CTolviDlg::Connect() {
  // Each edit takes only what its field can hold; anything else is refused aloud, the field
  // unchanged.
  const struct {
    QLineEdit* edit;
    const char* pattern;
    int refusal;
  } fields[] = {
      {Edit(kQuantity), "-?[0-9]{0,4}", kQuantityRefusedText},
      {Edit(kWidth), kInchesPattern, kWidthRefusedText},
      {Edit(kHeight), kInchesPattern, kHeightRefusedText},
      {Combo(kZoom)->lineEdit(), nullptr, kPercentRefusedText},
  };
  // The refusal id is copied into the handler, as the table it comes from ends with this method.
  for (const auto& f : fields) LimitInput(f.edit, f.pattern, [this, id = f.refusal] { SayId(id, 6, 80, 1, false, 10); });
  QObject::connect(qApp, &QApplication::focusChanged, this,
                   [this](QWidget* old, QWidget* now) { OnFocusChanged(old, now); });
  QObject::connect(tab_, &QTabBar::currentChanged, this, [this](int) { PageChanged(); });
  QObject::connect(Edit(kQuantity), &QLineEdit::textEdited, this, [this] { QuantityChanged(); });
  QObject::connect(spin_, &QSpinBox::valueChanged, this, [this](int v) {
    // The signal also comes when the program sets the value. Only a change made with the focus or
    // the mouse on the spin box is taken over as the user's.
    if (!spin_->hasFocus() && !spin_->underMouse()) return;
    // Setting text by code sends no textEdited, so QuantityChanged has to be called by hand after
    // it.
    Edit(kQuantity)->setText(QString::number(v));
    QuantityChanged();
  });
  // textEdited comes for the user's typing and not for setText, so values set by the program are
  // not read out here.
  for (int id : {kWidth, kHeight})
    QObject::connect(Edit(id), &QLineEdit::textEdited, this, [this, id] {
      if (FocusedControl() != id) return;
      SayControlValue(id, true);
      if (App().Options().m_bVerboseHelp) SayControlHelp(false);
    });
  // Activated is sent for a choice by the user, even of the row already selected, and not for
  // setCurrentIndex. The refresh rules can therefore set rows without setting off ListChanged.
  for (int id : {kTwoSided, kTray, kStapling, kCollation, kZoom, kInput, kSize, kOrientation})
    QObject::connect(Combo(id), &QComboBox::activated, this, [this, id](int) { ListChanged(id); });
  QObject::connect(Combo(kZoom)->lineEdit(), &QLineEdit::textEdited, this, [this] {
    if (FocusedControl() == kZoom) SayControlValue(kZoom, true);
  });
  for (int id : {kStartJob, kClearAll, kJobDetails, kResources, kDeleteJob, kHelp, kPreferences, kConfirmTray, kExit,
                 kDividers, kCovers})
    QObject::connect(static_cast<QPushButton*>(W(id)), &QPushButton::clicked, this, [this, id] { ButtonClicked(id); });
}

CTolviComboBox* CTolviDlg::Combo(int id) const { return static_cast<CTolviComboBox*>(W(id)); }
CTolviEditBox* CTolviDlg::Edit(int id) const { return static_cast<CTolviEditBox*>(W(id)); }
int CTolviDlg::Sel(int id) const { return Combo(id)->currentIndex(); }

int CTolviDlg::SelectedTray() const {
  QComboBox* c = Combo(kTray);
  // The tray number is the row's data and differs from the row as soon as the list leaves trays
  // out. With no row selected the answer is -1.
  return c->currentIndex() < 0 ? -1 : c->currentData().toInt();
}

bool CTolviDlg::Usable() const { return model_->m_nConnectionState == 5 && !model_->m_bDroppedByUs; }

// A hidden control is disabled; one shown again starts enabled and keeps its state while it
// stays shown, so that a refresh changes a control's state (and tells a screen reader) only
// when the state really changes.
void CTolviDlg::SetShown(int id, bool shown) {
  QWidget* w = W(id);
  // isHidden tells what was asked for this control itself. isVisible would also be false while the
  // window is not on screen yet, and each refresh would then enable the control anew.
  if (!w || (shown && !w->isHidden())) return;
  w->setEnabled(shown);
  w->setHidden(!shown);
}

void CTolviDlg::SetEnabled(int id, bool enabled) {
  if (QWidget* w = W(id)) w->setEnabled(enabled);
}

void CTolviDlg::Say(const std::string& text, int category, int priority, int purge, bool flush, int seconds) {
  App().Speech().SayText(text, category, priority, purge, flush, seconds);
}

void CTolviDlg::SayId(int id, int category, int priority, int purge, bool flush, int seconds) {
  App().Speech().SayString(id, category, priority, purge, flush, seconds);
}

std::string CTolviDlg::TrayName(int tray, bool forSentence) {
  std::string name;
  if (forSentence)
    GetTrayNameForSentence(App().Data(), tray, name, false);
  else
    GetTrayName(App().Data(), tray, name, false);
  return name;
}

void CTolviDlg::FillTrays(bool keepSelection, int flags) {
  FillTrayCombo(App().Data(), List(kTray), App().Data().m_trays, keepSelection, flags | kFillNoInserter);
}

std::string CTolviDlg::JobDetailsText() const { return jobText_->text().toStdString(); }

// ---- initialisation -------------------------------------------------------------------------

void CTolviDlg::showEvent(QShowEvent* e) {
  // The program shows the dialog once the settings and the machine profile are there.
  if (!initStarted_) OnInitDialog();
  CTolviDialog::showEvent(e);
  // At first as large as its contents ask, within the screen.
  if (!std::exchange(sized_, true)) resize(sizeHint().boundedTo(maximumSize()));
}

void CTolviDlg::OnInitDialog() {
  // showEvent comes each time the window is shown, while the setup may run only once.
  if (initStarted_) return;
  initStarted_ = true;
  CTolviDialog::OnInitDialog();
  // The mark by which RaiseExistingWindow knows this window; OnDestroy takes it off again.
  setProperty(kFindProperty, true);
  App().m_nCurrentTemplateId = kMainTemplate;
  CTolviAppData& data = App().Data();
  const CLanguageStrings& lang = App().Texts().Language();
  // The window menu's About entry, left out when its text is empty.
  auto* menu = new sysmenu::SystemMenu(this);
  menu->AppendEntry(QString::fromStdString(lang.Get(kAboutTextId)), kAboutCommand, [this] {
    if (hooks_.runAbout) hooks_.runAbout();
    pane_->RefreshMessageTexts();
  });
  FillComboFromStringIds(lang, List(kTwoSided), kTwoSidedItems);
  FillComboFromStringIds(lang, List(kCollation), kCollationItems);
  FillComboFromStringIds(lang, List(kZoom), kZoomItems);
  FillComboFromStringIds(lang, List(kInput), kInputItems);
  FillComboFromStringIds(lang, List(kSize), kSizeItems);
  FillComboFromStringIds(lang, List(kOrientation), kOrientationItems);
  // Only an empty stapling list gets this single entry; rows already there are left as they are.
  if (Combo(kStapling)->count() == 0) FillComboFromStringIds(lang, List(kStapling), {10163});
  for (int id : {kTwoSided, kCollation, kStapling, kZoom}) Combo(id)->SelectDefault();
  FillTrays(false, kFillAutoTray);
  SetEnabled(kCollation, false);
  Edit(kQuantity)->setText("1");
  // Kept in step by hand, because setText does not run QuantityChanged.
  m_nQuantity = 1;
  Combo(kInput)->setCurrentIndex(data.Machine().DefaultOriginalInput());
  Combo(kSize)->setCurrentIndex(1);
  Combo(kOrientation)->setCurrentIndex(0);
  Edit(kWidth)->setText("8.5");
  Edit(kHeight)->setText("11");
  CDialogControls controls(this);
  SetControlTexts(controls, lang, kControlTexts);
  EqualPageWidths();
  QFont details("DejaVu Sans");
  details.setPixelSize(18);
  jobText_->setFont(details);

  pane_->InitPane();
  SayId(2, 3, 60, 1, false, 10);
  model_->SetConnectionStatus(kNotConnected, false);
  model_->CreateSocket();
  connectTimer_.start(kConnectPeriodMs);
  pumpTimer_.start(kPumpPeriodMs);

  tab_->setFont(details);
  // Making the pages is no page change.
  tab_->blockSignals(true);
  for (int id : {10152, 10153, 10154}) tab_->addTab(QString::fromStdString(lang.Get(id)));
  tab_->setCurrentIndex(0);
  tab_->blockSignals(false);

  // The move to the Exit button is not announced as such; its help is queued just below instead.
  m_bSuppressFocusSpeech = true;
  W(kExit)->setFocus(Qt::OtherFocusReason);
  // Noted by hand: before the window is active the focus change may not be reported, and later
  // comparisons need to know where the user starts.
  focusedId_ = enteredId_ = kExit;
  m_bSuppressFocusSpeech = false;
  // Turned off just while the opening help is queued. The call gives back the former setting,
  // which is restored after it.
  const bool stoppable = App().Speech().SetSpeechStoppable(false);
  if (QApplication::focusWidget() == W(kExit)) {
    SayControlHelp(false);
  } else {
    // Not shown yet: the help of the control the dialog starts on.
    std::string help;
    App().Texts().GetControlHelp(kExit, help, false);
    Say(help, 4, 40, 3, false, 10);
  }
  App().Speech().SetSpeechStoppable(stoppable);
  UpdateControls();
  m_bInitialised = true;
  SetWindowTextFromLanguage(controls, lang, 10004);
  std::vector<int> fontIds;
  for (int id = 1100; id <= 1112; ++id) fontIds.push_back(id);
  for (int id = 1201; id <= 1213; ++id) fontIds.push_back(id);
  for (int id : {1301, 1302, 1000, 1003, 1004, 1005, 1006, 1013, 1012, 1008, 1014}) fontIds.push_back(id);
  ApplyFontRule(controls, lang, fontIds);
}

void CTolviDlg::OnDestroy() {
  // The timers stop before the socket is dropped, so that no tick comes in between.
  connectTimer_.stop();
  pumpTimer_.stop();
  closeTimer_.stop();
  setProperty(kFindProperty, QVariant());
  if (model_) model_->DropSocket();
  CTolviDialog::OnDestroy();
}

// Searches the top-level windows of this process for the mark set in OnInitDialog and brings the
// window forward. False means that there is none to raise.
bool CTolviDlg::RaiseExistingWindow() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (!w->property(kFindProperty).toBool()) continue;
    if (w->isMinimized()) w->showNormal();
    QWidget* popup = QApplication::activeModalWidget();
    // While a modal dialog belonging to this window is open, the window takes no input, so the
    // dialog is activated in its place. A modal window of other parentage is passed over.
    QWidget* target = popup && popup->parentWidget() && w->isAncestorOf(popup) ? popup : w;
    target->raise();
    target->activateWindow();
    return true;
  }
  return false;
}

// ---- IMainWindow ----------------------------------------------------------------------------

IComboBox& CTolviDlg::List(int controlId) {
  // Made at the first request and kept under the control's id, so that the reference given out
  // stays good and each list has one adapter.
  auto& a = adapters_[controlId];
  if (!a) a = std::make_unique<CComboAdapter>(Combo(controlId));
  return *a;
}

IDialogView* CTolviDlg::CurrentDialog() {
  CTolviDialog* head = App().m_pCurrentDialog;
  // Both the dialog base and IMainWindow lead to IDialogView; the step through IMainWindow settles
  // which of the two is handed out.
  if (!head || head == this) return static_cast<IDialogView*>(static_cast<IMainWindow*>(this));
  return static_cast<IDialogView*>(head);
}

int CTolviDlg::CurrentTemplateId() { return App().m_nCurrentTemplateId; }

void CTolviDlg::CloseSubDialog() {
  CTolviDialog* head = App().m_pCurrentDialog;
  if (head && head != this) head->close();
  if (about_) about_->reject();
}

int CTolviDlg::CurrentTab() { return tab_->currentIndex(); }

void CTolviDlg::SelectTab(int page, bool forced) {
  if (!tab_->isEnabled() && !forced) return;
  // Force gets past a disabled tab bar but not past LeavePage: a page that refuses to be left
  // stays in front.
  if (page != CurrentTab() && !LeavePage()) return;
  // The tab bar's signal is held back and PageChanged called directly. It thus runs exactly once,
  // also when the page asked for is already the current one and no signal would come.
  tab_->blockSignals(true);
  tab_->setCurrentIndex(page);
  tab_->blockSignals(false);
  PageChanged();
}

int CTolviDlg::FocusedControl() {
  QWidget* f = FocusedControlWidget();
  // Focus in another window counts as none, so callers do not mistake a sub-dialog's control for
  // one here.
  return f && isAncestorOf(f) ? GetFocusedCtrlID() : 0;
}

void CTolviDlg::SetFocusTo(int controlId, bool suppressAnnouncement) { MoveFocus(W(controlId), suppressAnnouncement); }

// Moves the focus and sees to it that the arrival is announced once, whether the focus changes
// now, is there already or has to wait for the window to become active. With quiet the speech flag
// is raised for this call only and then put back to its former value, so that nested quiet moves
// stay quiet.
void CTolviDlg::MoveFocus(QWidget* target, bool quiet) {
  if (!target) return;
  // A control that cannot take the focus is not announced.
  if (!target->isEnabled() || !target->isVisibleTo(this)) return;
  if (target == W(kExit)) exitAsks_ = true;  // the keys were not moved there by the user
  const bool old = m_bSuppressFocusSpeech;
  if (quiet) m_bSuppressFocusSpeech = true;
  if (QApplication::focusWidget() == target) {
    // Qt moved the focus here on its own (quietly): announced once, now.
    focusedId_ = ControlId(target);
    if (enteredId_ != focusedId_) FocusEntered(focusedId_);
  } else {
    // Cleared first and tested right after, because setFocus runs the focus handlers before it
    // returns and the control being left may set the flag meanwhile.
    leaveRefused_ = false;
    target->setFocus(Qt::OtherFocusReason);
    if (leaveRefused_) {
      // The control left refused its value and kept the focus: it has spoken.
      m_bSuppressFocusSpeech = old;
      // The focus has not moved, so the target's text must not be selected either.
      return;
    }
    if (QApplication::focusWidget() != target) {
      // Not active (yet): the focus lands there when the window is.
      focusedId_ = ControlId(target);
      FocusEntered(focusedId_);
    }
  }
  SelectEditText(target);
  m_bSuppressFocusSpeech = old;
}

void CTolviDlg::SelectEditText(QWidget* w) {
  // The text selected is the arrival Esc gives back, whichever way the focus came.
  if (auto* e = qobject_cast<QLineEdit*>(w)) {
    // Needed even if the focus did not change, so that the next key typed replaces the old text.
    e->selectAll();
    if (auto* edit = dynamic_cast<CTolviEditBox*>(e)) edit->TakeArrival();
  } else if (auto* c = qobject_cast<QComboBox*>(w); c && c->lineEdit()) {
    c->lineEdit()->selectAll();
    if (auto* list = dynamic_cast<CTolviComboBox*>(c)) list->TakeArrival();
  }
}

bool CTolviDlg::eventFilter(QObject* watched, QEvent* e) {
  if (CTolviDialog::eventFilter(watched, e)) return true;
  // A label's mnemonic takes the focus to its control and selects the control's text, even
  // when the control has the focus already. The label moves the focus here and the text is
  // selected at once: keys typed ahead, already queued, then replace it.
  if (e->type() == QEvent::Shortcut)
    if (auto* label = qobject_cast<QLabel*>(watched); label && label->buddy()) {
      QWidget* buddy = label->buddy();
      // A label shown over a control the state rules keep disabled: said why.
      if (!buddy->isEnabled()) {
        SayUnavailable(ControlId(buddy));
        return true;
      }
      // Called directly, since sending the event would bring it back into this filter. The cast is
      // there because QLabel's own event is protected, while QObject's is public.
      static_cast<QObject*>(label)->event(e);
      SelectEditText(buddy);
      return true;
    }
  return false;
}

void CTolviDlg::ShowSpokenText(const CSpeechElement& element) {
  if (element.displaySeconds <= 0) return;
  std::string text = element.text;
  // Works on a copy: the markup is for the voice, and the text shown is without it.
  CStripXML(text);
  SetJobText(text, element.displaySeconds);
}

void CTolviDlg::SetJobText(const std::string& text, int seconds) {
  jobText_->setText(QString::fromStdString(text));
  // The text shown carries its own end time: 10 seconds set at tick 5000 give 15000. The long
  // constant keeps the product from overflowing an int.
  m_jobDetailsDeadline = Tick() + seconds * 1000LL;
}

void CTolviDlg::ClearSummary() {
  jobText_->clear();
  m_jobDetailsDeadline = 0;
}

int CTolviDlg::OriginalInputSelection() { return Sel(kInput); }

void CTolviDlg::ApplySystemMode(int mode) {
  int state = model_->m_nConnectionState;
  // The copier's mode changes only its own readiness, while it is connected and the chain answers:
  // never a loss, a wait for the copier or a program of this PC told silent (a bridge going on
  // after a stop tells its mode before it finds its router gone).
  if (state != kCopierReady && state != kServiceMode && state != kUsable) return;
  // Modes in neither group leave the state as it is.
  if (In(mode, {0, 1, 3, 10})) {
    state = 5;
  } else if (mode == 2 || mode == 4) {
    // Said for each such report, even when the state was 4 already. The status and the controls
    // are touched only if the state changes: mode 2 in state 5 says string 92, sets 4 and updates
    // them.
    SayId(mode == 2 ? 92 : 93, 9, 40, 3, true, 5);
    state = 4;
  }
  if (state != model_->m_nConnectionState) {
    model_->SetConnectionStatus(state, false);
    UpdateControls();
  }
}

// True only when the dialog was accepted; in each other case userNumber is left untouched.
// CloseTripleA can end the dialog from another handler while exec is running, and that case is
// told apart by tripleAClosed_.
bool CTolviDlg::RunTripleA(std::string& userNumber) {
  TRIPLEA dlg(App().Texts().Language(), this);
  tripleA_ = &dlg;
  tripleAClosed_ = false;
  const int result = dlg.exec();
  tripleA_ = nullptr;
  if (tripleAClosed_) {
    tripleAClosed_ = false;
    // The keys are back here: say where, unless the handler that ended it did.
    QWidget* f = focusWidget();
    if (f && ControlId(f) == kComboEditId) f = f->parentWidget();
    if (!f || !f->isEnabled() || !f->isVisibleTo(this)) f = W(kExit);
    // CloseTripleA set saidFocusId_ to 0, so a match means that the control has been announced
    // since then.
    if (saidFocusId_ != ControlId(f)) {
      // With both ids cleared, MoveFocus takes the control as newly entered and announces it even
      // though it may have the focus already.
      focusedId_ = enteredId_ = 0;
      MoveFocus(f, false);
    }
    return false;
  }
  if (result != QDialog::Accepted) return false;
  userNumber = dlg.UserNumber();
  return true;
}

void CTolviDlg::CloseTripleA() {
  if (!tripleA_) return;
  tripleAClosed_ = true;
  saidFocusId_ = 0;
  tripleA_->reject();
}

void CTolviDlg::OnStatusChange(const CStatusMap& row, bool) {
  // Only a row that concerns a tray can change the list, and the user's choice is kept through the
  // refill.
  if (row.tray > 0) FillTrays(true, kFillAutoTray);
}

void CTolviDlg::CheckOriginalInputForFeeder() {
  CTolviAppData& d = App().Data();
  if (d.m_bFeederFlag && !d.m_bFeederOverride && Sel(kInput) == 1) SayId(76, 3, 60, 1, false, 30);
}

void CTolviDlg::ApplyFeederLimits() {
  CTolviAppData& d = App().Data();
  // Without the feeder flag nothing applies. The override silences just the message below; the
  // zoom rule is run in either case.
  if (!d.m_bFeederFlag) return;
  if (!d.m_bFeederOverride && Sel(kInput) == 1) SayId(76, 3, 60, 1, false, 30);
  TypedZoomRule();
}

// ---- state rules ----------------------------------------------------------------------------

void CTolviDlg::UpdateControls() { RefreshControls(false, false, !model_->m_bDroppedByUs); }

// Sets what is shown and enabled from the connection, the job state and the current page, then
// repairs the focus. Hiding or disabling the focused control makes Qt move the focus by itself, so
// the place before the changes is remembered and compared at the end. focusFirst replaces that
// repair with a move to the page's first usable control.
void CTolviDlg::RefreshControls(bool focusFirst, bool stopSpeech, bool silentExit) {
  QWidget* before = QApplication::focusWidget();
  // Focus in another window is not this method's to move.
  if (before && !isAncestorOf(before)) before = nullptr;
  inRefresh_ = true;
  const bool usable = Usable();
  const int job = model_->m_nJobState;
  struct Row {
    bool tab, start, clear, del, res, details, exit;
    int fallback;
  };
  // The row for a connection that is not usable: Exit alone is offered and takes the focus. In
  // each usable state Exit is hidden instead.
  Row r{false, false, false, false, false, false, true, kExit};
  if (usable) {
    switch (job) {
      case 0: r = {true, true, true, false, false, false, false, CurrentTab() == 0 ? kQuantity : kStartJob}; break;
      case 1: r = {false, true, true, false, false, false, false, kStartJob}; break;
      case 2: r = {true, true, false, true, false, false, false, kStartJob}; break;
      case 3: r = {false, false, false, false, false, true, false, kJobDetails}; break;
      // Takes states 4 and 5 and whatever else may come: the job can be deleted and asked about,
      // but its settings are closed.
      default: r = {false, false, false, true, true, true, false, kJobDetails}; break;
    }
    // A job the bridge observes is not the session's to delete.
    if (model_->m_jobInfo.observed) r.del = false;
  }
  SetEnabled(kTab, r.tab);
  SetShown(kStartJob, r.start);
  SetShown(kClearAll, r.clear);
  SetShown(kDeleteJob, r.del);
  SetShown(kResources, r.res);
  SetShown(kJobDetails, r.details);
  SetShown(kExit, r.exit);
  bool confirm = false;
  for (const CTray& t : App().Data().m_trays) confirm = confirm || (t.flags & kTrayConfirm);
  SetShown(kConfirmTray, usable && confirm);
  pane_->setEnabled(false);
  tab_->update();
  if (usable && model_->UsesMediaSizeRanges()) model_->RequestTraysMediaSizeRange();

  const int page = CurrentTab();
  // Controls of the other pages are hidden, which also disables them, and come back enabled when
  // their page returns. On page 1 only the controls up to kInput are treated here.
  for (int p = 0; p < 3; ++p)
    for (int id : pages_[p].ids)
      if (p != page || p != 1 || id <= kInput) SetShown(id, p == page);  // RefreshPage1 shows the rest
  // Settings can be changed in job states 0 and 2. In state 2 the two-sided and tray lists stay
  // locked all the same.
  const bool settings = usable && (job == 0 || job == 2);
  if (page == 0) {
    for (int id : pages_[0].ids)
      if (!(settings && (id == kStapling || id == kStaplingLabel)))  // the stapling rule sets those
        SetEnabled(id, settings && !(job == 2 && (id == kTwoSided || id == kTray)));
    if (settings) {
      // After the loop, because the rules narrow what it has just enabled.
      StaplingRule(false);
      TwoSidedRule(false);
    }
  } else if (page == 1) {
    RefreshPage1(usable);
  } else {
    // Stricter than the other pages: job state 2 is not enough here.
    SetEnabled(kDividers, usable && job == 0);
    SetEnabled(kCovers, usable && job == 0);
  }
  inRefresh_ = false;

  if (focusFirst) {
    FocusFirstControl(stopSpeech);
    return;
  }
  QWidget* now = QApplication::focusWidget();
  // Nothing to repair when the focus was not in this window or has not moved.
  if (!before || now == before) return;
  const bool stoppable = App().Speech().SetSpeechStoppable(false);
  // If Delete has the focus and the job goes from state 2 to 3, the button is hidden and the focus
  // goes to kJobDetails, that row's fallback. A control that is still usable gets the focus back.
  QWidget* target = before->isEnabled() && before->isVisibleTo(this) ? before : W(r.fallback);
  // Back on the control the user last heard, from one the program gave the keys to unsaid: for
  // the user the keys did not move, and nothing is said of them.
  QWidget* left = ControlId(before) == kComboEditId ? before->parentWidget() : before;
  const bool back = ControlId(target) == saidFocusId_ && ControlId(left) != saidFocusId_;
  MoveFocus(target, (target == W(kExit) && silentExit) || back);
  App().Speech().SetSpeechStoppable(stoppable);
}

void CTolviDlg::RefreshPage1(bool usable) {
  const int job = model_->m_nJobState;
  const bool enabled = usable && (job == 0 || job == 2);
  const bool locked = usable && !enabled;
  // A lost connection puts the original input back to the machine's default, and the size controls
  // below follow from that row.
  if (!usable) Combo(kInput)->setCurrentIndex(App().Data().Machine().DefaultOriginalInput());
  SetEnabled(kInputLabel, enabled);
  SetEnabled(kInput, enabled);
  const int input = Sel(kInput);
  if (input != 1) {
    // Relies on the ids from kSizeLabel to kHeightUnit running without a gap of other controls; a
    // new id placed between them would be hidden too.
    for (int id = kSizeLabel; id <= kHeightUnit; ++id) SetShown(id, false);
    return;
  }
  SetShown(kSizeLabel, true);
  SetShown(kSize, true);
  SetEnabled(kSizeLabel, !locked);
  SetEnabled(kSize, !locked);
  const int size = Sel(kSize);
  // Row 8 shows the custom width and height, the other rows the orientation, so the two groups are
  // not seen together.
  for (int id = kCustomLabel; id <= kHeightUnit; ++id) SetShown(id, size == 8);
  SetShown(kOrientationLabel, size != 8);
  SetShown(kOrientation, size != 8);
  // Size row 3, say, sets the orientation to its first entry and disables it, while row 1 leaves
  // the choice open.
  const bool fixed = size != 8 && In(size, {2, 3, 5, 7});
  if (fixed) Combo(kOrientation)->setCurrentIndex(0);
  // Hidden controls are passed over: SetShown has disabled them, and enabling them here would
  // break the rule that hidden means disabled.
  for (int id = kOrientationLabel; id <= kHeightUnit; ++id)
    if (!W(id)->isHidden()) SetEnabled(id, !locked && !((id == kOrientationLabel || id == kOrientation) && fixed));
}

void CTolviDlg::FocusFirstControl(bool stoppable) {
  // Tried in this order until one can take the focus; with none usable, nothing moves. A tab index
  // of -1 is read as the first page.
  for (int id : {pages_[CurrentTab() < 0 ? 0 : CurrentTab()].firstId, int(kStartJob), int(kJobDetails), int(kHelp)}) {
    QWidget* w = W(id);
    if (!w || !w->isVisibleTo(this) || !w->isEnabled()) continue;
    if (QApplication::focusWidget() == w) return;
    // Category 4 is what this window's controls speak in, so announcements of places the user is
    // no longer at are dropped from the queue.
    App().Speech().DropSpeechOfCategory(4);
    const bool old = App().Speech().SetSpeechStoppable(stoppable);
    MoveFocus(w, false);
    App().Speech().SetSpeechStoppable(old);
    return;
  }
}

// Decides in Covers between the dialog with separate front and back settings and the one with a
// single image and tray. Without a configuration "B" is assumed, which gives the single one.
bool CTolviDlg::HasFrontBackCovers() const {
  const CConfig* config = const_cast<CTolviDlg*>(this)->App().Data().m_pConfig;
  const std::string b = config ? config->m_strBrand : "B";
  return b == "X" || b == "J" || b == "R" || b == "N" || b == "M";
}

void CTolviDlg::changeEvent(QEvent* e) {
  QDialog::changeEvent(e);
  if (e->type() != QEvent::ActivationChange || !isActiveWindow()) return;
  // Coming back to the window counts as user input.
  if (App().m_onUserInput) App().m_onUserInput();
  QWidget* f = QApplication::focusWidget();
  // Keys sent to a disabled or hidden control would go nowhere. Preferences is the way out because
  // RefreshControls neither hides nor disables it.
  if (App().m_nCurrentTemplateId == kMainTemplate && f && isAncestorOf(f) && (!f->isEnabled() || !f->isVisible()))
    MoveFocus(W(kPreferences), false);
}

// ---- buttons --------------------------------------------------------------------------------

void CTolviDlg::ButtonClicked(int id) {
  CTolviAppData& d = App().Data();
  switch (id) {
    case kStartJob:
      StartJob();
      break;
    case kClearAll:
      if (W(kClearAll)->isVisibleTo(this) && W(kClearAll)->isEnabled()) ResetJobSettings();
      break;
    case kJobDetails:
      // In state 5 both answers are given, first the job and then what it lacks; in states 1, 3
      // and 4 only the first.
      if (In(model_->m_nJobState, {1, 3, 4, 5})) SpeakJobInfo();
      if (model_->m_nJobState == 5) SpeakMissing();
      break;
    case kResources:
      if (model_->m_nJobState == 5) {
        SpeakMissing();
      } else {
        model_->m_requiredResources.Dump();
        model_->m_requiredResources.Speak(App().Data(), false, true);
      }
      break;
    case kDeleteJob:
      DeleteJob();
      break;
    case kHelp:
      App().Speech().StopSpeech(0);
      SpeakHelp();
      break;
    case kPreferences:
      if (hooks_.runPreferences) hooks_.runPreferences();
      pane_->RefreshMessageTexts();
      break;
    case kConfirmTray:
      if (hooks_.runConfirmTray) hooks_.runConfirmTray();
      // If the button has gone when the dialog returns, the focus cannot stay on it and goes to
      // the quantity, announced with stopping turned off.
      if (!W(kConfirmTray)->isVisibleTo(this)) {
        const bool stoppable = App().Speech().SetSpeechStoppable(false);
        MoveFocus(W(kQuantity), false);
        App().Speech().SetSpeechStoppable(stoppable);
      }
      pane_->RefreshMessageTexts();
      break;
    case kExit:
      ExitPressed();
      break;
    case kCovers:
      Covers();
      break;
    case kDividers:
      Dividers();
      break;
    default:
      break;
  }
  (void)d;
}

// Sends a request only for a job that is the session's own and past the early states; the other
// cases are answered with a reason. String 44 is said once the request has been handed over and
// does not wait for a reply.
void CTolviDlg::DeleteJob() {
  const int job = model_->m_nJobState;
  if (job == 1 || job == 3) {
    SayId(42, 4, 40, 2, false, 10);
  } else if (job == 0) {
    SayId(43, 4, 40, 2, false, 10);
  } else if (model_->m_jobInfo.observed) {
    SayId(kObservedJobText, 4, 40, 2, false, 10);
  } else if (model_->Socket()) {
    const std::string text = requests::CopyJobDelete(model_->m_jobInfo.jobId);
    Trace("Submitting delete request", text);
    model_->SendRequest(text);
    SayId(44, 4, 40, 2, false, 10);
  } else {
    PostLogMessage(LOG_TYPE_ERROR, "No open socket");
  }
}

void CTolviDlg::Covers() {
  const int oldMode = m_nCoversMode;
  bool ok;
  if (HasFrontBackCovers()) {
    // The dialog works on copies, so that cancelling leaves all settings as they were.
    int mode = m_nCoversMode, fi = m_nFrontImage, ft = m_nFrontTray, bi = m_nBackImage, bt = m_nBackTray;
    ok = hooks_.runCovers2 && hooks_.runCovers2(mode, fi, ft, bi, bt);
    if (ok) m_nCoversMode = mode, m_nFrontImage = fi, m_nFrontTray = ft, m_nBackImage = bi, m_nBackTray = bt;
  } else {
    int mode = m_nCoversMode, image = m_nCoversImage, tray = m_nCoversTray;
    ok = hooks_.runCovers && hooks_.runCovers(mode, image, tray);
    if (ok) m_nCoversMode = mode, m_nCoversImage = image, m_nCoversTray = tray;
  }
  if (!ok) {
    pane_->RefreshMessageTexts();
    return;
  }
  StaplingRule(true);
  TwoSidedRule(true);
  if (m_nCoversMode != oldMode) {
    // The automatic tray is offered only while the covers are off, so a change of mode refills the
    // list. If the chosen tray could not be kept, the user is told which one is selected now.
    const bool kept = FillTrayCombo(App().Data(), List(kTray), App().Data().m_trays, true,
                                    kFillNoInserter | (m_nCoversMode == 0 ? kFillAutoTray : 0));
    if (m_nCoversMode != 0 && !kept)
      Say(App().Texts().FormatString(31, {M(TrayName(SelectedTray(), true))}), 3, 60, 2, false, 10);
  }
  // Covers and dividers exclude each other and the one set last wins; Dividers does the same the
  // other way round.
  if (m_nCoversMode != 0 && m_nDividers != 0) {
    m_nDividers = 0;
    SayId(32, 3, 60, 2, false, 10);
  }
  FocusEntered(kCovers);
  pane_->RefreshMessageTexts();
}

void CTolviDlg::Dividers() {
  int dividers = m_nDividers, tray = m_nDividersTray;
  // A missing hook and a cancelled dialog end alike, with the settings unchanged.
  if (!hooks_.runDividers || !hooks_.runDividers(dividers, tray)) {
    pane_->RefreshMessageTexts();
    return;
  }
  const int old = m_nDividers;
  m_nDividers = dividers;
  m_nDividersTray = tray;
  // The tray may still have changed, but the lists and rules below depend only on the divider
  // setting, so it is enough to describe it.
  if (m_nDividers == old) {
    DescribeDividers(false, false, true, false);
  } else {
    const int before = SelectedTray();
    // Dividers limit the list to transparency trays, and switching them off brings the automatic
    // tray back. The selection is not carried over, so it is compared with the one before and a
    // change is said, by string 29 or 30.
    FillTrays(false, m_nDividers ? kFillTransparencyOnly : kFillAutoTray);
    if (SelectedTray() != before)
      Say(App().Texts().FormatString(m_nDividers ? 29 : 30, {M(TrayName(SelectedTray(), true))}), 3, 60, 2, false,
          10);
    TwoSidedRule(true);
    if (m_nDividers && m_nCoversMode != 0) {
      m_nCoversMode = 0;
      SayId(33, 3, 60, 2, false, 10);
    }
    // Dividers go with a single set: a quantity of 5 becomes 1, in the field and in m_nQuantity,
    // and the user hears of it.
    if (m_nDividers && m_nQuantity > 1) {
      m_nQuantity = 1;
      Edit(kQuantity)->setText("1");
      SayId(68, 3, 60, 2, false, 10);
    }
    FocusEntered(kDividers);
  }
  pane_->RefreshMessageTexts();
}

// ---- closing --------------------------------------------------------------------------------

void CTolviDlg::closeEvent(QCloseEvent* e) {
  // The window goes only after the goodbye: closing has begun and its timer has stopped. An
  // earlier request is refused and starts OnClose instead, which ignores repeats while the goodbye
  // is being said.
  if (result() == 0 && closing_ && !closeTimer_.isActive()) {
    e->accept();
    return;
  }
  e->ignore();
  OnClose();
}

bool CTolviDlg::nativeEvent(const QByteArray& eventType, void* message, qintptr* result) {
  // Qt drops the window system's close request while a modal window blocks this one: it closes
  // the program all the same.
  if (sysmenu::IsCloseRequest(*this, eventType, message)) {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal && modal != this) {
      PostLogMessage(LOG_TYPE_TRACE, "Close requested while a modal window is open");
      // Only for the blocked case. Without a modal window the request reaches closeEvent in Qt's
      // usual way.
      OnClose();
    }
  }
  return CTolviDialog::nativeEvent(eventType, message, result);
}

void CTolviDlg::EndModalWindows() {
  // Asked anew at each turn, since closing one modal window can uncover another. The guarded
  // pointer turns null if the window deletes itself while closing.
  while (QPointer<QWidget> modal = QApplication::activeModalWidget()) {
    if (modal == this) return;
    // Three steps, each stronger than the last: a window may ignore close, done ends a dialog
    // without asking it, and hide is for what is still visible. One left open would keep this loop
    // going.
    modal->close();
    if (!modal || !modal->isVisible()) continue;
    if (auto* dialog = qobject_cast<QDialog*>(modal.data())) dialog->done(QDialog::Rejected);
    if (modal && modal->isVisible()) modal->hide();
  }
}

void CTolviDlg::OnClose() {
  if (closing_) return;
  // Set before the modal windows are ended, so that a close request arriving meanwhile does not
  // start a second farewell.
  closing_ = true;
  EndModalWindows();
  App().Speech().SetSpeechStoppable(true);
  App().Speech().StopSpeech(0);
  SayId(59, 4, 40, 1, false, 10);
  // The goodbye is heard before the window goes, for at most the wait.
  closeDeadline_ = Tick() + kCloseWaitMs;
  // A bridge started but never reached would outlive this program.
  const int port = App().Data().m_pConfig ? App().Data().m_pConfig->m_nTCPIP : kDefaultBridgePort;
  // The port is the configured one, or the default when there is no configuration. The work may go
  // on after this call; the close timer asks the model whether it has finished.
  model_->EndStartedBridge("127.0.0.1", port, [this] { return App().StartedBridgeRuns(); }, kEndBridgeWaitMs);
  // From here the timer decides. The event loop keeps running meanwhile, so the goodbye can be
  // spoken and the bridge can end before done(0) is called.
  closeTimer_.start();
}

}  // namespace ui
