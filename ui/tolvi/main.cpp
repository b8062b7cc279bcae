// Tolvi: the accessible copier UI that the user starts.
#include <QApplication>
#include <QIcon>

#include "common/App.h"
#include "platform/objlink.h"
#include "platform/qtloop.h"
#include "ui/ConfirmTray.h"
#include "ui/Covers.h"
#include "ui/Preferences.h"
#include "ui/TolviDlg.h"
#include "ui/TolviShell.h"
#include "ui/TransparencyDividers.h"

namespace {

// The main dialog with the application's bridge start and idle test, and the dialogs it opens.
std::unique_ptr<QWidget> MakeMainDialog(ui::CTolviApp& app) {
  auto dlg = std::make_unique<ui::CTolviDlg>(app);
  // The plain pointer stays good after the return, because moving the unique_ptr hands over
  // ownership without moving the dialog; the hooks below capture it.
  ui::CTolviDlg* d = dlg.get();
  ui::CMainDialogHooks& h = d->Hooks();
  h.startBridge = [&app] { return app.StartHalbrinClient(); };
  h.checkIdle = [&app] { app.CheckIdle(); };
  h.runPreferences = [&app, d] { ui::RunPreferencesDialog(app, d); };
  h.runConfirmTray = [&app, d] { ui::RunConfirmTrayDialog(app, d); };
  // The int references pass straight through, so values chosen in the dialog land in the caller's
  // own variables.
  h.runCovers = [&app, d](int& mode, int& image, int& tray) { return ui::RunCoversDialog(app, d, mode, image, tray); };
  h.runCovers2 = [&app, d](int& mode, int& fi, int& ft, int& bi, int& bt) {
    return ui::RunCovers2Dialog(app, d, mode, fi, ft, bi, bt);
  };
  h.runDividers = [&app, d](int& dividers, int& tray) {
    return ui::RunTransparencyDividersDialog(app, d, dividers, tray);
  };
  // The application borrows the pane by address, so the pointer is good only while this dialog
  // lives.
  app.m_pStatusPane = &d->Pane();
  return dlg;
}

}  // namespace

int main(int argc, char** argv) {
  if (!RuntimeFolderServes("Tolvi")) return 1;
  // Must come before QApplication, whose constructor picks the platform plugin.
  qtloop::UseOffscreenWithoutDisplay();
  QApplication qapp(argc, argv);
  qtloop::MessagePump pump;
  // Qt needs the application object to exist before it can give this path.
  const std::string dir = QCoreApplication::applicationDirPath().toStdString();
  qapp.setWindowIcon(QIcon(QString::fromStdString(dir + "/Tolvi128.png")));
  // Declared last, so destroyed first, while the pump and QApplication still exist.
  ui::CTolviProgram program({dir, win::RuntimeFolder()},
                            [](ui::CTolviApp& app) { return MakeMainDialog(app); });
  // A refused start exits with 0, skipping both Run and ExitInstance.
  if (!program.InitInstance()) return 0;
  const int rc = program.Run();
  program.ExitInstance();
  return rc;
}
