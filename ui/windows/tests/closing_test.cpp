// The main dialog closed (as a closing signal closes it) while a modal window is open over it:
// that window ends first, its loop returns, and the goodbye is said once.
#include <QPointer>
#include <QTimer>

#include "MainDialogFixture.h"
#include "platform/thread.h"
#include "ui/Covers.h"
#include "ui/TransparencyDividers.h"

namespace uitest {
namespace {

using ClosingTest = MainDialogFixture;

TEST_F(ClosingTest, EveryModalWindowEndsBeforeTheGoodbye) {
  const struct {
    const char* window;
    std::function<void()> run;  // returns once the window has ended
  } cases[] = {
      {"the user-number dialog", [this] { std::string pin; dlg_->RunTripleA(pin); }},
      {"About", [this] { dlg_->Hooks().runAbout(); }},
      {"Preferences", [this] { dlg_->Hooks().runPreferences(); }},
      {"Confirm Tray", [this] { dlg_->Hooks().runConfirmTray(); }},
      {"Covers",
       [this] {
         int mode = 0, image = 0, tray = -1;
         ui::RunCoversDialog(*tolvi_, dlg_.get(), mode, image, tray);
       }},
      {"Transparency Dividers",
       [this] {
         int dividers = 0, tray = -1;
         ui::RunTransparencyDividersDialog(*tolvi_, dlg_.get(), dividers, tray);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    SetTraysOneToConfirm();
    Open();
    bool opened = false, stayed = false;
    QTimer::singleShot(0, [&] {
      QPointer<QWidget> modal = QApplication::activeModalWidget();
      opened = modal && modal != dlg_.get();
      dlg_->close();
      stayed = opened && modal && modal->isVisible();
    });
    // A window that outlives the close would hold its loop for ever: ended here, and failed below.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
      if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget()); d && d != dlg_.get()) d->done(0);
    });
    guard.start(static_cast<int>(win::ScaledTimeout(20000)));
    c.run();
    ASSERT_TRUE(opened) << "no modal window was open";
    EXPECT_FALSE(stayed);
    EXPECT_TRUE(dlg_->Closing());
    int goodbyes = 0;
    for (const std::string& s : Spoken()) goodbyes += s.find("<59>") != std::string::npos;
    EXPECT_EQ(goodbyes, 1);
    dlg_.reset();
  }
}

}  // namespace
}  // namespace uitest
