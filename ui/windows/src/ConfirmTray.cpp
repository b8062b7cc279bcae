#include "ui/ConfirmTray.h"

#include <QLabel>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/Logger.h"
#include "ui/About.h"
#include "ui/App.h"
#include "ui/Controls.h"
#include "ui/MainDialog.h"
#include "ui/Machine.h"
#include "ui/SpeechQueue.h"
#include "ui/TolviApp.h"
#include "ui/Trays.h"

namespace ui {

namespace {

constexpr int kConfirmTrayFill = kFillConfirmOnly | kFillNameOnly;
constexpr int kLangLandscape = 10107, kLangInchesWord = 10109;
constexpr int kDefaultWidthMm = 216;

std::string Inches(int mm) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%3.1f", static_cast<double>(static_cast<float>(mm / 25.4)));
  return buf;
}

// Inches typed into an edit as whole millimetres, as the confirmation takes them.
int TypedMm(const std::string& text) {
  return static_cast<int>(static_cast<double>(static_cast<float>(WideToDouble(text))) * 25.4);
}

}  // namespace

CConfirmTray::CConfirmTray(CTolviApp& app, QWidget* parent) : COptionDialogBase(app, kTemplate, parent) {
  m_bTrayFocusRule = false;
  trays_ = AddTrayList(1501, "&Tray:", kTrayList);
  colors_ = AddList(1503, "Paper Co&lor:", kColorList);
  types_ = AddList(1505, "Paper T&ype", kTypeList);
  sizes_ = AddList(1507, "Paper &Size:", kSizeList);
  AddLabelRow(1509, "Custom Size:");
  auto inchesLabel = [this](int id) {
    auto* l = new QLabel("Inches", this);
    SetControlId(l, id);
    return l;
  };
  width_ = AddRow(1510, "&Width:", new CTolviEditBox(kWidthEdit, this), inchesLabel(1512));
  height_ = AddRow(1513, "Hei&ght:", new CTolviEditBox(kHeightEdit, this), inchesLabel(1515));
  AddButton(kConfirm, "Confir&m", [this] { OnConfirm(); });
  AddButton(kCancel, "&Cancel", [this] { OnCancel(); });
  AddButton(kDefault, "De&fault", [this] { OnDefault(); });

  connect(trays_, &QComboBox::activated, this, [this] {
    SpeakListChange(trays_, false);
    FillTrayLists();
  });
  connect(colors_, &QComboBox::activated, this, [this] { SpeakListChange(colors_, false); });
  connect(types_, &QComboBox::activated, this, [this] { SpeakListChange(types_, false); });
  connect(sizes_, &QComboBox::activated, this, [this] {
    SpeakListChange(sizes_, false);
    UpdateControls();
  });
  for (CTolviEditBox* e : {width_, height_}) {
    connect(e, &QLineEdit::textEdited, this, [this, e] { OnEditChanged(e); });
    // What does not fit is refused with the range the tray takes, as the main dialog refuses.
    LimitInput(e, kInchesPattern, [this, e] { Speech().SayText(RangeHelp(e == width_), 6, 80, 1, false, 30); });
  }

  OnInitDialog();
  FillTrayCombo(Data(), *trays_, Data().GetTrayTable(), false, kConfirmTrayFill);
  FillTrayLists();
  SayOpeningText(60);
  PlaceOverTabControl();
  MakeDefaultButton(kConfirm);
  ApplyLanguage(10039,
                {{1501, 10040}, {1503, 10041}, {1505, 10042}, {1507, 10043}, {1509, 10044}, {1510, 10045},
                 {1512, 10046}, {1513, 10047}, {1515, 10046}, {kConfirm, 10048}, {kCancel, 10049}, {kDefault, 10050}},
                {1501, 1502, 1503, 1504, 1505, 1506, 1507, 1508, 1509, 1510, 1511, 1512, 1513, 1514, 1515, 1516, 1517,
                 1518});
}

int CConfirmTray::SelectedTray() { return GetSelectedItemData(*trays_); }

