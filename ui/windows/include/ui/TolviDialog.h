// The base of every accessible dialog: the dialog stack and the speaking operations behind the
// function keys. Each concrete dialog overrides what it speaks differently.
#pragma once

#include <QDialog>

#include <string>

#include "ui/Views.h"

namespace ui {

class CFocusFrame;
class CTolviApp;

class CTolviDialog : public QDialog, public IDialogView {
 public:
  // The longest value SayControlValue speaks, in bytes.
  static constexpr size_t kMaxSpokenValue = 255;
  // What an edit with nothing in it says as its value.
  static constexpr int kEmptyBoxText = 2528;

  CTolviDialog(CTolviApp& app, int templateId, QWidget* parent = nullptr);
  ~CTolviDialog() override;

  // Pushes this dialog onto the stack and makes its template current; the concrete dialog's
  // initialisation calls it once its controls exist.
  void OnInitDialog();
  // Pops the stack when this dialog is its head.
  virtual void OnDestroy();
  bool OnStack() const { return pushed_; }

  virtual void SpeakHelp() {}
  virtual void SpeakShortcuts() {}
  virtual void SpeakJobSummary();
  virtual void SpeakPageSummary() { SpeakJobSummary(); }
  virtual void SpeakAllControls() {}
  virtual void SayControlValue(int controlId, bool stopSpeechFirst);
  virtual bool SayValueInfo(int controlId, bool onlyWhenFound);
  virtual void SayControlName(int controlId, bool sayAltKey, bool withoutType);
  virtual void GoToControl(int controlId, bool sayAltKey, bool stopSpeech, bool evenIfDisabled,
                           bool withoutType);
  virtual void SayControlHelp(bool brief);
  // The help of the named control (the focused one's while the focus has not landed yet).
  void SayHelpOf(int controlId, bool brief);
  void ClearSummary() override {}
  virtual void SayTabName() {}
  virtual void SaySystemStatus() {}
  virtual void UpdateControls() {}
  void OnStatusChange(const CStatusMap&, bool) override {}

  // The focused window's id; the list's id for its edit part; 0 when none.
  int GetFocusedCtrlID() const;
  void SayControlShortcut(int controlId);

  // This dialog's control of that id, nullptr when none.
  QWidget* Control(int controlId) const;
  int TemplateId() const { return templateId_; }
  // The frame around the focused control.
  const CFocusFrame& FocusFrame() const { return *focusFrame_; }

  CTolviDialog* m_pNextDialog = nullptr;
  int m_nPrevTemplateId = 0;

 protected:
  void showEvent(QShowEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  // A layout that asks for more height at the window's width (a text that wraps to more lines)
  // makes the window taller, within the screen.
  bool event(QEvent* e) override;
  // The window no larger than the screen's free area and moved back into it where it reaches
  // past it.
  void KeepWithinScreen();
  void contextMenuEvent(QContextMenuEvent* e) override;
  CTolviApp& App() { return app_; }
  // Resolves -1 to the focused control; 0 when there is none.
  int ResolveId(int controlId) const { return controlId == -1 ? GetFocusedCtrlID() : controlId; }
  void Say(const std::string& text, int seconds);  // category 4, priority 40, purge mode 3

 private:
  CTolviApp& app_;
  int templateId_;
  bool pushed_ = false;
  CFocusFrame* focusFrame_;
};

}  // namespace ui
