// The main copy dialog: three pages of copy settings, the job and session buttons, the status
// pane and the job-details text; the bridge connection's timers; Start Job and the spoken
// summaries of the settings.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/Controls.h"
#include "ui/CopyJob.h"
#include "ui/MainDialog.h"
#include "ui/StatusPane.h"
#include "ui/TolviApp.h"
#include "ui/TolviDialog.h"

class QGridLayout;

namespace ui {

class CBoldButton;

// A Qt list as the model's list fillers reach it.
class CComboAdapter : public IComboBox {
 public:
  explicit CComboAdapter(QComboBox* combo) : combo_(combo) {}
  void ResetContent() override { combo_->clear(); }
  int AddString(const std::string& text) override;
  void SetItemData(int index, int data) override { combo_->setItemData(index, data); }
  int GetItemData(int index) const override { return combo_->itemData(index).toInt(); }
  int GetCount() const override { return combo_->count(); }
  void SetCurSel(int index) override { combo_->setCurrentIndex(index); }
  int GetCurSel() const override { return combo_->currentIndex(); }
  std::string GetLBText(int index) const override { return combo_->itemText(index).toStdString(); }
  void SetTrayFlags(int flags) override;
  int GetTrayFlags() const override {
    auto* trays = dynamic_cast<const CTrayComboBox*>(combo_);
    return trays ? trays->TrayFlags() : -1;
  }

 private:
  QComboBox* combo_;
};

// The controls of one page, in their order.
struct CTabCtrlList {
  std::vector<int> ids;
  int firstId = 0;
};

// What the dialog asks of the program: the bridge start, the idle test and the option dialogs.
// Unset entries go to the application object and the real dialogs.
struct CMainDialogHooks {
  std::function<bool()> startBridge;
  // True when the bridge started last has ended.
  std::function<bool()> bridgeEnded;
  std::function<void()> checkIdle;
  std::function<void()> runPreferences;
  std::function<void()> runConfirmTray;
  std::function<void()> runAbout;
  // Covers: mode, image, tray; true on OK with the values written back.
  std::function<bool(int& mode, int& image, int& tray)> runCovers;
  // Front/back covers: mode, front image and tray, back image and tray.
  std::function<bool(int& mode, int& frontImage, int& frontTray, int& backImage, int& backTray)> runCovers2;
  std::function<bool(int& dividers, int& tray)> runDividers;
};

class CTolviDlg : public CTolviDialog, public IMainWindow, public IMainDialogKeys {
 public:
  // Control ids.
  enum : int {
    kStartJob = 1000, kClearAll = 1003, kJobDetails = 1004, kResources = 1005, kDeleteJob = 1006,
    kHelp = 1008, kJobText = 1009, kStatusPane = 1010, kTab = 1011, kPreferences = 1012,
    kConfirmTray = 1013, kExit = 1014,
    kQuantityLabel = 1100, kQuantity = 1101, kSpin = 1102, kTwoSidedLabel = 1103, kTwoSided = 1104,
    kTrayLabel = 1105, kTray = 1106, kStaplingLabel = 1107, kStapling = 1108, kCollationLabel = 1109,
    kCollation = 1110, kZoomLabel = 1111, kZoom = 1112,
    kInputLabel = 1201, kInput = 1202, kSizeLabel = 1203, kSize = 1204, kOrientationLabel = 1205,
    kOrientation = 1206, kCustomLabel = 1207, kWidthLabel = 1208, kWidth = 1209, kWidthUnit = 1210,
    kHeightLabel = 1211, kHeight = 1212, kHeightUnit = 1213,
    kDividers = 1301, kCovers = 1302,
  };
  // Texts refusing what a field cannot hold.
  enum : int { kQuantityRefusedText = 115, kPercentRefusedText = 116, kWidthRefusedText = 10, kHeightRefusedText = 11 };
  // A quantity typed below 1: the reason, and the quantity it became.
  static constexpr int kQuantityBelowOneText = 2529;
  // Exit's question when the program gave it the keys.
  enum : int { kExitAgainText = 124 };
  // Why a control cannot be used now (its name filled in): the copier is not ready; a job runs; the
  // settings chosen leave it out; it serves a running job only; any other reason.
  enum : int {
    kUntilReadyText = 130, kUntilJobEndsText = 131, kNotUsedText = 132, kDuringJobText = 133,
    kNotNowText = 134,
  };
  // Delete Job asked of a job the bridge observes (not proven the session's).
  enum : int { kObservedJobText = 137 };
  enum : int { kConnectTimer = 1, kPumpTimer = 2 };
  // The window menu's About entry: its command and its language string.
  enum : int { kAboutCommand = 16, kAboutTextId = 10210 };
  static constexpr int kConnectPeriodMs = 10000, kPumpPeriodMs = 2000, kCloseWaitMs = 3000,
                       kEndBridgeWaitMs = 15000;
  static constexpr const char* kFindProperty = "Tolvi Find Property";

