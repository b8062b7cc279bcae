// The Preferences dialog: the six user options as on/off lists, stored on OK.
#pragma once

#include "ui/OptionDialog.h"

namespace ui {

class COptionDialog : public COptionDialogBase {
 public:
  static constexpr int kTemplate = 129;
  static constexpr int kOk = 1407, kCancel = 1408, kDefault = 1410;
  // The lists in their order, each with the option it shows.
  static constexpr int kLists[6] = {1402, 1415, 1411, 1404, 1413, 1406};

  COptionDialog(CTolviApp& app, QWidget* parent);
  CTolviComboBox* List(int controlId);

  void SpeakHelp() override;
  void SpeakShortcuts() override;
  void SpeakAllControls() override;
  void OnOk();
  void OnCancel();
  void OnDefault();
  // The class library's Cancel ends this dialog without a word.
  void reject() override { QDialog::reject(); }

 protected:
  void OnCloseCommand() override { OnCancel(); }

 private:
  bool* Option(int list);
};

// Runs the Preferences dialog modally over the main dialog; true on OK.
bool RunPreferencesDialog(CTolviApp& app, QWidget* parent);

}  // namespace ui
