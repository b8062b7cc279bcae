// What the main dialog speaks: its settings, summaries, covers and dividers, and the job.
#include <QApplication>

#include <chrono>

#include "common/Logger.h"
#include "ui/SpeechQueue.h"
#include "ui/Texts.h"
#include "ui/TolviDlg.h"

namespace ui {

namespace {
// Builds the sentences for the settings, the summaries and the copier's state, and queues them as
// speech, with summaries also set as the job text. The PageSummary methods return text only;
// SpeakPageSummary and SpeakJobSummary combine them with the control-by-control speech of the
// SpeakPage methods. Settings kept in fields, such as covers and dividers, pick their wording by
// adding the value to a base text number, so the order of those texts must match the values.
// Speech is stopped once at the start of a summary, and the parts after it are queued without
// stopping.
FormatArg M(const std::string& s) { return FormatArg::Markup(s); }
// For text from boxes the user can type in: it goes in as Text, while the program's own wording
// goes through M as Markup.
FormatArg T(const QString& s) { return FormatArg::Text(s.toStdString()); }
constexpr int kLangPercentWord = 10156, kLangInches = 10109;

// Puts a space only between two parts that both have text, so a summary part left out leaves no
// stray gap.
std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + " " + b;
}
std::string LeftTrimmed(std::string s) {
  // For a string of blanks only, the search gives npos and erase removes everything, so the result
  // is empty.
  s.erase(0, s.find_first_not_of(" \t"));
  return s;
}
}  // namespace

int CTolviDlg::CoverImageTextId(int image) {
  // The texts are not numbered in sequence, hence the table: image 1 gives 2917, but image 4 gives
  // 2908. A value outside 0 to 5 gets the text of image 0.
  static const int kIds[] = {2906, 2917, 2918, 2919, 2908, 2909};
  return image >= 0 && image < 6 ? kIds[image] : 2906;
}

void CTolviDlg::SpeakHelp() { App().Speech().SpeakIniSection("MainHelp", true); }

void CTolviDlg::SpeakShortcuts() {
  App().Speech().SpeakIniSection("MainShortcuts", true);
  // With no current tab the index is negative and could not be used on pages_, so the first page
  // is taken.
  const int page = CurrentTab() < 0 ? 0 : CurrentTab();
  for (int id : pages_[page].ids) SayControlShortcut(id);
  for (int id : {kStartJob, kClearAll, kJobDetails, kResources, kDeleteJob, kConfirmTray, kPreferences, kExit, kHelp})
    SayControlShortcut(id);
}

void CTolviDlg::SayTabName() { SayId(2510 + std::max(0, CurrentTab()), 5, 40, 2, false, 0); }

void CTolviDlg::SaySystemStatus() {
  const int state = model_->m_nConnectionState;
  const int job = model_->m_nJobState;
  // "Ready to copy" only while it is true: not while a job is under way, held or waiting for its
  // next original (the job's own state follows), nor while a listed condition holds the copier
  // back (said next).
  const bool jobUnderWay = job != 0;
  if (state == 5 && (jobUnderWay || pane_->HoldsCopierBack()))
    App().Speech().DropSpeechOfCategory(2);
  else
    SayId(2200 + state, 2, 40, 3, true, 5);
  pane_->SpeakMessages();
  if (jobUnderWay) SpeakJobInfo();
  // After the status it follows: stopping here would drop the status texts just queued.
  if (job == 5) SpeakMissing(false);
}

void CTolviDlg::SayControlValue(int controlId, bool stopSpeechFirst) {
  // -1 stands for the control that has the focus.
  const int id = controlId == -1 ? GetFocusedCtrlID() : controlId;
  if (id == kTab) {
    tab_->SpeakTabName();
  } else if (id == kTray) {
    if (stopSpeechFirst) App().Speech().StopSpeech(0);
    std::string text;
    if (Sel(kTray) < 0)
      text = App().Texts().IniString(2101);
    else
      GetTrayValueText(App().Data(), SelectedTray(), text);
    Say(text, 4, 40, 3, false, 0);
  } else if (id == kZoom) {
    CTolviDialog::SayControlValue(controlId, stopSpeechFirst);
    // The percent word is added only when the box does not show the sign itself: 75 gets the word,
    // 75% does not. Item 1 and an empty box get none.
    if (!IsEmptyBox(Combo(kZoom)) && !Combo(kZoom)->currentText().contains('%') && Sel(kZoom) != 1)
      Say(App().Texts().LoadLanguageString(kLangPercentWord), 4, 40, 3, false, 0);
  } else if (id == kWidth || id == kHeight) {
    CTolviDialog::SayControlValue(controlId, stopSpeechFirst);
    if (!IsEmptyBox(Edit(id))) Say(App().Texts().LoadLanguageString(kLangInches), 4, 40, 3, false, 0);
  } else {
    CTolviDialog::SayControlValue(controlId, stopSpeechFirst);
  }
}

