/*
 * Lets the user choose the covers, what is imaged on them and which tray feeds them, with one
 * images and tray pair or with two, front and back. The shared base holds the choices as m_nCovers
 * and m_pairs; a derived constructor adds its lists first and then calls Init, which looks them up
 * by id. Until OK is accepted, edits live only in the controls. OnOk checks the paper and copies
 * the controls into the members, and the Run functions then copy the members to the caller's
 * references, which stay as they were when the dialog is not accepted.
 */
#include "ui/Covers.h"

#include "ui/About.h"
#include "ui/App.h"
#include "ui/Controls.h"
#include "ui/Machine.h"
#include "ui/SpeechQueue.h"
#include "ui/TolviApp.h"
#include "ui/Trays.h"

namespace ui {

namespace {

// Paper that cannot be imaged on, and paper that cannot serve as covers.
bool CannotBeImaged(int type) { return type == 4 || type == 6 || type == 14 || type == 40 || (type >= 42 && type <= 48); }
// The two tests are independent: type 6 fails both, type 3 fails only this one and type 4 only the
// one above. CheckImagedCovers uses the first and OnOk the second, so passing one says nothing
// about the other.
bool CannotBeCovers(int type) { return type == 3 || type == 6; }

}  // namespace

CCoversDialogBase::CCoversDialogBase(CTolviApp& app, int templateId, QWidget* parent, int covers,
                                     std::vector<Pair> pairs)
    : COptionDialogBase(app, templateId, parent), m_nCovers(covers), m_pairs(std::move(pairs)) {}

// The cast gives null when the control is of another type, and callers use the result unchecked.
// kCoversList and every imagesId must therefore be added as lists before Init runs.
CTolviComboBox* CCoversDialogBase::List(int id) { return dynamic_cast<CTolviComboBox*>(Control(id)); }
CTrayComboBox* CCoversDialogBase::TrayList(int id) { return dynamic_cast<CTrayComboBox*>(Control(id)); }

// This is the row on screen, which can differ from m_nCovers until OnOk stores it. Checks made
// while the dialog is open have to use this one.
int CCoversDialogBase::CoversIndex() { return List(kCoversList)->currentIndex(); }

// Called from the derived constructors and not from the base constructor, because the lists it
// connects and fills do not exist until the derived constructor has added them.
void CCoversDialogBase::Init(const std::vector<int>& imagesTexts, int captionId, const std::vector<ControlText>& texts,
                             const std::vector<int>& fontIds) {
  AddButton(kOk, "OK", [this] { OnOk(); });
  AddButton(kCancel, "&Cancel", [this] { OnCancel(); });
  AddButton(kDefault, "De&fault", [this] { OnDefault(); });
  CTolviComboBox* covers = List(kCoversList);
  // Qt emits activated only for a choice by the user, not for setCurrentIndex. Init, OnDefault and
  // CheckImagedCovers can therefore set rows without the change being spoken, but must call
  // UpdateControls themselves where the covers row matters.
  connect(covers, &QComboBox::activated, this, [this, covers] {
    SpeakListChange(covers, false);
    UpdateControls();
  });
  for (const Pair& p : m_pairs) {
    CTolviComboBox* images = List(p.imagesId);
    CTrayComboBox* tray = TrayList(p.trayId);
    connect(images, &QComboBox::activated, this, [this, images] { SpeakListChange(images, false); });
    connect(tray, &QComboBox::activated, this, [this, tray] { SpeakListChange(tray, true); });
  }

  OnInitDialog();
  const CLanguageStrings& lang = App().Texts().Language();
  FillComboFromStringIds(lang, *covers, {10197, 10198, 10199, 10200});
  for (const Pair& p : m_pairs) FillComboFromStringIds(lang, *List(p.imagesId), imagesTexts);
  // The stored choice is the row itself, so the list has to be filled first: an empty combo box
  // cannot hold a row.
  covers->setCurrentIndex(m_nCovers);
  for (const Pair& p : m_pairs) {
    CTrayComboBox* tray = TrayList(p.trayId);
    FillTrayCombo(Data(), *tray, Data().GetTrayTable(), false, 0);
    List(p.imagesId)->setCurrentIndex(p.images);
    // A stored tray of -1 selects the preferred tray of the current table. Other values are
    // matched against the item data, not used as a row number.
    SelectItemByData(*tray, p.tray == -1 ? GetPreferredTray(Data().GetTrayTable()) : p.tray);
  }
  SayOpeningText(40);
  PlaceOverTabControl();
  UpdateControls();
  MakeDefaultButton(kOk);
  ApplyLanguage(captionId, texts, fontIds);
}

// A pair is shown or hidden as a whole by PairUsed. Its selections are not reset here, so OnOk
// still reads them while the pair is hidden.
void CCoversDialogBase::UpdateControls() {
  const int covers = CoversIndex();
  for (size_t i = 0; i < m_pairs.size(); ++i) {
    ShowControl(*this, m_pairs[i].imagesId, PairUsed(i, covers));
    ShowControl(*this, m_pairs[i].trayId, PairUsed(i, covers));
  }
}

// Checking waits until focus leaves one of a pair's lists, so stepping past an unsuitable value
// inside the list does not trigger a correction. All pairs are checked, whichever list was left.
void CCoversDialogBase::OnControlKillFocus(QWidget* w) {
  const int id = ControlId(w);
  for (const Pair& p : m_pairs)
    if (id == p.imagesId || id == p.trayId) {
      CheckImagedCovers();
      return;
    }
}

void CCoversDialogBase::CheckImagedCovers() {
  if (CoversIndex() == 0) return;
  for (const Pair& p : m_pairs) {
    CTolviComboBox* images = List(p.imagesId);
    if (images->currentIndex() != 2 && images->currentIndex() != 3) continue;
    int tray = GetSelectedItemData(*TrayList(p.trayId));
    // A value outside 0 to kTrayCount - 1 is no index into m_trays, so the pair is skipped before
    // the array is read.
    if (tray < 0 || tray >= kTrayCount) continue;
    int type = Data().m_trays[tray].paperType;
    if (!CannotBeImaged(type)) continue;
    // Example: images row 2 with paper type 43 in the tray fails CannotBeImaged, so the row drops
    // to 1 and string 28 is spoken with the paper's name in both places.
    images->setCurrentIndex(1);
    std::string name;
    GetPaperTypeName(Data(), type, name, true, true);
    Speech().SayText(App().Texts().FormatString(28, {FormatArg::Markup(name), FormatArg::Markup(name)}), 3, 60, 1, false, 10);
  }
}

// Validates first and stores afterwards: the first used pair with unfit paper speaks string 94 and
// returns before EndWith, with m_nCovers and m_pairs untouched.
void CCoversDialogBase::OnOk() {
  // Only the trays the covers choice uses must hold paper that can serve as covers.
  const int covers = CoversIndex();
  for (size_t i = 0; i < m_pairs.size(); ++i) {
    if (!PairUsed(i, covers)) continue;
    int tray = GetSelectedItemData(*TrayList(m_pairs[i].trayId));
    if (tray < 0 || tray >= kTrayCount) continue;
    int type = Data().m_trays[tray].paperType;
    if (!CannotBeCovers(type)) continue;
    std::string name;
    GetPaperTypeName(Data(), type, name, true, true);
    Speech().SayText(App().Texts().FormatString(94, {FormatArg::Markup(name)}), 3, 60, 1, false, 10);
    return;
  }
  m_nCovers = covers;
  // Unused pairs are stored too, with whatever their hidden lists hold, so the covers value
  // decides whether a pair counts.
  for (Pair& p : m_pairs) {
    p.images = List(p.imagesId)->currentIndex();
    p.tray = GetSelectedItemData(*TrayList(p.trayId));
  }
  EndWith(62, Accepted);
}

void CCoversDialogBase::OnCancel() { EndWith(62, Rejected); }

// Changes only the controls. The members keep their earlier values until OnOk, so choosing the
// defaults and then cancelling leaves the caller's settings alone.
void CCoversDialogBase::OnDefault() {
  List(kCoversList)->setCurrentIndex(0);
  for (const Pair& p : m_pairs) {
    List(p.imagesId)->setCurrentIndex(0);
    FillTrayCombo(Data(), *TrayList(p.trayId), Data().GetTrayTable(), false, 0);
  }
  SayDefaultText(55);
  UpdateControls();
}

void CCoversDialogBase::OnStatusChange(const CStatusMap& row, bool) {
  if (row.tray <= 0) return;
  // The lists are all built from the same tray table, so a change to one tray refills each of
  // them, whichever tray is selected there.
  for (const Pair& p : m_pairs) FillTrayCombo(Data(), *TrayList(p.trayId), Data().GetTrayTable(), true, kFillAutoTray);
}

void CCoversDialogBase::SayControlValue(int controlId, bool stopSpeechFirst) {
  const int id = ResolveId(controlId);
  for (const Pair& p : m_pairs)
    if (id == p.trayId) return SayTrayValue(id, stopSpeechFirst);
  CTolviDialog::SayControlValue(controlId, stopSpeechFirst);
}

// The base class speaks first and its result is what gets returned; the extra sentence about the
// images does not affect it. Row 0 in either the covers or the images list adds no sentence.
bool CCoversDialogBase::SayValueInfo(int controlId, bool onlyWhenFound) {
  const int id = ResolveId(controlId);
  for (size_t i = 0; i < m_pairs.size(); ++i) {
    if (id == m_pairs[i].trayId) return SayTrayValueInfo(id);
    if (id != m_pairs[i].imagesId) continue;
    bool result = CTolviDialog::SayValueInfo(controlId, onlyWhenFound);
    const int covers = CoversIndex(), images = List(id)->currentIndex();
    // A value with help of its own has said how the cover is printed: the sentence that says it
    // again, in other words, is for a value without.
    std::string help;
    const bool described = App().Texts().GetValueHelp(id, WindowText(List(id)), help);
    if (covers > 0 && images > 0 && !described) Say(App().Texts().IniString(ImagesInfoText(i, covers, images)), 30);
    return result;
  }
  return CTolviDialog::SayValueInfo(controlId, onlyWhenFound);
}

void CCoversDialogBase::SpeakHelp() { Speech().SpeakIniSection("CoversHelp", true); }

CCoversDlg::CCoversDlg(CTolviApp& app, QWidget* parent, int covers, int images, int tray)
    : CCoversDialogBase(app, kTemplate, parent, covers, {{kImagesList, kTrayList, images, tray}}) {
  AddList(1701, "Co&vers:", kCoversList);
  AddList(1703, "&Images:", kImagesList);
  AddTrayList(1705, "Covers &Tray:", kTrayList);
  Init({10201, 10202, 10203, 10204}, 10051,
       {{1701, 10052}, {1703, 10053}, {1705, 10054}, {kOk, 10055}, {kCancel, 10056}, {kDefault, 10057}},
       {1701, 1702, 1703, 1704, 1705, 1706, 1707, 1708, 1709});
}

void CCoversDlg::SpeakShortcuts() {
  SpeakShortcutsOf("CoversShortcuts", {kCoversList, kImagesList, kTrayList, kOk, kCancel, kDefault});
}

void CCoversDlg::SpeakAllControls() { SpeakControls({kCoversList, kImagesList, kTrayList}); }

// The front pair must stay first and the back pair second, since RunCovers2Dialog reads them back
// as m_pairs[0] and m_pairs[1].
CCovers2Dlg::CCovers2Dlg(CTolviApp& app, QWidget* parent, int covers, int frontImages, int frontTray, int backImages,
                         int backTray)
    : CCoversDialogBase(app, kTemplate, parent, covers,
                        {{kFrontImages, kFrontTray, frontImages, frontTray}, {kBackImages, kBackTray, backImages, backTray}}) {
  AddList(1058, "Co&vers:", kCoversList);
  AddList(1059, "Front &Images:", kFrontImages);
  AddTrayList(1060, "Front Covers &Tray:", kFrontTray);
  AddList(1061, "&Back Images:", kBackImages);
  AddTrayList(1062, "Back C&overs Tray:", kBackTray);
  // Image rows are numbered differently in the two dialogs: string 10203 is row 2 in CCoversDlg
  // but row 4 here. A stored images value is only meaningful to the dialog it came from.
  Init({10201, 10207, 10208, 10209, 10203, 10204}, 10067,
       {{1058, 10068}, {1059, 10069}, {1060, 10070}, {1061, 10071}, {1062, 10072}, {kOk, 10073}, {kCancel, 10074},
        {kDefault, 10075}},
       {1058, 1702, 1059, 1053, 1060, 1054, 1061, 1055, 1062, 1056, 1707, 1708, 1709});
}

void CCovers2Dlg::SpeakShortcuts() {
  SpeakShortcutsOf("CoversShortcuts",
                   {kCoversList, kFrontImages, kFrontTray, kBackImages, kBackTray, kOk, kCancel, kDefault});
}

void CCovers2Dlg::SpeakAllControls() {
  SpeakControls({kCoversList, kFrontImages, kFrontTray, kBackImages, kBackTray});
}

// The references are both starting values and results. A tray passed as -1 comes back as the tray
// selected in the list once the dialog is accepted.
bool RunCoversDialog(CTolviApp& app, QWidget* parent, int& covers, int& images, int& tray) {
  CCoversDlg dlg(app, parent, covers, images, tray);
  if (dlg.exec() != QDialog::Accepted) return false;
  covers = dlg.m_nCovers;
  images = dlg.Images();
  tray = dlg.Tray();
  return true;
}

bool RunCovers2Dialog(CTolviApp& app, QWidget* parent, int& covers, int& frontImages, int& frontTray,
                      int& backImages, int& backTray) {
  CCovers2Dlg dlg(app, parent, covers, frontImages, frontTray, backImages, backTray);
  if (dlg.exec() != QDialog::Accepted) return false;
  covers = dlg.m_nCovers;
  frontImages = dlg.m_pairs[0].images;
  frontTray = dlg.m_pairs[0].tray;
  backImages = dlg.m_pairs[1].images;
  backTray = dlg.m_pairs[1].tray;
  return true;
}

}  // namespace ui
