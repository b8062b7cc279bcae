// The Confirm Tray dialog: the trays waiting for the user to confirm their paper, the size,
// colour and type the copier reported for the selected one, and the confirmation sent to the
// copier. It closes itself once no tray waits any more.
#pragma once

#include <string>

#include "ui/OptionDialog.h"

namespace ui {

class CTolviEditBox;

class CConfirmTray : public COptionDialogBase {
 public:
  static constexpr int kTemplate = 131;
  static constexpr int kTrayList = 1502, kColorList = 1504, kTypeList = 1506, kSizeList = 1508;
  static constexpr int kWidthEdit = 1511, kHeightEdit = 1514;
  static constexpr int kConfirm = 1516, kCancel = 1517, kDefault = 1518;

  CConfirmTray(CTolviApp& app, QWidget* parent);

  void FillTrayLists();
  void OnConfirm();
  void OnCancel();
  void OnDefault();

  void UpdateControls() override;
  void OnStatusChange(const CStatusMap& row, bool set) override;
  void SayControlValue(int controlId, bool stopSpeechFirst) override;
  void SayControlHelp(bool brief) override;
  void OnDestroy() override;
  void SpeakHelp() override;
  void SpeakShortcuts() override;
  void SpeakAllControls() override {}

  // The paper-tray-config request the dialog's values give.
  std::string ConfirmationRequest();

  std::string m_strWidth, m_strHeight;
  bool m_bClosing = false;

 protected:
  void OnCloseCommand() override;
  void OnControlKillFocus(QWidget* w) override;

 private:
  int SelectedTray();
  void CheckRange(CTolviEditBox* edit);
  // "Type the width (height) in inches, from ... to ...", the selected tray's range.
  std::string RangeHelp(bool width);
  void OnEditChanged(CTolviEditBox* edit);

  CTrayComboBox* trays_;
  CTolviComboBox* colors_;
  CTolviComboBox* types_;
  CTolviComboBox* sizes_;
  CTolviEditBox* width_;
  CTolviEditBox* height_;
};

// Runs the dialog modally over the main dialog.
void RunConfirmTrayDialog(CTolviApp& app, QWidget* parent);

}  // namespace ui
