// The main dialog's settings rules and what happens as the focus enters and leaves its controls.
#include <QApplication>
#include <QLineEdit>

#include <cmath>

#include "common/Logger.h"
#include "ui/SpeechQueue.h"
#include "ui/Texts.h"
#include "ui/TolviDlg.h"

namespace ui {

namespace {
// Keeps the copy settings consistent with each other and with the paper in the trays, and turns
// focus changes into checks and speech. OnFocusChanged maps the widget Qt reports to a control id,
// runs FocusLeft for the control left and then FocusEntered for the new one; LeavePage runs the
// same leave rules ahead of a page change. A rule corrects a setting by moving its list to a
// permitted item, and only CustomSizeRule refuses the leave. focusedId_, inFocusChange_ and
// inRefresh_ are shared so that focus moves made by the code itself do not run the rules again.
FormatArg M(const std::string& s) { return FormatArg::Markup(s); }
bool In(int v, std::initializer_list<int> set) { return std::find(set.begin(), set.end(), v) != set.end(); }
// Paper types on which a copy is one-sided only, and those that cannot be stapled.
bool OneSidedPaper(int type) { return In(type, {4, 6, 14, 40}) || (type >= 42 && type <= 48); }
// Types 4, 6 and 40 are on both lists, so leaving the tray list with such a tray chosen can reset
// the two-sided setting and the stapling together.
bool UnstaplablePaper(int type) { return In(type, {3, 4, 6, 37, 39, 40}); }
constexpr int kLangAutomatic = 10155;
}  // namespace

// ---- settings rules -------------------------------------------------------------------------

void CTolviDlg::QuantityChanged(bool left) {
  if (!m_bInitialised) return;
  CTolviEditBox* e = Edit(kQuantity);
  const QString typed = e->text().trimmed();
  // A minus sign begins a number below 1: its digits follow, unless the box is left with it.
  if (typed == "-" && !left) {
    if (FocusedControl() == kQuantity) SayControlValue(kQuantity, true);
    return;
  }
  // toInt gives 0 for text that is not a number or is too large for an int, so such text ends as
  // 1, like a typed 0. An emptied box also becomes 1, but without the spoken reason; 12000 becomes
  // 9999.
  int v = typed.toInt();
  // A number typed below 1 (not an emptied box) is answered with the reason.
  const bool belowOne = v < 1 && !typed.isEmpty();
  if (v < 1 || v > 9999) {
    v = v < 1 ? 1 : 9999;
    e->setText(QString::number(v));
    // The corrected number is left selected, so that the next digit typed replaces it instead of
    // being added to it.
    e->selectAll();
  }
  m_nQuantity = v;
  // Dividers allow one copy only. This comes after the range check, so 12000 typed with dividers
  // on goes to 9999 and then to 1.
  if (m_nDividers != 0 && m_nQuantity > 1) {
    m_nQuantity = 1;
    e->setText("1");
    SayId(68, 3, 60, 2, true, 10);
  }
  // The spin control only mirrors the box here; with its signals blocked, setting it does not
  // report a change of its own.
  spin_->blockSignals(true);
  spin_->setValue(m_nQuantity);
  spin_->blockSignals(false);
  if (belowOne)
    SayId(kQuantityBelowOneText, 6, 80, 1, false, 10);
  else if (FocusedControl() == kQuantity)
    SayControlValue(kQuantity, true);
}

// Runs on leaving the two-sided list or the tray list, as either choice can make the pair
// impossible. A tray number out of range, such as -1 for no tray, leaves the setting alone.
void CTolviDlg::TwoSidedRule(bool announce) {
  const int tray = SelectedTray();
  if (tray < 0 || tray >= kTrayCount) return;
  const int type = App().Data().m_trays[tray].paperType;
  if (!OneSidedPaper(type)) return;
  const int item = Sel(kTwoSided);
  int to = item, textId = 0;
  // Items 1 and 2 fall back to 0, items 4 and 5 to 3; each group has its own text. With item 5
  // chosen and paper type 14, the list goes to 3 and text 21 names the paper. Items 0 and 3
  // already fit and end the rule silently.
  if (item == 1 || item == 2) to = 0, textId = 20;
  if (item == 4 || item == 5) to = 3, textId = 21;
  if (to == item) return;
  Combo(kTwoSided)->setCurrentIndex(to);
  if (!announce) return;
  std::string name;
  GetPaperTypeName(App().Data(), type, name, true, true);
  Say(App().Texts().FormatString(textId, {M(name)}), 3, 60, 2, false, 10);
}

// One tray that cannot be stapled forbids stapling for the whole job, so the trays feeding the
// covers count as well as the one for the copies. The first such tray found supplies the paper
// name spoken.
void CTolviDlg::StaplingRule(bool announce) {
  CTolviAppData& d = App().Data();
  std::vector<int> trays = {SelectedTray()};
  if (m_nCoversMode != 0) {
    if (HasFrontBackCovers()) {
      trays.push_back(m_nFrontTray);
      trays.push_back(m_nBackTray);
    } else {
      trays.push_back(m_nCoversTray);
    }
  }
  int forbiddingType = -1;
  // A cover tray not chosen yet is -1 and is skipped here before it can index m_trays.
  for (int t : trays)
    if (t >= 0 && t < kTrayCount && UnstaplablePaper(d.m_trays[t].paperType)) {
      forbiddingType = d.m_trays[t].paperType;
      break;
    }
  const bool allowed = forbiddingType == -1;
  if (!allowed && Sel(kStapling) > 0) {
    Combo(kStapling)->setCurrentIndex(0);
    if (announce) {
      std::string name;
      GetPaperTypeName(d, forbiddingType, name, true, true);
      Say(App().Texts().FormatString(90, {M(name)}), 3, 60, 2, false, 10);
    }
  }
  // Item 2 also needs paper of a minimum height from the machine; below it the list drops to item
  // 1. The text names 11 when the minimum is above 216 and 8.5 otherwise.
  if (allowed && Sel(kStapling) == 2 && Sel(kTray) > 0) {
    const int tray = SelectedTray();
    const int minimum = d.Machine().GetMinDualStapleWidth();
    if (tray >= 0 && tray < kTrayCount && d.m_trays[tray].height < minimum) {
      Combo(kStapling)->setCurrentIndex(1);
      Say(App().Texts().FormatString(70, {M(minimum > 216 ? "11" : "8.5")}), 3, 60, 2, false, 10);
    }
  }
  // The old enabled state and the focus are read before the calls below, because Qt moves the
  // focus away from a control that is disabled while it has it.
  const bool wasDisabled = !W(kStapling)->isEnabled();
  const int focused = FocusedControl();
  SetEnabled(kStaplingLabel, allowed);
  SetEnabled(kStapling, allowed);
  const bool stoppable = App().Speech().SetSpeechStoppable(false);
  if (!allowed && focused == kStapling) MoveFocus(W(kCollation), false);
  // The focus returns to stapling only when stapling has just become available again. Without
  // wasDisabled, each run of the rule with the focus on collation would pull it away.
  if (allowed && wasDisabled && focused == kCollation) MoveFocus(W(kStapling), false);
  App().Speech().SetSpeechStoppable(stoppable);
}

void CTolviDlg::TypedZoomRule() {
  QComboBox* z = Combo(kZoom);
  const QString text = z->currentText();
  if (text.toStdString() == App().Texts().LoadLanguageString(kLangAutomatic)) return;
  // The limits are tried in order: 24 or less goes to item 2, above 200 with the feeder flag to
  // item 7, and above 400 otherwise to 400%. So 500 gives item 7 with the feeder flag set and 400%
  // without it.
  const int v = TypedPercent(text);
  if (v <= 24) {
    SayId(6, 6, 80, 1, false, 10);
    z->setCurrentIndex(2);
  } else if (v > 200 && App().Data().m_bFeederFlag) {
    SayId(78, 6, 80, 1, false, 10);
    z->setCurrentIndex(7);
  } else if (v > 400) {
    SayId(80, 6, 80, 1, false, 10);
    z->setEditText("400%");
  }
}

int CTolviDlg::TypedPercent(const QString& text) {
  const double v = WideToDouble(text.toStdString());
  // The clamp comes before the cast because converting a double outside the range of int is
  // undefined. The fraction is cut off, so 24.9 counts as 24 and is refused by TypedZoomRule,
  // while 400.9 passes as 400.
  return std::isfinite(v) ? static_cast<int>(std::clamp(v, 0.0, 100000.0)) : 0;
}

// Returns false to refuse the leave. The limits themselves are accepted: 1 to 17 for the width, 1
// to 11.7 for the height.
bool CTolviDlg::CustomSizeRule(int id) {
  const double v = WideToDouble(Edit(id)->text().toStdString());
  const bool bad = id == kWidth ? (v < 1 || v > 17) : (v < 1 || v > 11.7);
  if (!bad) return true;
  SayId(id == kWidth ? 10 : 11, 6, 80, 1, false, 10);
  const bool stoppable = App().Speech().SetSpeechStoppable(false);
  Edit(id)->TakeKeysBack();
  // With focusedId_ back on this box, OnFocusChanged sees that the new control did not keep the
  // focus and does not announce it.
  focusedId_ = id;
  App().Speech().SetSpeechStoppable(stoppable);
  return false;
}

bool CTolviDlg::PagesEnabled() { return tab_->isEnabled(); }

void CTolviDlg::PageChanged() {
  App().Speech().StopSpeech(5);
  const int page = CurrentTab();
  SayId(2500 + page, 5, 40, 2, true, 0);
  // Hiding the focused control moves the focus on to the next one, which may hide next: quietly.
  inRefresh_ = true;
  for (int p = 0; p < 3; ++p)
    for (int id : pages_[p].ids) SetShown(id, p == page);
  inRefresh_ = false;
  // The focus goes to the page's first control before the refresh, so that the refresh finds it
  // there and does not announce another.
  QWidget* f = QApplication::focusWidget();
  // A user who is on the tab itself stays there; only a focus inside the dialog but off the tab is
  // taken to the page's first control.
  if (f && isAncestorOf(f) && f != tab_) {
    QWidget* first = W(pages_[page].firstId);
    if (first && first->isEnabled() && first->isVisibleTo(this)) MoveFocus(first, false);
  }
  UpdateControls();
}

void CTolviDlg::ResetJobSettings() {
  FillTrays(true, kFillAutoTray);
  Edit(kQuantity)->setText("1");
  m_nQuantity = 1;
  for (int id : {kTwoSided, kCollation, kStapling, kZoom}) Combo(id)->SelectDefault();
  FillTrays(false, kFillAutoTray);
  Combo(kInput)->setCurrentIndex(App().Data().Machine().DefaultOriginalInput());
  Combo(kSize)->setCurrentIndex(1);
  Combo(kOrientation)->setCurrentIndex(0);
  m_strWidth = "8.5";
  m_strHeight = "11";
  Edit(kWidth)->setText("8.5");
  Edit(kHeight)->setText("11");
  m_nCoversMode = 0;
  m_nCoversImage = m_nFrontImage = m_nBackImage = m_nDividers = 0;
  // -1 means no tray chosen, which StaplingRule skips. These fields are cleared before
  // UpdateControls, so the refresh works from the new job's values.
  m_nCoversTray = m_nFrontTray = m_nBackTray = m_nDividersTray = -1;
  // With the return to the first page ahead, a control the refresh hides is left quietly: the page
  // change says where the focus lands (a name said first would be cut by the page's).
  const bool toFirstPage = CurrentTab() != 0 && tab_->isEnabled();
  const bool quiet = m_bSuppressFocusSpeech;
  m_bSuppressFocusSpeech = quiet || toFirstPage;
  UpdateControls();
  m_bSuppressFocusSpeech = quiet;
  SayId(34, 3, 60, 2, false, 10);
  if (toFirstPage) SelectTab(0, false);
  FocusFirstControl(false);
}

// ---- focus ----------------------------------------------------------------------------------

void CTolviDlg::OnFocusChanged(QWidget*, QWidget* now) {
  // A focus that goes nowhere or to another window leaves focusedId_ as it is, so coming back to
  // the same control runs no leave rule and is not announced here.
  if (!now || !isAncestorOf(now)) return;
  QWidget* w = now;
  while (w && w != this && (ControlId(w) == 0 || ControlId(w) == kComboEditId)) w = w->parentWidget();
  const int id = w && w != this ? ControlId(w) : 0;
  if (id == focusedId_) return;
  const int old = focusedId_;
  focusedId_ = id;
  // Cleared until FocusEntered runs, so a focus that was recorded but not handled can be told from
  // one that was entered.
  enteredId_ = 0;
  if (old == kExit) exitAsks_ = false;
  // During a refresh, or while a leave rule moves the focus, the new position is recorded but
  // neither checked nor spoken.
  if (inRefresh_ || inFocusChange_) return;
  inFocusChange_ = true;
  if (old && !FocusLeft(old)) leaveRefused_ = true;
  inFocusChange_ = false;
  // A leave rule that took the focus elsewhere has spoken for itself.
  if (focusedId_ != id) return;
  FocusEntered(id);
}

// Returns false when the focused control may not be left, and true when there is nothing to check:
// the dialog is not usable, no control has the focus, or the control is not on the current page.
bool CTolviDlg::LeavePage() {
  const int page = CurrentTab();
  const int id = focusedId_;
  if (!Usable() || page < 0 || page > 2 || id == 0) return true;
  const std::vector<int>& ids = pages_[page].ids;
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) return true;
  // The page change hides the control quietly; its leave rules run here, once.
  inFocusChange_ = true;
  const bool left = FocusLeft(id);
  inFocusChange_ = false;
  return left;
}

