// The main dialog's keys whose control is not at hand: an Alt chord whose control is on a page not
// shown brings that page and the control; a page key, F10 or an Alt chord that cannot be served
// now says why, never nothing.
#include <QLabel>
#include <QPushButton>

#include <algorithm>

#include "ui/SpeechQueue.h"
#include "ui/Texts.h"
#include "ui/TolviDlg.h"

namespace ui {

namespace {

// The letter a text's "&" marks, lower case; a null character when none ("&&" is a plain "&").
QChar Mnemonic(const QString& text) {
  for (qsizetype i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '&') continue;
    if (text[i + 1] != '&') return text[i + 1].toLower();
    ++i;
  }
  return {};
}

constexpr int kButtons[] = {CTolviDlg::kStartJob,    CTolviDlg::kClearAll,    CTolviDlg::kJobDetails,
                            CTolviDlg::kResources,   CTolviDlg::kDeleteJob,   CTolviDlg::kConfirmTray,
                            CTolviDlg::kPreferences, CTolviDlg::kHelp,        CTolviDlg::kExit};
// Every tray is confirmed: Confirm Tray has nothing to show.
constexpr int kAllTraysConfirmedText = 66;

}  // namespace

int CTolviDlg::PageOf(int id) const {
  for (int p = 0; p < 3; ++p)
    if (std::find(pages_[p].ids.begin(), pages_[p].ids.end(), id) != pages_[p].ids.end()) return p;
  return -1;
}

int CTolviDlg::MnemonicTarget(QChar letter) const {
  const int shown = tab_->currentIndex();
  std::vector<int> order = {shown, -1};  // -1: the buttons beside the pages
  for (int p = 0; p < 3; ++p)
    if (p != shown) order.push_back(p);
  for (int where : order) {
    const std::vector<int> ids = where < 0 ? std::vector<int>(std::begin(kButtons), std::end(kButtons))
                                           : pages_[where].ids;
    for (int id : ids) {
      QWidget* w = W(id);
      if (auto* label = qobject_cast<QLabel*>(w); label && label->buddy()) {
        if (Mnemonic(label->text()) == letter) return ControlId(label->buddy());
      } else if (auto* button = qobject_cast<QPushButton*>(w)) {
        if (Mnemonic(button->text()) == letter) return id;
      }
    }
  }
  return 0;
}

void CTolviDlg::PageKey(int page) {
  if (tab_->isEnabled())
    SelectTab(page, false);
  else
    SayUnavailable(kTab);
}

bool CTolviDlg::AltChordNotTaken(QChar letter) {
  const int target = MnemonicTarget(letter.toLower());
  if (target == 0) return false;
  const int page = PageOf(target);
  bool pageChanged = false;
  if (page >= 0 && page != CurrentTab() && tab_->isEnabled()) {
    // The page first, its first control taking the focus unsaid: the control asked for is said.
    const bool quiet = m_bSuppressFocusSpeech;
    m_bSuppressFocusSpeech = true;
    SelectTab(page, false);
    m_bSuppressFocusSpeech = quiet;
    if (CurrentTab() != page) return true;  // a leave rule kept the page, and said why
    pageChanged = true;
    enteredId_ = 0;
  }
  QWidget* w = W(target);
  if (w->isVisibleTo(this) && w->isEnabled()) {
    MoveFocus(w, false);
    return true;
  }
  // On the page shown now, the focus is said first: the control asked for is not there.
  if (pageChanged && focusedId_ != 0) FocusEntered(focusedId_);
  SayUnavailable(target);
  return true;
}

void CTolviDlg::SayUnavailable(int id) {
  const int job = model_->m_nJobState;
  const int page = PageOf(id);
  int text;
  if (!Usable()) {
    text = kUntilReadyText;
  } else if (id == kDeleteJob) {
    DeleteJob();  // says why there is no job to delete
    return;
  } else if (id == kConfirmTray) {
    SayId(kAllTraysConfirmedText, 6, 60, 1, false, 10);
    return;
  } else if (id == kJobDetails || id == kResources) {
    text = job == 0 ? kDuringJobText : kNotNowText;
  } else if (id == kExit || id == kPreferences || id == kHelp) {
    text = kNotNowText;
  } else if (job == 1 || job >= 3 ||
             (job == 2 && (id == kTwoSided || id == kTray || id == kClearAll || page == 2))) {
    // The pages, the settings, Start Job and Clear All wait for the running job's end.
    text = kUntilJobEndsText;
  } else {
    text = kNotUsedText;
  }
  std::string name;
  App().Texts().GetControlName(id, name);
  std::erase(name, '&');
  Say(App().Texts().FormatString(text, {FormatArg::Markup(name)}), 6, 60, 1, false, 10);
}

}  // namespace ui