void CConfirmTray::FillTrayLists() {
  const int tray = SelectedTray();
  // Without a tray to show, the lists offer letter paper and the first colour and type.
  int width = kDefaultWidthMm, height = 279, type = 0, colour = 0;
  if (tray >= 0 && tray < kTrayCount && Data().m_trays[tray].Present()) {
    const CTray& t = Data().m_trays[tray];
    width = t.width;
    height = t.height;
    type = t.paperType;
    colour = t.paperColor;
  }
  CMachine& m = Data().Machine();
  bool exact;
  if (tray == m.GetCustomSizeTray()) {
    if (m.BypassReportsSize())
      PopulateSizeList(Data(), *sizes_, height, -1, exact);
    else
      PopulateSizeListBothOrientations(Data(), *sizes_, height, width, m.GetMaxCrossFeedSize(tray, true));
  } else {
    PopulateSizeList(Data(), *sizes_, height, width, exact);
  }
  FillPaperColorCombo(Data(), *colors_, colour);
  FillPaperTypeCombo(Data(), *types_, type, tray);
  m_strWidth = Inches(width < 0 ? kDefaultWidthMm : width);
  m_strHeight = Inches(height);
  width_->setText(QString::fromStdString(m_strWidth));
  height_->setText(QString::fromStdString(m_strHeight));
  UpdateControls();
}

void CConfirmTray::UpdateControls() {
  const bool custom = sizes_->currentIndex() == 0;
  for (int id = 1509; id <= 1515; ++id) ShowControl(*this, id, custom);
}

std::string CConfirmTray::ConfirmationRequest() {
  const int tray = SelectedTray();
  CMachine& m = Data().Machine();
  int x, y;
  if (sizes_->currentIndex() == 0) {
    x = TypedMm(width_->text().toStdString());
    y = TypedMm(height_->text().toStdString());
    int lengthDiff = 0, widthDiff = 0;
    bool flag;
    int row = FindNearestPaperSize(x, y, lengthDiff, widthDiff, flag);
    if (row >= 0 && lengthDiff <= 1 && widthDiff <= 1) {
      x = GetPaperSize(row).length;
      y = GetPaperSize(row).width;
    }
    // A limit the profile does not know (0 or -1) leaves the side as it is.
    auto clamp = [](int v, int lo, int hi) {
      if (lo > 0) v = std::max(v, lo);
      if (hi > 0) v = std::min(v, hi);
      return v;
    };
    y = clamp(y, m.GetMinCrossFeedSize(tray, true), m.GetMaxCrossFeedSize(tray, true));
    x = clamp(x, m.GetMinFeedSize(tray, true), m.GetMaxFeedSize(tray, true));
  } else {
    const CPaperSize& row = GetPaperSize(GetSelectedItemData(*sizes_));
    const bool landscape =
        sizes_->currentText().toStdString().find(App().Texts().LoadLanguageString(kLangLandscape)) != std::string::npos;
    x = landscape ? row.length : row.width;
    y = landscape ? row.width : row.length;
  }
  return requests::PaperTrayConfig(tray, x, y, GetSelectedItemData(*colors_), GetSelectedItemData(*types_));
}

void CConfirmTray::OnConfirm() {
  std::string text = ConfirmationRequest();
  PostLogMessage(LOG_TYPE_TRACE, "Submitting tray confirmation", text);
  if (Data().m_pMainDlg) Data().m_pMainDlg->SendRequest(text);
}

void CConfirmTray::OnCancel() { EndWith(64, Rejected); }

void CConfirmTray::OnCloseCommand() {
  m_bClosing = true;
  OnCancel();
}

void CConfirmTray::OnDestroy() {
  m_bClosing = true;
  COptionDialogBase::OnDestroy();
}

void CConfirmTray::OnDefault() {
  FillTrayLists();
  SayDefaultText(58);
}

void CConfirmTray::OnEditChanged(CTolviEditBox* edit) {
  if (!edit->hasFocus()) return;
  SayControlValue(ControlId(edit), true);
  if (App().Options().m_bVerboseHelp) SayControlHelp(true);
}

void CConfirmTray::OnControlKillFocus(QWidget* w) {
  if (w == trays_) {
    FillTrayLists();
  } else if (w == width_ || w == height_) {
    CheckRange(static_cast<CTolviEditBox*>(w));
  }
}