bool CTolviDlg::FocusLeft(int id) {
  CTolviAppData& d = App().Data();
  switch (id) {
    case kQuantity:
      if (Edit(kQuantity)->text().trimmed() == "-") QuantityChanged(true);
      break;
    case kInput:
      CheckOriginalInputForFeeder();
      break;
    case kTwoSided:
      TwoSidedRule(true);
      break;
    case kTray:
      TwoSidedRule(true);
      StaplingRule(true);
      // Tray item 0 and zoom item 1 exclude each other, and the setting left last wins: here the
      // zoom gives way, while leaving the zoom list replaces the tray.
      if (Sel(kTray) == 0 && Sel(kZoom) == 1) {
        Combo(kZoom)->setCurrentIndex(0);
        SayId(8, 6, 60, 1, false, 10);
      }
      break;
    case kStapling:
      StaplingRule(true);
      // Except on models 0 and 8, stapling goes only with collation item 0. Leaving stapling
      // corrects collation, and leaving collation drops the stapling. StaplingRule runs first, so
      // stapling it has just reset does not change collation.
      if (!In(d.Machine().GetModelIndex(), {0, 8}) && Sel(kStapling) > 0 && Sel(kCollation) != 0) {
        Combo(kCollation)->setCurrentIndex(0);
        SayId(7, 3, 60, 2, false, 10);
      }
      break;
    case kCollation:
      if (!In(d.Machine().GetModelIndex(), {0, 8}) && Sel(kStapling) > 0 && Sel(kCollation) != 0) {
        Combo(kStapling)->setCurrentIndex(0);
        SayId(91, 3, 60, 2, false, 10);
      }
      break;
    case kZoom: {
      QComboBox* z = Combo(kZoom);
      // An editable list can keep its index while other text is typed, so the text must match the
      // item too; otherwise it is checked as a typed percentage.
      const bool item = z->currentIndex() >= 0 && z->currentText() == z->itemText(z->currentIndex());
      if (!item) {
        TypedZoomRule();
      } else if (Sel(kTray) == 0 && z->currentIndex() == 1) {
        int best = -1;
        for (int i = 0; i < Combo(kTray)->count(); ++i) {
          const int t = Combo(kTray)->itemData(i).toInt();
          if (t < 0 || t >= kTrayCount || !d.m_trays[t].Present()) continue;
          // The lowest priority number among the trays present wins, and a tie keeps the earlier
          // one: priorities 3, 1, 1 choose the second. With no tray present, best stays -1 and
          // nothing changes.
          if (best == -1 || d.m_trays[t].priority < d.m_trays[Combo(kTray)->itemData(best).toInt()].priority) best = i;
        }
        if (best >= 0) {
          Combo(kTray)->setCurrentIndex(best);
          Say(App().Texts().FormatString(9, {M(TrayName(SelectedTray(), true))}), 6, 60, 1, false, 10);
        }
      }
      break;
    }
    case kWidth:
    case kHeight:
      return CustomSizeRule(id);
    case kDividers:
    case kCovers:
      // Removes the description that DescribeCovers or DescribeDividers put in the pane under the
      // same number 7 on entry.
      pane_->ClearMessage(7);
      break;
    default:
      break;
  }
  return true;
}

