/*
 * Keeps one result, chosen_, in step with what is selected on the dialog: the constructor builds
 * and wires the widgets, OnInitDialog loads the settings and seeds chosen_, and each later click
 * or list change rewrites it as root_, version, slash, build. The version and build names are
 * folder names read from disk. OnInitDialog has to run before a choice is made, since root_ is
 * empty until then. While the code itself fills the lists, filling_ mutes their change handlers.
 */
#include "AutoVerHandler.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <vector>

#include "common/XmlConfig.h"
#include "platform/module_path.h"

namespace fs = std::filesystem;

namespace {

// The folders inside a folder, by name; "." entries and the excluded names left out.
std::vector<std::string> Folders(const std::string& folder, bool exclude) {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that is missing or can't be opened gives an end iterator through ec, so the caller
  // gets an empty list.
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (!e.is_directory(ec)) continue;
    std::string name = e.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    if (exclude && (name == "Ulvo" || name == "Infrastructure")) continue;
    names.push_back(name);
  }
  // Directory order is unspecified. OnVersionChanged relies on this sort when it takes the last
  // build; it compares text, so 004 comes before 005 because the names have equal width.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

CAutoVerHdlerChoiceDlg::CAutoVerHdlerChoiceDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Version Chooser");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(
      "The automatic version handler cannot find a suitable version of Skarp.  Please make a choice from", this));
  layout->addWidget(new QLabel(
      "the list below.  The Cancel button is the same as choosing to abort Skarp connection to machine.", this));
  auto* group = new QGroupBox("Version Choices", this);
  auto* grid = new QGridLayout(group);
  radios_ = new QButtonGroup(this);
  auto radio = [&](int id, const char* text, int row) {
    auto* b = new QRadioButton(text, group);
    // The decimal id doubles as the object name, which is how Control finds the widget.
    b->setObjectName(QString::number(id));
    radios_->addButton(b, id);
    grid->addWidget(b, row, 0);
  };
  radio(IDC_LAST_VERSION, "Continue connection with last used Skarp version:", 0);
  radio(IDC_DEFAULT_VERSION, "Continue connection with default Skarp version:", 1);
  radio(IDC_CHOOSE, "Choose a version from the list to the right", 2);
  radio(IDC_ABORT, "Abort Skarp connection to machine", 3);
  lastText_ = new QLabel("00.00.000", group);
  // Both texts are placeholders until OnInitDialog sets the configured versions.
  defaultText_ = new QLabel("00.00.000", group);
  versions_ = new QComboBox(group);
  builds_ = new QComboBox(group);
  buildLabel_ = new QLabel("Build:", group);
  lastText_->setObjectName(QString::number(IDC_LAST_TEXT));
  defaultText_->setObjectName(QString::number(IDC_DEFAULT_TEXT));
  versions_->setObjectName(QString::number(IDC_VERSIONS));
  builds_->setObjectName(QString::number(IDC_BUILDS));
  buildLabel_->setObjectName(QString::number(IDC_BUILD_LABEL));
  grid->addWidget(lastText_, 0, 1);
  grid->addWidget(defaultText_, 1, 1);
  grid->addWidget(versions_, 2, 1);
  grid->addWidget(buildLabel_, 2, 2);
  grid->addWidget(builds_, 2, 3);
  layout->addWidget(group);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(buttons);
  QObject::connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, this, [this] { reject(); });
  // idClicked comes from a click, not from setChecked, so OnInitDialog can preselect a button
  // without running OnRadio.
  QObject::connect(radios_, &QButtonGroup::idClicked, this, [this](int id) { OnRadio(id); });
  // Unlike the radio signal, currentIndexChanged also fires when code changes the list, hence the
  // filling_ test in both handlers.
  QObject::connect(versions_, &QComboBox::currentIndexChanged, this, [this](int) { OnVersionChanged(); });
  QObject::connect(builds_, &QComboBox::currentIndexChanged, this, [this](int) { OnBuildChanged(); });
  ShowLists(false);
}

QWidget* CAutoVerHdlerChoiceDlg::Control(int id) const {
  // The search goes through nested children, so controls inside the group box are found too; an
  // unknown id gives null.
  return findChild<QWidget*>(QString::number(id));
}

void CAutoVerHdlerChoiceDlg::ShowLists(bool shown) {
  versions_->setVisible(shown);
  buildLabel_->setVisible(shown);
  builds_->setVisible(shown);
}

