// What the small dialogs over the main dialog share: their set-up and placement, the opening and
// closing texts, how their lists, edits and buttons speak when they get the focus or change, and
// the list helpers.
#pragma once

#include <QPointer>

#include <functional>
#include <string>
#include <vector>

#include "ui/Texts.h"
#include "ui/TolviDialog.h"

class QGridLayout;
class QHBoxLayout;
class QLabel;

namespace ui {

class CBoldButton;
class CSpeechQueue;
class CTolviAppData;
class CTolviComboBox;
class CTrayComboBox;

// Selects the first item carrying the value; false (selection unchanged) when none does.
bool SelectItemByData(IComboBox& combo, int value);
// The selected item's data; -1 when nothing is selected.
int GetSelectedItemData(const IComboBox& combo);
// Shown: shown and enabled; not shown: disabled and hidden. Nothing when there is no such control.
void ShowControl(CTolviDialog& dialog, int controlId, bool show);

class COptionDialogBase : public CTolviDialog {
 public:
  COptionDialogBase(CTolviApp& app, int templateId, QWidget* parent);
  ~COptionDialogBase() override;

  // Focus handlers.
  void OnButtonSetFocus();
  void OnComboSetFocus();
  void OnTrayComboSetFocus();
  void OnEditSetFocus();
  // A list's selection handler: a change the user made in the focused list is spoken.
  void SpeakListChange(CTolviComboBox* list, bool trayRule);

  void done(int result) override;
  // The class library's Cancel (Esc) does nothing here.
  void reject() override {}

 protected:
  // Building: rows of a label and its control, then the buttons side by side.
  template <class T>
  T* AddRow(int labelId, const char* label, T* control, QWidget* after = nullptr) {
    AddRowWidgets(labelId, label, control, after);
    return control;
  }
  QLabel* AddLabelRow(int labelId, const char* label);
  CBoldButton* AddButton(int id, const char* text, std::function<void()> onClick);
  CTolviComboBox* AddList(int labelId, const char* label, int id);
  CTrayComboBox* AddTrayList(int labelId, const char* label, int id);

  // Set-up steps.
  void SayOpeningText(int stringId);
  void PlaceOverTabControl();
  void MakeDefaultButton(int id);
  void ApplyLanguage(int captionId, const std::vector<ControlText>& texts, const std::vector<int>& fontIds);

  // Says the closing text and ends the dialog.
  void EndWith(int closingStringId, int result);
  // The Default button's confirmation.
  void SayDefaultText(int stringId);
  void closeEvent(QCloseEvent* e) override;
  void showEvent(QShowEvent* e) override;
  virtual void OnCloseCommand() = 0;

  // Focus arriving at and leaving a control of this dialog (leaving runs first).
  virtual void OnControlSetFocus(QWidget* w);
  virtual void OnControlKillFocus(QWidget*) {}
  // The tray lists use the tray focus rule unless a dialog says otherwise.
  bool m_bTrayFocusRule = true;

  // Tray lists: the selected tray's value text and its description.
  void SayTrayValue(int controlId, bool stopSpeechFirst);
  bool SayTrayValueInfo(int controlId);
  // True when the list's selected tray carries any tray flag (no selection and Auto carry none).
  bool SelectedTrayFlagged(const CTrayComboBox& list);

  // Moves the focus with the speech made unstoppable during the move.
  void MoveFocusKeepingSpeech(QWidget* w);

  CSpeechQueue& Speech();
  CTolviAppData& Data();
  void SpeakControls(const std::vector<int>& ids);
  void SpeakShortcutsOf(const std::string& section, const std::vector<int>& ids);

 private:
  void AddRowWidgets(int labelId, const char* label, QWidget* control, QWidget* after);
  void OnFocusChanged(QWidget* now);

  QGridLayout* grid_;
  QHBoxLayout* buttons_;
  int row_ = 0;
  bool ending_ = false;
  bool movingBack_ = false;
  bool shown_ = false;
  QPointer<QWidget> lastFocus_;
};

}  // namespace ui