void CTolviDlg::SayButtonFocus(int id, bool verbose) {
  App().Speech().StopSpeech(0);
  SayControlName(id, true, false);
  if (verbose) SayHelpOf(id, false);
}

void CTolviDlg::FocusEntered(int id) {
  // Set even when speech is suppressed, whereas saidFocusId_ changes only past the check below;
  // the two differ after a quiet move.
  enteredId_ = id;
  if (m_bSuppressFocusSpeech || id == 0) return;
  saidFocusId_ = id;
  COptions& o = App().Options();
  switch (id) {
    case kStartJob:
    case kClearAll:
    case kJobDetails:
    case kResources:
    case kDeleteJob:
    case kHelp:
    case kPreferences:
      SayButtonFocus(id, o.m_bVerboseHelp);
      break;
    case kExit:
      SayButtonFocus(id, true);
      break;
    case kConfirmTray: {
      bool confirm = false;
      for (const CTray& t : App().Data().m_trays) confirm = confirm || (t.flags & kTrayConfirm);
      // The button is announced only while at least one tray carries the confirm flag.
      if (confirm) SayButtonFocus(id, o.m_bVerboseHelp);
      break;
    }
    case kCovers:
    case kDividers:
      SayButtonFocus(id, o.m_bVerboseHelp);
      if (id == kCovers)
        DescribeCovers(true, true, true, false);
      else
        DescribeDividers(true, true, true, false);
      break;
    case kQuantity:
    case kWidth:
    case kHeight:
      if (!W(id)->isEnabled()) break;
      GoToControl(id, true, true, false, false);
      if (o.m_bVerboseHelp) SayHelpOf(id, false);
      break;
    case kTwoSided:
    case kStapling:
    case kCollation:
    case kZoom:
    case kInput:
    case kSize:
    case kOrientation:
    case kTray: {
      if (!W(id)->isEnabled()) break;
      GoToControl(id, true, true, false, false);
      bool info = o.m_bValueInfo;
      if (id == kTray) {
        const int t = SelectedTray();
        const int flags = t >= 0 && t < kTrayCount ? App().Data().m_trays[t].flags : 0;
        // Any of these flags on the tray turns off the extra value information; ListChanged
        // applies the same test and must stay in step.
        info = info && (flags & (kTrayConfirm | kTrayText2116 | kTrayBlocked | kTrayText2117)) == 0;
      }
      if (info) SayValueInfo(id, true);
      if (o.m_bVerboseHelp) SayHelpOf(id, info);
      break;
    }
    default:
      break;
  }
}

void CTolviDlg::ListChanged(int id) {
  // The refresh comes before the focus check, so a change made by the program updates the page
  // too, but only the focused list speaks.
  if (id == kInput || id == kSize) RefreshPage1(Usable());
  if (FocusedControl() != id) return;
  SayControlValue(id, true);
  bool info = App().Options().m_bValueInfo;
  if (id == kTray) {
    const int t = SelectedTray();
    const int flags = t >= 0 && t < kTrayCount ? App().Data().m_trays[t].flags : 0;
    info = info && (flags & (kTrayConfirm | kTrayText2116 | kTrayBlocked | kTrayText2117)) == 0;
  }
  if (info) SayValueInfo(id, true);
}

}  // namespace ui
