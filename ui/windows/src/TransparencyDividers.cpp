/*
 * Lets the user choose transparency dividers and the tray they come from, with each choice spoken.
 * The constructor fills both lists and selects the caller's values, and UpdateControls hides the
 * tray list while no dividers are chosen. OnOk copies the selections into the members, and
 * RunTransparencyDividersDialog hands them back to its caller.
 */
#include "ui/TransparencyDividers.h"

#include <algorithm>

#include "common/Logger.h"
#include "ui/About.h"
#include "ui/App.h"
#include "ui/Controls.h"
#include "ui/Machine.h"
#include "ui/SpeechQueue.h"
#include "ui/TolviApp.h"
#include "ui/Trays.h"

namespace ui {

CTransparencyDividersDlg::CTransparencyDividersDlg(CTolviApp& app, QWidget* parent, int dividers, int tray)
    : COptionDialogBase(app, kTemplate, parent), m_nDividers(dividers), m_nTray(tray) {
  dividers_ = AddList(1601, "&Dividers:", kDividersList);
  trays_ = AddTrayList(1603, "Dividers &Tray:", kTrayList);
  AddButton(kOk, "OK", [this] { OnOk(); });
  AddButton(kCancel, "&Cancel", [this] { OnCancel(); });
  AddButton(kDefault, "De&fault", [this] { OnDefault(); });
  // The activated signal comes only from a choice by the user, so code that sets the index itself
  // must call UpdateControls afterwards.
  connect(dividers_, &QComboBox::activated, this, [this] {
    SpeakListChange(dividers_, false);
    UpdateControls();
  });
  connect(trays_, &QComboBox::activated, this, [this] { SpeakListChange(trays_, true); });

  OnInitDialog();
  const CLanguageStrings& lang = App().Texts().Language();
  // The list position is the stored value, with 0 for no dividers, so the order of these ids
  // matters. The imaged entry comes last and its absence leaves the other values unchanged.
  FillComboFromStringIds(lang, *dividers_, {10205, 10206});
  if (Data().Machine().SupportsImagedDividers()) FillComboFromStringIds(lang, *dividers_, {10125});
  SayOpeningText(41);
  FillTrayCombo(Data(), *trays_, Data().GetTrayTable(), false, kFillMainOnly);
  // With two entries, a stored choice of 2 fails 2 < 2 and falls back to 0.
  if (m_nDividers >= 0 && m_nDividers < dividers_->count()) {
    dividers_->setCurrentIndex(m_nDividers);
  } else {
    // A choice this family does not offer becomes no dividers rather than no selection.
    PostLogMessage(LOG_TYPE_TRACE, "Dividers choice " + std::to_string(m_nDividers) + " not offered, none chosen");
    dividers_->setCurrentIndex(0);
  }
  // A tray of -1 means none was chosen yet, and the preferred tray of the table is taken.
  SelectItemByData(*trays_, m_nTray == -1 ? GetPreferredTray(Data().GetTrayTable()) : m_nTray);
  PlaceOverTabControl();
  MakeDefaultButton(kOk);
  UpdateControls();
  ApplyLanguage(10058, {{1601, 10059}, {1603, 10060}, {kOk, 10061}, {kCancel, 10062}, {kDefault, 10063}},
                {1601, 1602, 1603, 1604, 1605, 1606, 1607});
}

void CTransparencyDividersDlg::UpdateControls() { ShowControl(*this, kTrayList, dividers_->currentIndex() != 0); }

void CTransparencyDividersDlg::OnOk() {
  Speech().SayString(63, 3, 60, 2, false, 0);
  // An empty selection has index -1 and is stored as 0. The tray is read even while its list is
  // hidden.
  m_nDividers = std::max(dividers_->currentIndex(), 0);
  m_nTray = GetSelectedItemData(*trays_);
  done(Accepted);
}

void CTransparencyDividersDlg::OnCancel() { EndWith(63, Rejected); }

void CTransparencyDividersDlg::OnDefault() {
  dividers_->setCurrentIndex(0);
  FillTrayCombo(Data(), *trays_, Data().GetTrayTable(), false, kFillMainOnly);
  SayDefaultText(56);
  UpdateControls();
}

void CTransparencyDividersDlg::OnStatusChange(const CStatusMap& row, bool) {
  // Only a status row that names a tray refills the list.
  if (row.tray > 0) FillTrayCombo(Data(), *trays_, Data().GetTrayTable(), true, kFillAutoTray);
}

void CTransparencyDividersDlg::SayControlValue(int controlId, bool stopSpeechFirst) {
  if (ResolveId(controlId) == kTrayList) return SayTrayValue(kTrayList, stopSpeechFirst);
  CTolviDialog::SayControlValue(controlId, stopSpeechFirst);
}

bool CTransparencyDividersDlg::SayValueInfo(int controlId, bool onlyWhenFound) {
  if (ResolveId(controlId) == kTrayList) return SayTrayValueInfo(kTrayList);
  return CTolviDialog::SayValueInfo(controlId, onlyWhenFound);
}

void CTransparencyDividersDlg::SpeakHelp() { Speech().SpeakIniSection("CTransparencyDividersHelp", true); }

void CTransparencyDividersDlg::SpeakShortcuts() {
  SpeakShortcutsOf("TransparencyDividersShortcuts", {kDividersList, kTrayList, kOk, kCancel, kDefault});
}

void CTransparencyDividersDlg::SpeakAllControls() { SpeakControls({kDividersList, kTrayList}); }

// Both references are input and output: they give the opening selection and are overwritten only
// on OK, so after a cancel the caller's values stand.
bool RunTransparencyDividersDialog(CTolviApp& app, QWidget* parent, int& dividers, int& tray) {
  CTransparencyDividersDlg dlg(app, parent, dividers, tray);
  if (dlg.exec() != QDialog::Accepted) return false;
  dividers = dlg.m_nDividers;
  tray = dlg.m_nTray;
  return true;
}

}  // namespace ui