  CTolviDlg(CTolviApp& app, CMainDialogHooks hooks = {}, QWidget* parent = nullptr);
  ~CTolviDlg() override;

  // The initialisation steps; the constructor leaves them to the caller so that tests can set
  // the stage first.
  void OnInitDialog();
  void OnDestroy() override;

  CTolviDlgModel& Model() { return *model_; }
  // The 10 s connection timer; tests stop it and drive OnTimer themselves.
  QTimer& ConnectTimer() { return connectTimer_; }
  CStatusPane& Pane() { return *pane_; }
  CMainDialogHooks& Hooks() { return hooks_; }
  QWidget* Ctl(int id) const { return Control(id); }
  std::string JobDetailsText() const;

  // IMainWindow
  IComboBox& List(int controlId) override;
  IStatusPane& StatusPane() override { return *pane_; }
  IDialogView* CurrentDialog() override;
  int CurrentTemplateId() override;
  void CloseSubDialog() override;
  int CurrentTab() override;
  void SelectTab(int page, bool forced) override;
  void RefreshControls(bool focusFirst, bool stopSpeech, bool silentExit) override;
  void UpdateControls() override;
  int FocusedControl() override;
  void SetFocusTo(int controlId, bool suppressAnnouncement) override;
  void ShowSpokenText(const CSpeechElement& element) override;
  void SpeakMissingResources() override { SpeakMissing(); }
  void ApplyFeederLimits() override;
  void CheckOriginalInputForFeeder() override;
  int OriginalInputSelection() override;
  void ApplySystemMode(int mode) override;
  bool RunTripleA(std::string& userNumber) override;
  void CloseTripleA() override;
  void OnStatusChange(const CStatusMap& row, bool set) override;

  // IMainDialogKeys
  void PageKey(int page) override;
  void ResetJobSettings() override;
  bool StartJobReady() override;
  void StartJobFromKey() override;
  bool AltChordNotTaken(QChar letter) override;
  CTolviComboBox* ZoomCombo() override;
  // Says why the control cannot be used now.
  void SayUnavailable(int controlId);
  bool PagesEnabled() override;

  // Speaking operations (the function keys).
  void SpeakHelp() override;
  void SpeakShortcuts() override;
  void SpeakJobSummary() override;
  void SpeakPageSummary() override;
  void SpeakAllControls() override {}
  void SayControlValue(int controlId, bool stopSpeechFirst) override;
  bool SayValueInfo(int controlId, bool onlyWhenFound) override;
  void ClearSummary() override;
  void SayTabName() override;
  void SaySystemStatus() override;

  // Summaries.
  std::string PageSummary0();
  std::string PageSummary1(bool skipEmpty);
  std::string PageSummary2(bool skipEmpty);
  void SpeakPage0Controls(bool stop);
  void SpeakPage1Controls(bool stop, bool skipInput0);
  void DescribeCovers(bool say, bool evenWhenNone, bool show, bool flush);
  void DescribeDividers(bool say, bool evenWhenNone, bool show, bool flush);
  void SpeakJobInfo();
  static int CoverImageTextId(int image);

  // Start Job.
  void StartJob();
  bool CanStartJob();
  bool SpeakMissing(bool stopFirst = true);
  CCopyJob BuildCopyJob();
  void DeleteJob();

  // The bridge connection and the timers.
  void ConnectToBridge();
  void OnTimer(int timerId);
  // Closes the program: every modal window over this one ends first, then the goodbye.
  void OnClose();
  bool Closing() const { return closing_; }
  // Exit pressed: closes, unless the keys were moved to it by the program and not by the user
  // since; then the first press only asks for a second one.
  void ExitPressed();
  // The About window, modal; closed with the dialogs over this one.
  void RunAbout();

  void FocusFirstControl(bool stoppable);
  bool HasFrontBackCovers() const;

  // Settings rules.
  // left: the focus leaves the box.
  void QuantityChanged(bool left = false);
  void TwoSidedRule(bool announce);
  void StaplingRule(bool announce);
  void TypedZoomRule();
  bool CustomSizeRule(int controlId);
  void PageChanged();
  void RefreshPage1(bool usable);