// The focused control picks the case, and controlId only reaches the base class. ListChanged
// therefore calls this only after checking that its list has the focus.
bool CTolviDlg::SayValueInfo(int controlId, bool onlyWhenFound) {
  const int id = GetFocusedCtrlID();
  CTexts& t = App().Texts();
  switch (id) {
    case kTab:
      tab_->SpeakTabValueInfo();
      return true;
    case kTray:
      if (Sel(kTray) < 0) {
        Say(t.IniString(2101), 4, 40, 3, false, 0);
      } else {
        std::string text;
        GetTrayDescription(App().Data(), SelectedTray(), text, 0);
        Say(text, 4, 40, 3, false, 30);
      }
      return true;
    case kSize:
      // Item 8 is the custom size, whose measures are in the width and height boxes, so it gets a
      // fixed text instead of a size name.
      if (Sel(kSize) == 8)
        Say(t.IniString(35), 4, 40, 3, false, 30);
      else
        Say(t.FormatString(36, {M(t.TranslateText(Combo(kSize)->currentText().toStdString()))}), 4, 40, 3, false, 30);
      return true;
    case kWidth:
      // The stored width is taken from the box at this moment, so m_strWidth follows what is typed
      // once it is described or summarised.
      m_strWidth = Edit(kWidth)->text().toStdString();
      Say(t.FormatString(37, {FormatArg::Text(m_strWidth)}), 4, 40, 3, false, 30);
      return true;
    case kHeight:
      m_strHeight = Edit(kHeight)->text().toStdString();
      Say(t.FormatString(38, {FormatArg::Text(m_strHeight)}), 4, 40, 3, false, 30);
      return true;
    default:
      return CTolviDialog::SayValueInfo(controlId, onlyWhenFound);
  }
}

std::string CTolviDlg::PageSummary0() {
  auto text = [&](int id) { return M(WindowText(W(id))); };
  // The arguments follow the order of the controls in SpeakPage0Controls: quantity, two-sided,
  // tray, stapling, collation, zoom. Text 45 depends on this order.
  return App().Texts().FormatString(
      45, {T(Edit(kQuantity)->text()), text(kTwoSided), M(TrayName(SelectedTray(), false)), text(kStapling),
           text(kCollation), T(Combo(kZoom)->currentText())});
}

// skipEmpty leaves out a page with nothing set: the job summary passes true and gets an empty
// string, the page summary passes false and gets text 46.
std::string CTolviDlg::PageSummary1(bool skipEmpty) {
  CTexts& t = App().Texts();
  switch (Sel(kInput)) {
    case 1:
      if (Sel(kSize) == 8) {
        m_strWidth = Edit(kWidth)->text().toStdString();
        m_strHeight = Edit(kHeight)->text().toStdString();
        return t.FormatString(48, {FormatArg::Text(m_strWidth), FormatArg::Text(m_strHeight)});
      } else {
        std::string size = WindowText(W(kSize));
        RemoveParentheses(size);
        return t.FormatString(47, {M(size), M(WindowText(W(kOrientation)))});
      }
    case 2:
      return t.IniString(49);
    default:
      return skipEmpty ? std::string() : t.IniString(46);
  }
}

// Dividers and covers are built apart and joined, so either can be missing. With skipEmpty and
// neither set, the result is empty.
std::string CTolviDlg::PageSummary2(bool skipEmpty) {
  CTexts& t = App().Texts();
  std::string dividers, covers;
  if (m_nDividers != 0)
    dividers = Sentence(t.FormatString(51, {M(t.IniString(2922 + m_nDividers)), M(TrayName(m_nDividersTray, false))}));
  else if (!skipEmpty)
    dividers = t.IniString(53);
  const std::string mode = t.IniString(2902 + m_nCoversMode);
  // When front and back covers are separate, text 114 takes an image and a tray for each;
  // otherwise text 50 takes the one shared image and tray.
  if (m_nCoversMode != 0 && HasFrontBackCovers())
    covers = Sentence(t.FormatString(114, {M(mode), M(t.IniString(CoverImageTextId(m_nFrontImage))),
                                           M(TrayName(m_nFrontTray, false)), M(t.IniString(CoverImageTextId(m_nBackImage))),
                                           M(TrayName(m_nBackTray, false))}));
  else if (m_nCoversMode != 0)
    covers = Sentence(t.FormatString(50, {M(mode), M(t.IniString(2906 + m_nCoversImage)), M(TrayName(m_nCoversTray, false))}));
  else if (!skipEmpty)
    covers = t.IniString(52);
  return Join(dividers, covers);
}

void CTolviDlg::SpeakPage0Controls(bool stop) {
  if (stop) App().Speech().StopSpeech(0);
  for (int id : {kQuantity, kTwoSided, kTray, kStapling, kCollation, kZoom}) GoToControl(id, false, false, true, true);
}

// Speaks only the controls that matter for the chosen input, as PageSummary1 does: a custom size
// brings width and height, another size brings the orientation. skipInput0 leaves out an input
// that is neither item 1 nor 2.
void CTolviDlg::SpeakPage1Controls(bool stop, bool skipInput0) {
  if (stop) App().Speech().StopSpeech(0);
  switch (Sel(kInput)) {
    case 1:
      GoToControl(kInput, false, false, true, true);
      GoToControl(kSize, false, false, true, true);
      if (Sel(kSize) == 8) {
        GoToControl(kWidth, false, false, true, true);
        GoToControl(kHeight, false, false, true, true);
      } else {
        GoToControl(kOrientation, false, false, true, true);
      }
      break;
    case 2:
      GoToControl(kInput, false, false, true, true);
      break;
    default:
      if (!skipInput0) GoToControl(kInput, false, false, true, true);
      break;
  }
}