void CAutoVerHdlerChoiceDlg::OnInitDialog() {
  XmlConfig config;
  radios_->button(IDC_LAST_VERSION)->setChecked(true);
  lastVersion_ = config.GetString("SoftwareVersions", "LastSkarpVersion", "00.00.000");
  defaultVersion_ = config.GetString("SoftwareVersions", "DefaultSkarpVersion", "00.00.000");
  lastText_->setText(QString::fromStdString(lastVersion_));
  defaultText_->setText(QString::fromStdString(defaultVersion_));
  installDrive_ = config.GetString("PathSettings", "InstallDrive", "C");
  apiPath_ = config.GetString("PathSettings", "APIPath", win::ModuleDirectory());
  root_ = installDrive_ + "/Brevant/Talmo/";
  // The preselected button stands for this folder, and no click handler runs for it, so the result
  // is set here.
  chosen_ = apiPath_;
  // Adding the first item to an empty combo box selects it and signals a change, which would
  // overwrite chosen_ with the first version found.
  filling_ = true;
  versions_->clear();
  for (const std::string& v : Folders(root_, true)) versions_->addItem(QString::fromStdString(v));
  builds_->clear();
  // Only a path below root_ with at least five more characters can be split into version and
  // build. With root_ followed by 01.00/003, the version is 01.00 and the build, starting one past
  // the slash, is 003. Otherwise the build list stays empty.
  if (chosen_.rfind(root_, 0) == 0 && chosen_.size() >= root_.size() + 5) {
    const std::string version = chosen_.substr(root_.size(), 5);
    // findText gives -1 for a version that isn't in the list, which leaves nothing selected.
    versions_->setCurrentIndex(versions_->findText(QString::fromStdString(version)));
    if (chosen_.size() > root_.size() + 5) {
      FillBuildList(root_ + version);
      builds_->setCurrentIndex(builds_->findText(QString::fromStdString(chosen_.substr(root_.size() + 6, 3))));
    }
  }
  filling_ = false;
}

void CAutoVerHdlerChoiceDlg::FillBuildList(const std::string& folder) {
  builds_->clear();
  for (const std::string& b : Folders(folder, false)) builds_->addItem(QString::fromStdString(b));
}

void CAutoVerHdlerChoiceDlg::OnRadio(int id) {
  switch (id) {
    case IDC_LAST_VERSION:
      ShowLists(false);
      // The folder is read again from the APIPath setting; LastSkarpVersion supplies only the text
      // shown beside the button.
      chosen_ = XmlConfig().GetString("PathSettings", "APIPath", win::ModuleDirectory());
      break;
    case IDC_DEFAULT_VERSION:
      ShowLists(false);
      // Turns the dotted version into a path: 02.01.005 gives 02.01, then a slash and the last
      // three characters, 005. A value of five characters or fewer names just the version folder.
      chosen_ = root_ + defaultVersion_.substr(0, 5);
      if (defaultVersion_.size() > 5) {
        chosen_ += '/';
        chosen_ += defaultVersion_.substr(defaultVersion_.size() - 3);
      }
      break;
    case IDC_CHOOSE:
      ShowLists(true);
      // Starts from what the lists already hold, so the choice has a folder before either list is
      // touched.
      chosen_ = root_ + versions_->currentText().toStdString();
      if (!builds_->currentText().isEmpty()) {
        chosen_ += '/';
        chosen_ += builds_->currentText().toStdString();
      }
      break;
    case IDC_ABORT:
      ShowLists(false);
      // An empty folder is how the caller recognises an abort.
      chosen_.clear();
      break;
    default:
      break;
  }
}

void CAutoVerHdlerChoiceDlg::OnVersionChanged() {
  if (filling_) return;
  const std::string version = versions_->currentText().toStdString();
  chosen_ = root_ + version;
  filling_ = true;
  FillBuildList(chosen_);
  // Preselects the last build in sorted order. With no builds the index is -1, the text is empty
  // and chosen_ stays at the version folder.
  builds_->setCurrentIndex(builds_->count() - 1);
  filling_ = false;
  if (!builds_->currentText().isEmpty()) {
    chosen_ += '/';
    chosen_ += builds_->currentText().toStdString();
  }
}

void CAutoVerHdlerChoiceDlg::OnBuildChanged() {
  // An emptied list also signals a change, with no current text; acting on it would leave a path
  // ending in a slash.
  if (filling_ || builds_->currentText().isEmpty()) return;
  chosen_ = root_ + versions_->currentText().toStdString() + "/" + builds_->currentText().toStdString();
}

void CAutoVerHdlerChoiceDlg::reject() {
  // Cleared before the base class finishes the dialog, so code reacting to its signals already
  // sees the abort.
  chosen_.clear();
  QDialog::reject();
}

// The list is freed by its Qt parent. The chooser is a member that also has this window as parent;
// it is destroyed first and leaves the child list, so it isn't deleted twice.
CAutoVerHandler::CAutoVerHandler() : list_(new QListWidget(this)), chooser_(this) {
  setWindowTitle("KIVO/ Application");
  list_->setObjectName("1");
}