  // The first visible Tolvi main window raised and activated; false when there is none.
  static bool RaiseExistingWindow();
  // The whole percent of a typed reduce/enlarge text (its leading number; 0 when none).
  static int TypedPercent(const QString& text);

  // State.
  int m_nQuantity = 1;
  std::string m_strWidth = "8.5", m_strHeight = "11";
  bool m_bSuppressFocusSpeech = false;
  int m_nCoversMode = 0, m_nCoversImage = 0, m_nCoversTray = -1;
  int m_nFrontImage = 0, m_nFrontTray = -1, m_nBackImage = 0, m_nBackTray = -1;
  int m_nDividers = 0, m_nDividersTray = -1;
  int m_nPlaten = 0;
  bool m_bInitialised = false;
  long long m_jobDetailsDeadline = 0;
  long long m_lastAttemptTick = 0;

 protected:
  void closeEvent(QCloseEvent* e) override;
  bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;
  void accept() override {}
  void reject() override {}
  void changeEvent(QEvent* e) override;
  void showEvent(QShowEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void BuildControls();
  // Each modal window, innermost first, ended as its close command ends it (hidden if it refuses):
  // their loops return before the program's own.
  void EndModalWindows();
  // Every page's lists as wide as the widest of them, and its labels as wide as the widest label:
  // the window keeps its width from page to page.
  void EqualPageWidths();
  void Connect();
  QWidget* W(int id) const { return Control(id); }
  CTolviComboBox* Combo(int id) const;
  CTolviEditBox* Edit(int id) const;
  int Sel(int id) const;
  int SelectedTray() const;  // the paper tray's item data, -1 when none
  bool Usable() const;
  void SetShown(int id, bool shown);
  void SetEnabled(int id, bool enabled);
  void MoveFocus(QWidget* target, bool quiet);
  // An edit's text, or an editable list's, all selected (as when the focus comes by key).
  static void SelectEditText(QWidget* w);
  void OnFocusChanged(QWidget* old, QWidget* now);
  // The rules of leaving the control; false when one kept the focus there (a refused value).
  bool FocusLeft(int id);
  // Leaving the current page leaves its focused control: false when a rule kept the focus.
  bool LeavePage();
  void FocusEntered(int id);
  // The page holding the control, -1 for the controls beside the pages.
  int PageOf(int id) const;
  // The control whose label or button has the letter as its mnemonic, 0 when none: the page
  // shown first, then the buttons, then the other pages in their order.
  int MnemonicTarget(QChar letter) const;
  void ListChanged(int id);
  void SayButtonFocus(int id, bool verbose);
  void Say(const std::string& text, int category, int priority, int purge, bool flush, int seconds);
  void SayId(int id, int category, int priority, int purge, bool flush, int seconds);
  void SetJobText(const std::string& text, int seconds);
  std::string TrayName(int tray, bool forSentence);
  void FillTrays(bool keepSelection, int flags);
  void ButtonClicked(int id);
  void Covers();
  void Dividers();

  CMainDialogHooks hooks_;
  std::unique_ptr<CTolviDlgModel> model_;
  CStatusPane* pane_ = nullptr;
  bool initStarted_ = false;
  bool sized_ = false;
  CTolviTabCtrl* tab_ = nullptr;
  QGridLayout* pageGrid_ = nullptr;
  QLabel* jobText_ = nullptr;
  QSpinBox* spin_ = nullptr;
  CTabCtrlList pages_[3];
  std::map<int, std::unique_ptr<CComboAdapter>> adapters_;
  QTimer connectTimer_, pumpTimer_, closeTimer_;
  long long closeDeadline_ = 0;
  bool closing_ = false;
  bool inRefresh_ = false;
  bool inFocusChange_ = false;
  bool staplingWasDisabled_ = false;
  int focusedId_ = 0;
  int enteredId_ = 0;  // the focused control whose focus announcement ran
  bool leaveRefused_ = false;  // a leave rule kept the focus where it was
  int saidFocusId_ = 0;  // the control whose focus announcement was last spoken
  QDialog* tripleA_ = nullptr;  // the open user-number dialog
  QDialog* about_ = nullptr;    // the open About window
  bool exitAsks_ = false;       // the next press of Exit asks for another
  bool tripleAClosed_ = false;  // it was ended by the end of its connection
};

}  // namespace ui
