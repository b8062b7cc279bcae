// The manual control dialog on the offscreen platform: each button's session operation, a start
// from a connection description file, the shutdown when it closes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "MachSvcsDlg.h"
#include "platform/sysmenu.h"

namespace {

struct MachSvcsDialog : ::testing::Test {
  static void SetUpTestSuite() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "machsvcs_dialog_test";
    static char* argv[] = {name, nullptr};
    // Kept for the life of the program: Qt's input devices go with it at exit.
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
  }
  CTarnelMachSvcsDlg::Session Recorder() {
    return {[this](const std::string& text) {
              calls.push_back("start:" + text);
              return true;
            },
            [this] { calls.push_back("stop"); return true; }, [this] { calls.push_back("restart"); return true; },
            [this] { calls.push_back("shutdown"); return true; }};
  }
  std::vector<std::string> calls;
};

TEST_F(MachSvcsDialog, ButtonsDriveTheSession) {
  CTarnelMachSvcsDlg d(Recorder());
  EXPECT_EQ(d.windowTitle().toStdString(), "TarnelMachSvcs");
  for (int id : {CTarnelMachSvcsDlg::IDC_STOP, CTarnelMachSvcsDlg::IDC_RESTART, CTarnelMachSvcsDlg::IDC_SHUTDOWN})
    static_cast<QPushButton*>(d.Control(id))->click();
  EXPECT_EQ(calls, (std::vector<std::string>{"stop", "restart", "shutdown"}));
  EXPECT_EQ(static_cast<QPushButton*>(d.Control(CTarnelMachSvcsDlg::IDC_START))->text().toStdString(), "Start");
  // OK shuts the session down once, then the dialog closes.
  calls.clear();
  d.accept();
  d.close();
  EXPECT_EQ(calls, (std::vector<std::string>{"shutdown"}));
}

TEST_F(MachSvcsDialog, WindowMenuHoldsTheAboutEntry) {
  CTarnelMachSvcsDlg d(Recorder());
  sysmenu::SystemMenu* menu = sysmenu::SystemMenu::Of(&d);
  ASSERT_NE(menu, nullptr);
  const QList<QAction*> actions = menu->Menu()->actions();
  ASSERT_FALSE(actions.isEmpty());
  EXPECT_EQ(actions.back()->text().toStdString(), "&About TarnelMachSvcs...");
  EXPECT_EQ(sysmenu::SystemMenu::CommandId(actions.back()), 16);
}

TEST_F(MachSvcsDialog, StartsFromAWholeFile) {
  char pattern[] = "/tmp/mdlgXXXXXX";
  const std::string dir = mkdtemp(pattern);
  std::ofstream(dir + "/conx.xml") << "<TarnelDoc><kivoConxInfo:ConnectionInfo/></TarnelDoc>";
  CTarnelMachSvcsDlg d(Recorder());
  EXPECT_TRUE(d.StartFromFile(dir + "/conx.xml"));
  EXPECT_FALSE(d.StartFromFile(dir + "/missing.xml"));
  EXPECT_FALSE(d.StartFromFile(dir));
  EXPECT_EQ(calls, (std::vector<std::string>{"start:<TarnelDoc><kivoConxInfo:ConnectionInfo/></TarnelDoc>"}));
  std::filesystem::remove_all(dir);
  calls.clear();
  d.reject();
  EXPECT_EQ(calls, (std::vector<std::string>{"shutdown"}));
}

// A key pressed and released on the widget with the focus.
void Key(int key) {
  QWidget* w = QApplication::focusWidget();
  ASSERT_NE(w, nullptr);
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier), release(QEvent::KeyRelease, key, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QApplication::sendEvent(w, &release);
  QApplication::processEvents();
}

// By keyboard alone: Tab moves from button to button, Space and Enter press the one with the
// focus, Escape closes the dialog after one shutdown.
TEST_F(MachSvcsDialog, KeysDriveTheButtonsAndEscapeCloses) {
  CTarnelMachSvcsDlg d(Recorder());
  d.show();
  d.activateWindow();
  d.Control(CTarnelMachSvcsDlg::IDC_STOP)->setFocus(Qt::TabFocusReason);
  QApplication::processEvents();
  ASSERT_EQ(QApplication::focusWidget(), d.Control(CTarnelMachSvcsDlg::IDC_STOP));
  Key(Qt::Key_Space);
  Key(Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), d.Control(CTarnelMachSvcsDlg::IDC_RESTART));
  Key(Qt::Key_Return);
  EXPECT_EQ(calls, (std::vector<std::string>{"stop", "restart"}));
  EXPECT_TRUE(d.isVisible());
  Key(Qt::Key_Escape);
  EXPECT_FALSE(d.isVisible());
  EXPECT_EQ(d.result(), QDialog::Rejected);
  EXPECT_EQ(calls, (std::vector<std::string>{"stop", "restart", "shutdown"}));
}

}  // namespace
