// The version chooser: lets a person pick which installed version of the service-tool software
// to use (the last used, the default, one picked from the installed folders) or abort the
// connection. Its result is the chosen installation folder (empty: abort).
#pragma once

#include <QDialog>
#include <QWidget>
#include <string>

class QButtonGroup;
class QComboBox;
class QLabel;
class QListWidget;

class CAutoVerHdlerChoiceDlg : public QDialog {
 public:
  enum ControlId {
    IDC_LAST_VERSION = 1006,
    IDC_CHOOSE = 1007,
    IDC_ABORT = 1008,
    IDC_LAST_TEXT = 1009,
    IDC_VERSIONS = 1010,
    IDC_BUILDS = 1011,
    IDC_BUILD_LABEL = 1013,
    IDC_DEFAULT_VERSION = 1014,
    IDC_DEFAULT_TEXT = 1015,
  };
  static constexpr int kResourceId = 105;

  explicit CAutoVerHdlerChoiceDlg(QWidget* parent = nullptr);

  // Reads the settings and fills the lists (done when the dialog opens).
  void OnInitDialog();
  const std::string& ChosenFolder() const { return chosen_; }
  // A control by its id (radio buttons, lists, labels).
  QWidget* Control(int id) const;
  // The folder holding the installed versions: <InstallDrive folder>/Brevant/Talmo/.
  const std::string& Root() const { return root_; }

  void reject() override;  // Cancel: the same as aborting

 private:
  void OnRadio(int id);
  void OnVersionChanged();
  void OnBuildChanged();
  void FillBuildList(const std::string& folder);
  void ShowLists(bool shown);

  std::string lastVersion_, defaultVersion_, installDrive_, apiPath_, root_, chosen_;
  QButtonGroup* radios_ = nullptr;
  QComboBox* versions_ = nullptr;
  QComboBox* builds_ = nullptr;
  QLabel* buildLabel_ = nullptr;
  QLabel* lastText_ = nullptr;
  QLabel* defaultText_ = nullptr;
  bool filling_ = false;
};

// The hidden window that owns the chooser.
class CAutoVerHandler : public QWidget {
 public:
  CAutoVerHandler();
  CAutoVerHdlerChoiceDlg& Chooser() { return chooser_; }

 private:
  QListWidget* list_;
  CAutoVerHdlerChoiceDlg chooser_;
};
