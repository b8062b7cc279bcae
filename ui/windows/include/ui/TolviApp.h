// The UI's application object: the dialog stack's head and the keyboard model, one
// application-wide event filter that turns the function keys into the current dialog's speaking
// operations.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

#include "ui/App.h"
#include "ui/Views.h"

class QKeyEvent;
class QAction;

namespace ui {

class CSpeechQueue;
class CTolviDialog;
class CTolviComboBox;

// What the keyboard model asks of the main dialog.
class IMainDialogKeys {
 public:
  virtual ~IMainDialogKeys() = default;
  virtual void SelectTab(int page, bool forced) = 0;  // only while the tab control is enabled
  // A page key (Alt+1/2/3): the page, or why it cannot be shown now.
  virtual void PageKey(int page) = 0;
  virtual void ResetJobSettings() = 0;
  virtual bool StartJobReady() = 0;  // the Start Job button is visible and enabled
  // F10: focus to Start Job, then Start Job; or why no job can start now.
  virtual void StartJobFromKey() = 0;
  // An Alt chord that no control shown took: the control whose label or button has the letter is
  // brought (its page shown first) or why it cannot be is said. False when no control has it.
  virtual bool AltChordNotTaken(QChar letter) = 0;
  virtual CTolviComboBox* ZoomCombo() = 0;  // the Reduce/Enlarge list
  virtual bool PagesEnabled() = 0;  // the tab control takes a page key
};

class CTolviApp : public QObject {
 public:
  // Templates the key table serves.
  static constexpr int kMainTemplate = IMainWindow::kMainTemplate;
  static constexpr int kPreferencesTemplate = 129;
  static constexpr int kCoversTemplate = 130;
  static constexpr int kConfirmTrayTemplate = 131;
  static constexpr int kDividersTemplate = 132;
  static constexpr int kCovers2Template = 146;
  static constexpr int kZoomList = 1112;
  // F10 while a window over the main dialog is open.
  static constexpr int kCloseWindowFirstText = 135;
  // The property naming the help section (of Tolvi.ini) that F1 speaks in a window off the
  // dialog stack; without one, F1 there speaks the main dialog's help.
  static constexpr const char* kHelpSectionProperty = "tolviHelpSection";
  // ... and its shortcuts' section, which F7 there speaks.
  static constexpr const char* kShortcutsSectionProperty = "tolviShortcutsSection";

  explicit CTolviApp(CTolviAppData& data);
  ~CTolviApp() override;
  static CTolviApp* Instance();

  CTolviAppData& Data() { return data_; }
  CSpeechQueue& Speech() { return *data_.m_pSpeech; }
  CTexts& Texts() { return *data_.m_pTexts; }
  COptions& Options() { return *data_.m_pOptions; }
  int ConnectionState() const;

  // Dialog stack head.
  CTolviDialog* m_pCurrentDialog = nullptr;
  int m_nCurrentTemplateId = 0;
  // The main dialog (bottom of the stack) and its key operations.
  CTolviDialog* m_pMainDialog = nullptr;
  IMainDialogKeys* m_pMainKeys = nullptr;

  bool m_bKeyInterrupt = false;
  bool m_bCtrlAlone = false;
  // User activity; true when the input ended an idle period (the input is then consumed).
  std::function<bool()> m_onUserInput;

  bool ProcessMessageFilter(QObject* receiver, QEvent* event);

  // The bridge program beside this one, started in the working folder; true when its process
  // was made. m_startBridge, when set, replaces the start (tests record it).
  bool StartHalbrinClient();
  std::function<bool()> m_startBridge;
  // True while the bridge process this program started (the one it ends at its close) still runs.
  bool StartedBridgeRuns() const;
  // A bridge process just made: it becomes the one started unless an earlier one still runs (a
  // start then finds that one running and ends at once).
  void NoteStartedBridge(long long pid);
  // True when this program started a bridge and that process has ended.
  bool StartedBridgeEnded() const { return m_bridgePid > 0 && !StartedBridgeRuns(); }

  // The idle rule: user input ends an idle period (true: the input is consumed); CheckIdle,
  // every 10 s, begins one after three minutes without input.
  static constexpr uint32_t kIdleMs = 180000;
  bool OnUserInput();
  void CheckIdle();
  long long m_bridgePid = 0;
  // Closes the current dialog when it is not the main dialog.
  void CloseSubDialog();
  bool m_bIdle = false;
  uint32_t m_dwLastInput = 0;
  std::function<uint32_t()> m_tick;  // the tick count in ms (tests replace it)
  IStatusPane* m_pStatusPane = nullptr;

 protected:
  bool eventFilter(QObject* receiver, QEvent* event) override;

 private:
  void SetKeyInterrupt(bool on);
  // Notes a key press or release (the key held, its repeats) and tells the speech queue.
  void NoteKey(const QKeyEvent* ke);
  // True for a key's first receiver in a window that has not the keyboard's focus.
  static bool ToWindowWithoutFocus(QObject* receiver);
  // Such a key: F12 and Ctrl stop the speech, any other is ignored; true when consumed.
  bool HandleStrayKey(const QKeyEvent* ke);
  bool HandleSystemKey(int key, Qt::KeyboardModifiers mods, const QString& text);
  bool HandleKey(int key, Qt::KeyboardModifiers mods, bool repeat);
  bool HandleEsc();
  // Pop-ups (TolviAppPopups.cpp). A list's drop-down is open: a key its window would act on first
  // is kept for its key press (true); a key press is consumed, or passed on to the drop-down, or
  // nothing when the key table takes it.
  bool DropDownShortcutOverride(QKeyEvent& ke);
  std::optional<bool> DropDownKey(CTolviComboBox& list, const QKeyEvent& ke);
  // A key while a menu is open: true when consumed.
  bool MenuKey(const QKeyEvent& ke);
  // A menu shown or hidden: said, with its items as they are reached.
  void NoteMenu(QObject* receiver, const QEvent& event);
  void SayMenuItem(const QAction* action);
  // Shift+F10: the focused control's menu opened, as the Menu key opens it.
  void RequestMenu();
  // Ctrl+Tab, Ctrl+Page Down and the like: this window's page keys said.
  void SayPageKeys(bool main, bool foreign);
  // F9 and the return from idle: every setting back to its default, unless a job still takes them.
  void ResetJobSettingsUnlessTaken();

  CTolviAppData& data_;
  bool inFilter_ = false;
  int menuControl_ = 0;     // the control the open menu goes back to
  bool menuFresh_ = false;  // a menu was just opened: its first entry is said after it
  int heldKey_ = 0;  // the key last pressed, until it comes up
  unsigned long heldAt_ = 0;      // ... the time of that press
  int releasedKey_ = 0;           // the key held that came up last, until the next press
  unsigned long releasedAt_ = 0;  // ... and its time
  bool keyRepeats_ = false;       // the key last pressed repeats the key held
  // A key held repeats no faster than this (a desktop's repeat rate is at most 200 a second).
  static constexpr unsigned long kShortestRepeatMs = 5;
};

}  // namespace ui
