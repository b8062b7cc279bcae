// Pictures of Tolvi's windows for a person to look at: each dialog drawn on a real X server
// (Xvfb, started here on a free display) and saved as a PNG in the build's test-artifacts/.
// Nothing is compared. A window joins with one row in Windows().
#include <unistd.h>

#include "WindowsFixture.h"
#include "XDesktop.h"
#include "ui/About.h"
#include "ui/ConfirmTray.h"
#include "ui/Covers.h"
#include "ui/Preferences.h"
#include "ui/TolviDlg.h"
#include "ui/TransparencyDividers.h"
#include "ui/StatusPane.h"
#include "ui/TripleA.h"

namespace uitest {
namespace {

XDesktop* g_desktop = nullptr;
std::string g_skip, g_why;

class ScreenshotTest : public WindowsFixture {
 protected:
  static void SetUpTestSuite() {
    if (e2e::FindProgram("Xvfb").empty()) {
      g_skip = "Xvfb is not installed";
      return;
    }
    g_desktop = new XDesktop;
    g_desktop->Start("xvfb", &g_why);
  }
  static void TearDownTestSuite() {
    delete g_desktop;
    g_desktop = nullptr;
  }
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    // A desktop that did not start fails each test with what was seen.
    ASSERT_TRUE(g_why.empty()) << g_why;
    WindowsFixture::SetUp();
    // The shipped texts, not the echo set.
    Build("B", false);
    app_.m_pMainDlg = model_.get();
  }
};

// What a window is made with: the application object, its data, and a main window to sit on
// (its tab control, 1011, places the option dialogs).
struct Context {
  ui::CTolviApp& app;
  ui::CTolviAppData& data;
  QWidget* main;
};

struct Window {
  const char* name;
  std::function<std::unique_ptr<QWidget>(Context&)> make;
};

// The main dialog, configured and ready, on one of its pages.
std::unique_ptr<QWidget> MainPage(Context& c, int page) {
  auto d = std::make_unique<ui::CTolviDlg>(c.app);
  d->OnInitDialog();
  d->Model().m_nConnectionState = 5;
  d->UpdateControls();
  d->SelectTab(page, true);
  return d;
}

// One row per window (and per page of the main dialog).
std::vector<Window> Windows() {
  return {
      {"about", [](Context& c) {
         return std::make_unique<ui::CAboutDlg>(c.data.Texts(), *c.data.m_pSpeech,
                                                std::string(COPIER_BIN_DIR) + "/Tolvi140.png", c.main);
       }},
      {"triplea", [](Context& c) { return std::make_unique<ui::TRIPLEA>(c.data.Texts().Language(), c.main); }},
      {"status-pane", [](Context& c) {
         auto pane = std::make_unique<ui::CStatusPane>(c.data);
         pane->resize(600, 130);
         pane->AddMessage(ui::CStatusMessage{7, 501, 0, 50, 10011, 11011, 0x06, 1, false});
         pane->AddMessage(ui::CStatusMessage{11, 910, 0, 50, 10032, 11032, 0x21, -1, false});
         pane->ShowMessage("The copier is ready to copy.", 0, false, 2, 50, 3, false);
         return pane;
       }},
      {"confirm-tray", [](Context& c) { return std::make_unique<ui::CConfirmTray>(c.app, c.main); }},
      {"preferences", [](Context& c) { return std::make_unique<ui::COptionDialog>(c.app, c.main); }},
      {"covers", [](Context& c) { return std::make_unique<ui::CCoversDlg>(c.app, c.main, 1, 1, 2); }},
      {"covers2", [](Context& c) { return std::make_unique<ui::CCovers2Dlg>(c.app, c.main, 3, 1, 2, 1, 2); }},
      {"dividers", [](Context& c) { return std::make_unique<ui::CTransparencyDividersDlg>(c.app, c.main, 1, 2); }},
      {"main-page-1", [](Context& c) { return MainPage(c, 0); }},
      {"main-page-2", [](Context& c) { return MainPage(c, 1); }},
      {"main-page-3", [](Context& c) { return MainPage(c, 2); }},
  };
}

TEST_F(ScreenshotTest, EveryWindowIsDrawn) {
  const fs::path out = fs::path(COPIER_BUILD_DIR) / "test-artifacts" / "screenshots";
  fs::create_directories(out);
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  SetTraysOneToConfirm();
  QWidget main;
  main.setGeometry(40, 40, 900, 700);
  auto* tab = new QWidget(&main);
  ui::SetControlId(tab, ui::IMainWindow::kTabControl);
  tab->setGeometry(20, 40, 600, 500);
  main.show();
  Context context{*tolvi_, app_, &main};
  for (const Window& w : Windows()) {
    std::unique_ptr<QWidget> widget = w.make(context);
    widget->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(widget.get(), 30000)) << w.name;
    QApplication::processEvents();
    const fs::path file = out / (std::string(w.name) + ".png");
    fs::remove(file);
    EXPECT_TRUE(widget->grab().save(QString::fromStdString(file.string()))) << w.name;
    EXPECT_TRUE(fs::exists(file) && fs::file_size(file) > 0) << w.name;
    widget->close();
    Spoken();
  }
}

}  // namespace
}  // namespace uitest
