// Start Job: the checks, the copy-job request from the dialog's controls, and the missing
// resources of a held job.
#include <QApplication>

#include "common/Logger.h"
#include "ui/SpeechQueue.h"
#include "ui/Texts.h"
#include "ui/TolviDlg.h"

namespace ui {

// Takes a copy job from the dialog's controls to a sent request. The key path moves the focus to
// the button and then joins StartJob, and both paths ask StartJobReady first. StartJob clears the
// required resources, lets CanStartJob refuse with a spoken message, and only then builds the job,
// sets the job state and sends the text. SpeakMissing works later from the same required resources
// in the model.
bool CTolviDlg::StartJobReady() { return W(kStartJob)->isVisibleTo(this) && W(kStartJob)->isEnabled(); }

void CTolviDlg::StartJobFromKey() {
  if (!StartJobReady()) {
    SayUnavailable(kStartJob);
    return;
  }
  MoveFocus(W(kStartJob), false);
  // A leave rule that refused the value kept the focus on it: the job waits for a good one.
  if (focusedId_ != kStartJob) return;
  StartJob();
}

CTolviComboBox* CTolviDlg::ZoomCombo() { return Combo(kZoom); }

CCopyJob CTolviDlg::BuildCopyJob() {
  CCopyJob j;
  j.quantity = m_nQuantity;
  j.stockTray = SelectedTray();
  j.collated = Sel(kCollation) == 0;
  // A negative selection becomes entry 0 here, as it does for the two-sided and input lists.
  j.stapling = std::max(0, Sel(kStapling));
  j.twoSided = std::max(0, Sel(kTwoSided));
  QComboBox* z = Combo(kZoom);
  // An editable box can keep its current index while other text is typed over it, so the index
  // counts only while the text still equals that item's. Otherwise reduceEnlarge is -1.
  const bool item = z->currentIndex() >= 0 && z->currentText() == z->itemText(z->currentIndex());
  // The percent is filled in either way and held to the range: with the feeder flag set, 350
  // becomes 200 and 10 becomes 25.
  j.reduceEnlarge = item ? z->currentIndex() : -1;
  // A typed value goes out as the whole number the typed-value rule leaves.
  j.typedPercent = std::clamp(TypedPercent(z->currentText()), 25, App().Data().m_bFeederFlag ? 200 : 400);
  j.originalInput = std::max(0, Sel(kInput));
  if (j.originalInput == 1) {
    const int size = Sel(kSize);
    // Entry 8 takes the typed width and height, converted from inches; the other entries get their
    // measurements from the preset.
    if (size == 8) {
      m_strWidth = Edit(kWidth)->text().toStdString();
      m_strHeight = Edit(kHeight)->text().toStdString();
      j.x = InchesToMillimetres(WideToDouble(m_strWidth));
      j.y = InchesToMillimetres(WideToDouble(m_strHeight));
    } else {
      PresetOriginalSize(size, Sel(kOrientation) == 1, j.x, j.y);
    }
  }
  j.coversMode = m_nCoversMode;
  j.separateCovers = HasFrontBackCovers();
  j.coversImage = m_nCoversImage;
  j.coversTray = m_nCoversTray;
  j.frontImage = m_nFrontImage;
  j.frontTray = m_nFrontTray;
  j.backImage = m_nBackImage;
  j.backTray = m_nBackTray;
  j.dividers = m_nDividers;
  j.dividersTray = m_nDividersTray;
  // This reads the job state as it was before StartJob changes it, so the job must be built first.
  j.platen = PlatenValue(App().Data().m_bFeederFlag, j.twoSided, model_->m_nJobState);
  return j;
}

bool CTolviDlg::CanStartJob() {
  CTolviAppData& d = App().Data();
  const int tray = SelectedTray();
  auto refuse = [&](int id) {
    SayId(id, 6, 60, 1, false, 10);
    return false;
  };
  if (m_nDividers != 0 && !IsSameSize(d.m_trays, m_nDividersTray, tray)) return refuse(13);
  // Stays empty when the covers mode is 0, so both loops over it pass without a check.
  std::vector<int> coverTrays;
  if (m_nCoversMode != 0) {
    if (!HasFrontBackCovers())
      coverTrays = {m_nCoversTray};
    else if (m_nCoversMode == 1)
      coverTrays = {m_nFrontTray};
    else if (m_nCoversMode == 2)
      coverTrays = {m_nBackTray};
    else
      coverTrays = {m_nFrontTray, m_nBackTray};
  }
  for (int t : coverTrays)
    if (!IsSameSize(d.m_trays, t, tray)) return refuse(14);
  const int twoSided = Sel(kTwoSided);
  if (Sel(kInput) == 2) {
    if (tray == kAutoTray && (twoSided == 1 || twoSided == 2)) {
      SayId(77, 3, 60, 1, false, 30);
      return false;
    }
    if (d.m_bFeederFlag && tray != kAutoTray && Sel(kZoom) != 1) {
      SayId(82, 3, 60, 1, false, 30);
      return false;
    }
  }
  if (pane_->IsJobBlocked(true)) return false;
  CRequiredResources& req = model_->m_requiredResources;
  if (pane_->IsTrayBlocked(tray, true, req)) return false;
  for (int t : coverTrays)
    if (pane_->IsTrayBlocked(t, true, req)) return false;
  if (m_nDividers != 0 && pane_->IsTrayBlocked(m_nDividersTray, true, req)) return false;
  // The width is looked up only for a definite tray, not for automatic choice; 169 is refused and
  // 170 passes.
  if (PlexTo(twoSided) == 2 && tray > 0 && tray != kAutoTray) {
    int w = 0, h = 0;
    GetTraySize(d.m_trays, tray, w, h);
    if (w < 170) return refuse(102);
  }
  if (!d.Machine().IsOriginalInputAllowed()) return refuse(99);
  return true;
}

void CTolviDlg::StartJob() {
  if (!StartJobReady()) return;
  // Must come before CanStartJob, which hands this same object to the tray checks; a later reset
  // would wipe whatever they put there.
  model_->m_requiredResources.Reset();
  if (!CanStartJob()) return;
  const CCopyJob job = BuildCopyJob();
  const std::string text = CopyJobRequest(job);
  m_nPlaten = job.platen;
  if (job.stapling == 1 || job.stapling == 2) model_->m_requiredResources.staples.required = true;
  if (m_nPlaten != 2) model_->m_jobInfo.Reset(App().Texts());
  if (m_nPlaten == 1) {
    model_->m_nJobState = 1;
    SayId(111, 4, 90, 3, true, 5);
  } else {
    model_->m_nJobState = 3;
    SayId(1, 4, 90, 3, true, 5);
  }
  if (App().Data().m_bStartJobWarning) SayId(81, 4, 90, 3, false, 5);
  UpdateControls();
  PostLogMessage(LOG_TYPE_TRACE, "Submitting Job", text.c_str());
  if (model_->SendRequest(text) < 0) {
    // Nothing reached the bridge: no job is open.
    PostLogMessage(LOG_TYPE_ERROR, "The copy job could not be sent", text.c_str());
    // The state was set before sending so that the controls could follow it, and a negative result
    // has to undo that.
    model_->m_nJobState = 0;
    SayId(98, 6, 80, 1, true, 10);
    model_->JobEnded();
    return;
  }
  // Reached only when the send did not fail.
  model_->m_jobInfo.requested = m_nQuantity;
}

bool CTolviDlg::SpeakMissing(bool stopFirst) {
  CRequiredResources copy;
  if (!pane_->MarkMissingResources(model_->m_requiredResources, copy)) return false;
  copy.Dump();
  copy.Speak(App().Data(), true, true, stopFirst);
  return true;
}

}  // namespace ui
