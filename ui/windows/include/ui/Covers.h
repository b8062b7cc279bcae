// The Covers dialogs: one covers choice with one images list and one covers tray, or (for the
// families with separate front and back covers) images and a tray for each cover.
#pragma once

#include <vector>

#include "ui/OptionDialog.h"

namespace ui {

// What both Covers dialogs share; each images list is paired with its tray list.
class CCoversDialogBase : public COptionDialogBase {
 public:
  static constexpr int kCoversList = 1702, kOk = 1707, kCancel = 1708, kDefault = 1709;

  struct Pair {
    int imagesId, trayId;
    int images = 0;
    int tray = -1;  // -1: the preferred tray
  };

  int m_nCovers = 0;
  std::vector<Pair> m_pairs;

  void UpdateControls() override;
  void OnStatusChange(const CStatusMap& row, bool set) override;
  void SayControlValue(int controlId, bool stopSpeechFirst) override;
  bool SayValueInfo(int controlId, bool onlyWhenFound) override;
  void SpeakHelp() override;

  void OnOk();
  void OnCancel();
  void OnDefault();

 protected:
  CCoversDialogBase(CTolviApp& app, int templateId, QWidget* parent, int covers, std::vector<Pair> pairs);
  // Builds the buttons and runs the set-up once the lists exist.
  void Init(const std::vector<int>& imagesTexts, int captionId, const std::vector<ControlText>& texts,
            const std::vector<int>& fontIds);
  // Whether the covers choice uses the pair's cover.
  virtual bool PairUsed(size_t pair, int covers) const = 0;
  // The value information text that follows an images list's own.
  virtual int ImagesInfoText(size_t pair, int covers, int images) const = 0;

  void OnCloseCommand() override { OnCancel(); }
  void OnControlKillFocus(QWidget* w) override;

  CTolviComboBox* List(int id);
  CTrayComboBox* TrayList(int id);

 private:
  void CheckImagedCovers();
  int CoversIndex();
};

class CCoversDlg : public CCoversDialogBase {
 public:
  static constexpr int kTemplate = 130;
  static constexpr int kImagesList = 1704, kTrayList = 1706;

  CCoversDlg(CTolviApp& app, QWidget* parent, int covers, int images, int tray);
  void SpeakShortcuts() override;
  void SpeakAllControls() override;
  int Images() const { return m_pairs[0].images; }
  int Tray() const { return m_pairs[0].tray; }

 protected:
  bool PairUsed(size_t, int covers) const override { return covers != 0; }
  int ImagesInfoText(size_t, int covers, int images) const override {
    return images == 1 ? 2910 + covers : 2913 + covers;
  }
};

class CCovers2Dlg : public CCoversDialogBase {
 public:
  static constexpr int kTemplate = 146;
  static constexpr int kFrontImages = 1053, kFrontTray = 1054, kBackImages = 1055, kBackTray = 1056;

  CCovers2Dlg(CTolviApp& app, QWidget* parent, int covers, int frontImages, int frontTray, int backImages,
              int backTray);
  void SpeakShortcuts() override;
  void SpeakAllControls() override;

 protected:
  // Covers 1 front only, 2 back only, 3 both.
  bool PairUsed(size_t pair, int covers) const override {
    return pair == 0 ? covers == 1 || covers == 3 : covers == 2 || covers == 3;
  }
  int ImagesInfoText(size_t pair, int, int images) const override {
    return pair == 0 ? (images <= 3 ? 2911 : 2914) : (images <= 3 ? 2912 : 2915);
  }
};

// Run modally over the main dialog; on OK the choices are updated and true is returned.
bool RunCoversDialog(CTolviApp& app, QWidget* parent, int& covers, int& images, int& tray);
bool RunCovers2Dialog(CTolviApp& app, QWidget* parent, int& covers, int& frontImages, int& frontTray,
                      int& backImages, int& backTray);

}  // namespace ui
