// The Transparency Dividers dialog: blank or imaged divider sheets between transparencies, and
// the tray they come from.
#pragma once

#include "ui/OptionDialog.h"

namespace ui {

class CTransparencyDividersDlg : public COptionDialogBase {
 public:
  static constexpr int kTemplate = 132;
  static constexpr int kDividersList = 1602, kTrayList = 1604, kOk = 1605, kCancel = 1606, kDefault = 1607;

  CTransparencyDividersDlg(CTolviApp& app, QWidget* parent, int dividers, int tray);

  int m_nDividers;
  int m_nTray;  // -1: the preferred tray

  void UpdateControls() override;
  void OnStatusChange(const CStatusMap& row, bool set) override;
  void SayControlValue(int controlId, bool stopSpeechFirst) override;
  bool SayValueInfo(int controlId, bool onlyWhenFound) override;
  void SpeakHelp() override;
  void SpeakShortcuts() override;
  void SpeakAllControls() override;

  void OnOk();
  void OnCancel();
  void OnDefault();

 protected:
  void OnCloseCommand() override { OnCancel(); }

 private:
  CTolviComboBox* dividers_;
  CTrayComboBox* trays_;
};

// Runs the dialog modally over the main dialog; on OK the choices are updated and true is returned.
bool RunTransparencyDividersDialog(CTolviApp& app, QWidget* parent, int& dividers, int& tray);

}  // namespace ui
