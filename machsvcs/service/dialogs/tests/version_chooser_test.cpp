// The version chooser on the offscreen platform: the version list, each choice's folder, Cancel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QRadioButton>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "AutoVerHandler.h"
#include "platform/registry.h"

namespace fs = std::filesystem;

namespace {

// Gives each test its own temporary installation tree, settings file and registry file, so the
// chooser reads real folders without touching the machine's own.
class VersionChooser : public ::testing::Test {
 protected:
  // The platform variable has to be set before QApplication is built, which is when Qt picks its
  // platform.
  static void SetUpTestSuite() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps references to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "version_chooser_test";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
  }
  void SetUp() override {
    char pattern[] = "/tmp/chooserXXXXXX";
    dir = mkdtemp(pattern);
    // Two versions, one with a single build and one with two, beside the two names that the
    // version list excludes.
    for (const char* f : {"Brevant/Talmo/Ulvo", "Brevant/Talmo/Infrastructure", "Brevant/Talmo/01.00/003",
                          "Brevant/Talmo/02.01/004", "Brevant/Talmo/02.01/005"})
      fs::create_directories(dir + "/" + f);
    std::ofstream(dir + "/Brevant/Talmo/03.00") << "a file, not a version";
    // InstallDrive is the temporary folder here, not a drive letter, so the chooser's root becomes
    // its Brevant/Talmo/ folder. The last used and default versions differ, which lets the tests
    // tell the choices apart.
    std::ofstream(dir + "/config.xml") << "<config><PathSettings><InstallDrive>" << dir << "</InstallDrive><APIPath>"
                                       << dir << "/Brevant/Talmo/01.00/003</APIPath></PathSettings><SoftwareVersions>"
                                       << "<LastSkarpVersion>01.00.003</LastSkarpVersion>"
                                       << "<DefaultSkarpVersion>02.01.005</DefaultSkarpVersion></SoftwareVersions></config>";
    std::ofstream(dir + "/registry.ini") << "[Software\\BREVANT TOLVI Applications\\TOLVI]\nPath=" << dir << "/config.xml\n";
    win::SetRegistryFile(dir + "/registry.ini");
  }
  void TearDown() override {
    win::SetRegistryFile("");
    fs::remove_all(dir);
  }
  // A real click emits idClicked and so reaches OnRadio; setChecked would not.
  void Click(CAutoVerHdlerChoiceDlg& d, int id) { static_cast<QRadioButton*>(d.Control(id))->click(); }
  QComboBox* List(CAutoVerHdlerChoiceDlg& d, int id) { return static_cast<QComboBox*>(d.Control(id)); }

  std::string dir;
};

TEST_F(VersionChooser, ListsVersionsAndStartsAtTheApiPath) {
  CAutoVerHandler handler;
  CAutoVerHdlerChoiceDlg& d = handler.Chooser();
  d.OnInitDialog();
  EXPECT_EQ(handler.windowTitle().toStdString(), "KIVO/ Application");
  EXPECT_FALSE(handler.isVisible());
  EXPECT_EQ(d.windowTitle().toStdString(), "Version Chooser");
  QComboBox* versions = List(d, CAutoVerHdlerChoiceDlg::IDC_VERSIONS);
  // Five entries lie in the folder, but Ulvo, Infrastructure and the plain file 03.00 are left
  // out.
  ASSERT_EQ(versions->count(), 2);
  EXPECT_EQ(versions->itemText(0).toStdString(), "01.00");
  EXPECT_EQ(versions->itemText(1).toStdString(), "02.01");
  EXPECT_EQ(versions->currentText().toStdString(), "01.00");
  EXPECT_EQ(List(d, CAutoVerHdlerChoiceDlg::IDC_BUILDS)->currentText().toStdString(), "003");
  EXPECT_TRUE(static_cast<QRadioButton*>(d.Control(CAutoVerHdlerChoiceDlg::IDC_LAST_VERSION))->isChecked());
  EXPECT_EQ(d.ChosenFolder(), dir + "/Brevant/Talmo/01.00/003");
  // The dialog is never shown, so isVisible would be false regardless; isVisibleTo tells whether
  // the list itself is hidden.
  EXPECT_FALSE(versions->isVisibleTo(&d));
}

TEST_F(VersionChooser, EachChoiceGivesItsFolder) {
  CAutoVerHdlerChoiceDlg d;
  d.OnInitDialog();
  const std::string root = dir + "/Brevant/Talmo/";
  Click(d, CAutoVerHdlerChoiceDlg::IDC_DEFAULT_VERSION);
  EXPECT_EQ(d.ChosenFolder(), root + "02.01/005");
  Click(d, CAutoVerHdlerChoiceDlg::IDC_CHOOSE);
  EXPECT_TRUE(List(d, CAutoVerHdlerChoiceDlg::IDC_VERSIONS)->isVisibleTo(&d));
  // The lists still hold the selection made from APIPath at the start; clicking the default didn't
  // move them.
  EXPECT_EQ(d.ChosenFolder(), root + "01.00/003");
  // Another version: its builds, the last one chosen; then another build.
  List(d, CAutoVerHdlerChoiceDlg::IDC_VERSIONS)->setCurrentIndex(1);
  // Version 02.01 has builds 004 and 005, and the last is taken.
  EXPECT_EQ(d.ChosenFolder(), root + "02.01/005");
  // The index moves from 1 to 0; setting the current index again would emit no signal.
  List(d, CAutoVerHdlerChoiceDlg::IDC_BUILDS)->setCurrentIndex(0);
  EXPECT_EQ(d.ChosenFolder(), root + "02.01/004");
  Click(d, CAutoVerHdlerChoiceDlg::IDC_LAST_VERSION);
  // The picks made in the lists don't carry over: this choice goes back to APIPath.
  EXPECT_EQ(d.ChosenFolder(), root + "01.00/003");
  EXPECT_FALSE(List(d, CAutoVerHdlerChoiceDlg::IDC_VERSIONS)->isVisibleTo(&d));
  Click(d, CAutoVerHdlerChoiceDlg::IDC_ABORT);
  EXPECT_EQ(d.ChosenFolder(), "");
}

TEST_F(VersionChooser, CancelIsAbort) {
  CAutoVerHdlerChoiceDlg d;
  d.OnInitDialog();
  // Shows that a folder was set, so the empty result below comes from reject.
  EXPECT_FALSE(d.ChosenFolder().empty());
  d.reject();
  EXPECT_EQ(d.ChosenFolder(), "");
  EXPECT_EQ(d.result(), QDialog::Rejected);
}

}  // namespace