void CTolviDlg::SpeakJobSummary() {
  App().Speech().StopSpeech(0);
  // Passing true drops the parts with nothing set, and the false given below keeps the page
  // methods from stopping speech already queued by this summary.
  SetJobText(Join(Join(PageSummary0(), PageSummary1(true)), PageSummary2(true)), 30);
  SpeakPage0Controls(false);
  SpeakPage1Controls(false, true);
  if (m_nDividers != 0) {
    SayControlName(kDividers, false, true);
    DescribeDividers(true, false, false, false);
  }
  if (m_nCoversMode != 0) {
    SayControlName(kCovers, false, true);
    DescribeCovers(true, false, false, false);
  }
}

void CTolviDlg::SpeakPageSummary() {
  std::string text;
  switch (CurrentTab()) {
    case 0:
      text = LeftTrimmed(PageSummary0());
      SpeakPage0Controls(true);
      break;
    case 1:
      SpeakPage1Controls(true, false);
      text = LeftTrimmed(PageSummary1(false));
      break;
    // Taken for the third page and also when no tab is current. Unlike the job summary, it speaks
    // covers and dividers even when none are set.
    default:
      App().Speech().StopSpeech(0);
      SayControlName(kDividers, false, true);
      DescribeDividers(true, true, false, false);
      SayControlName(kCovers, false, true);
      DescribeCovers(true, true, false, false);
      text = LeftTrimmed(PageSummary2(false));
      break;
  }
  SetJobText(text, 30);
}

// say queues the description, evenWhenNone lets it be spoken with no covers set, and show puts it
// in the pane, where leaving the button clears it.
void CTolviDlg::DescribeCovers(bool say, bool evenWhenNone, bool show, bool flush) {
  CTexts& t = App().Texts();
  const std::string mode = t.IniString(2902 + m_nCoversMode);
  std::string text = mode;
  if (m_nCoversMode != 0 && !HasFrontBackCovers()) {
    text = t.FormatString(2901, {M(t.IniString(2906 + m_nCoversImage)), M(mode), M(TrayName(m_nCoversTray, false))});
  } else if (m_nCoversMode == 1 || m_nCoversMode == 2) {
    const bool front = m_nCoversMode == 1;
    text = t.FormatString(2901, {M(t.IniString(CoverImageTextId(front ? m_nFrontImage : m_nBackImage))), M(mode),
                                 M(TrayName(front ? m_nFrontTray : m_nBackTray, false))});
  } else if (m_nCoversMode == 3) {
    text = t.FormatString(2899, {M(t.IniString(CoverImageTextId(m_nFrontImage))), M(TrayName(m_nFrontTray, false)),
                                 M(t.IniString(CoverImageTextId(m_nBackImage))), M(TrayName(m_nBackTray, false))});
  }
  const std::string description = t.FormatString(2910, {M(text)});
  if (say && (m_nCoversMode != 0 || evenWhenNone)) Say(description, 4, 40, 3, flush, 0);
  if (show) pane_->ShowMessage(description, 0, false, 7, 40, 2, true);
}

void CTolviDlg::DescribeDividers(bool say, bool evenWhenNone, bool show, bool flush) {
  CTexts& t = App().Texts();
  std::string text = t.IniString(2922 + m_nDividers), warning;
  if (m_nDividers != 0) {
    text = t.FormatString(2921, {M(text), M(TrayName(m_nDividersTray, false))});
    const int tray = SelectedTray();
    const auto& trays = App().Data().m_trays;
    // The warning concerns the tray the copies come from, not the dividers' tray: it is made
    // unless that tray is valid, present and holds paper type 4.
    if (tray < 0 || tray >= kTrayCount || !trays[tray].Present() || trays[tray].paperType != 4)
      warning = t.FormatString(67, {M(TrayName(tray, true))});
  }
  const std::string description = t.FormatString(2925, {M(text)});
  if (say && (m_nDividers != 0 || evenWhenNone)) Say(description, 4, 40, 3, flush, 0);
  if (show) pane_->ShowMessage(description, 0, false, 7, 40, 2, true);
  // Spoken after the description it belongs to, and not tied to say or show.
  if (!warning.empty()) Say(warning, 4, 40, 3, flush, 10);
}

void CTolviDlg::SpeakJobInfo() {
  const CJobInfo& j = model_->m_jobInfo;
  // With the status unknown there is no progress to report, so a fixed text is said and the
  // progress text is not built.
  if (j.statusWord == "unknown") {
    SayId(1, 3, 40, 2, true, 5);
    return;
  }
  Say(Sentence(model_->JobProgressText(j.statusText)), 3, 40, 2, true, 30);
}

}  // namespace ui
