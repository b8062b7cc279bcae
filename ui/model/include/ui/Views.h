// What the model asks of the windows: narrow interfaces that the UI's dialogs implement (and
// tests fake). Everything here runs on the UI's main thread.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace ui {

struct CStatusMap;
struct CSpeechElement;

// A list control (combo box) as the list fillers and dialog helpers use it.
class IComboBox {
 public:
  virtual ~IComboBox() = default;
  virtual void ResetContent() = 0;
  virtual int AddString(const std::string& text) = 0;  // the new item's index
  virtual void SetItemData(int index, int data) = 0;
  virtual int GetItemData(int index) const = 0;
  virtual int GetCount() const = 0;
  virtual void SetCurSel(int index) = 0;
  virtual int GetCurSel() const = 0;  // -1 when none
  virtual std::string GetLBText(int index) const = 0;
  // The flags a tray list keeps (FillTrayCombo stores them); -1 when it keeps none.
  virtual void SetTrayFlags(int /*flags*/) {}
  virtual int GetTrayFlags() const { return -1; }
};

// A dialog's controls as the language-string helpers reach them.
class IDialogControls {
 public:
  virtual ~IDialogControls() = default;
  virtual bool HasControl(int controlId) const = 0;
  virtual void SetControlText(int controlId, const std::string& text) = 0;
  virtual void SetControlFont(int controlId) = 0;  // the application font, with redraw
  virtual void SetWindowText(const std::string& text) = 0;  // the caption
};

// The longest copier description kept with a status message, in bytes.
constexpr size_t kStatusDescriptionMax = 256;

// One message of the status pane.
struct CStatusMessage {
  CStatusMessage() = default;
  CStatusMessage(int c, int l, int e, int prio, int text, int clear, int f, int t, bool alt, std::string words = {})
      : chain(c), link(l), extension(e), priority(prio), textId(text), clearTextId(clear), flags(f), tray(t),
        alternative(alt), description(std::move(words)) {}

  int chain = 0, link = 0, extension = 0;
  int priority = 50;
  int textId = 0;
  int clearTextId = 0;
  int flags = 0;
  int tray = -1;
  bool alternative = false;
  // The copier's own words for the condition (the bridge's text); filled into texts that hold %s.
  std::string description;
};

// The status pane of the main dialog.
class IStatusPane {
 public:
  virtual ~IStatusPane() = default;
  virtual void AddMessage(const CStatusMessage& msg) = 0;
  // Removes the code's message, speaking its clear text when the profile agrees.
  virtual void RemoveMessage(int chain, int link, int extension) = 0;
  virtual void RemoveAllMessages() = 0;
  // Recomputes every tray's flags from the listed messages.
  virtual void UpdateTrayFlags() = 0;
  // The message line.
  virtual void ShowMessage(const std::string& text, int seconds, bool speak, int category,
                           int priority, int purgeMode, bool flush) = 0;
  virtual void ClearMessage(int category) = 0;
  // Frees the message line whatever it shows.
  virtual void ClearMessageLine() {}
};

// The dialog at the head of the dialog stack, and the main dialog, as the model calls them.
class IDialogView {
 public:
  virtual ~IDialogView() = default;
  virtual void OnStatusChange(const CStatusMap& row, bool set) = 0;
  virtual void ClearSummary() = 0;
};

// The main dialog's window side.
class IMainWindow : public IDialogView {
 public:
  // Main dialog controls the handlers fill.
  static constexpr int kPaperTrayList = 1106;
  static constexpr int kStaplingList = 1108;
  static constexpr int kTabControl = 1011;
  static constexpr int kJobDetailsButton = 1004;
  static constexpr int kExitButton = 1014;
  static constexpr int kMainTemplate = 102;

  virtual IComboBox& List(int controlId) = 0;
  virtual IStatusPane& StatusPane() = 0;
  virtual IDialogView* CurrentDialog() = 0;  // the head of the dialog stack; this when none open
  virtual int CurrentTemplateId() = 0;       // 102 while the main dialog is current
  virtual void CloseSubDialog() = 0;
  virtual int CurrentTab() = 0;
  virtual void SelectTab(int page, bool forced) = 0;
  virtual void RefreshControls(bool a, bool b, bool c) = 0;
  virtual void UpdateControls() = 0;
  virtual int FocusedControl() = 0;  // 0 when no window of ours has the focus
  virtual void SetFocusTo(int controlId, bool suppressAnnouncement) = 0;
  virtual void ShowSpokenText(const CSpeechElement& element) = 0;
  virtual void SpeakMissingResources() = 0;
  virtual void ApplyFeederLimits() = 0;
  virtual void CheckOriginalInputForFeeder() = 0;
  virtual int OriginalInputSelection() = 0;  // the original-input list's selected item
  virtual void ApplySystemMode(int mode) = 0;
  // The accounting user-number dialog; true with the number on OK.
  virtual bool RunTripleA(std::string& userNumber) = 0;
  // Ends an open user-number dialog (Cancel): the connection that asked for it is gone.
  virtual void CloseTripleA() {}
};

}  // namespace ui