void CConfirmTray::CheckRange(CTolviEditBox* edit) {
  if (m_bClosing) return;
  const int tray = SelectedTray();
  CMachine& m = Data().Machine();
  const int mm = static_cast<int>(WideToDouble(edit->text().toStdString()) * 25.4 + 0.5);
  const bool width = edit == width_;
  const int lo = width ? m.GetMinFeedSize(tray, false) : m.GetMinCrossFeedSize(tray, false);
  const int hi = width ? m.GetMaxFeedSize(tray, false) : m.GetMaxCrossFeedSize(tray, false);
  const bool below = lo > 0 && mm < lo, above = hi > 0 && mm > hi;
  if (!below && !above) return;
  Speech().SayText(App().Texts().FormatString(width ? 95 : 96, {mm / 25.4, lo / 25.4, hi / 25.4}), 6, 80, 1, false,
                   10);
  MoveFocusKeepingSpeech(edit);
}

void CConfirmTray::SayControlHelp(bool brief) {
  const int id = GetFocusedCtrlID();
  if (id != kWidthEdit && id != kHeightEdit) return CTolviDialog::SayControlHelp(brief);
  Say(RangeHelp(id == kWidthEdit), 30);
}

std::string CConfirmTray::RangeHelp(bool width) {
  const int tray = SelectedTray();
  CMachine& m = Data().Machine();
  const int lo = width ? m.GetMinFeedSize(tray, false) : m.GetMinCrossFeedSize(tray, false);
  const int hi = width ? m.GetMaxFeedSize(tray, false) : m.GetMaxCrossFeedSize(tray, false);
  return App().Texts().FormatString(width ? 100 : 101, {lo / 25.4, hi / 25.4});
}

void CConfirmTray::SayControlValue(int controlId, bool stopSpeechFirst) {
  const int id = ResolveId(controlId);
  if (id == kTrayList) {
    if (stopSpeechFirst) Speech().StopSpeech(0);
    const int tray = SelectedTray();
    std::string name;
    if (tray < 0)
      name = App().Texts().IniString(2101);
    else
      GetTrayName(Data(), tray, name, false);
    Say(name, 0);
  } else if (id == kSizeList && sizes_->currentIndex() > 0) {
    if (stopSpeechFirst) Speech().StopSpeech(0);
    Say(GetPaperSize(GetSelectedItemData(*sizes_)).name, 0);
    const bool landscape =
        sizes_->currentText().toStdString().find(App().Texts().LoadLanguageString(kLangLandscape)) != std::string::npos;
    Speech().SayString(landscape ? 2106 : 2105, 4, 40, 3, false, 0);
  } else if (id == kWidthEdit || id == kHeightEdit) {
    CTolviDialog::SayControlValue(controlId, stopSpeechFirst);
    Say(App().Texts().LoadLanguageString(kLangInchesWord), 0);
  } else {
    CTolviDialog::SayControlValue(controlId, stopSpeechFirst);
  }
}

void CConfirmTray::OnStatusChange(const CStatusMap& row, bool set) {
  if (!(row.flags & kStatusConfirmTray)) return;
  const int noted = SelectedTray();
  if (set) {
    FillTrayCombo(Data(), *trays_, Data().GetTrayTable(), false, kConfirmTrayFill);
    trays_->setCurrentIndex(trays_->count() > 0 ? 0 : -1);
    SelectItemByData(*trays_, noted);
    return;
  }
  bool waiting = false;
  for (const CTray& t : Data().m_trays) waiting = waiting || (t.Present() && (t.flags & kTrayConfirm));
  if (!waiting) {
    Speech().SayString(66, 3, 60, 1, true, 5);
    done(Rejected);
    return;
  }
  FillTrayCombo(Data(), *trays_, Data().GetTrayTable(), false, kConfirmTrayFill);
  if (SelectItemByData(*trays_, noted)) return;
  std::string name;
  GetTrayName(Data(), SelectedTray(), name, false);
  Speech().SayText(App().Texts().FormatString(65, {FormatArg::Markup(name)}), 3, 60, 1, true, 5);
  FillTrayLists();
  MoveFocusKeepingSpeech(trays_);
}

void CConfirmTray::SpeakHelp() { Speech().SpeakIniSection("ConfirmHelp", true); }

void CConfirmTray::SpeakShortcuts() {
  SpeakShortcutsOf("ConfirmShortcuts",
                   {kTrayList, kColorList, kTypeList, kSizeList, kWidthEdit, kHeightEdit, kConfirm, kCancel, kDefault});
}

void RunConfirmTrayDialog(CTolviApp& app, QWidget* parent) {
  CConfirmTray dlg(app, parent);
  dlg.exec();
}

}  // namespace ui
