// Tolvi: the accessible copier UI that the user starts.
#include <QApplication>
#include <QIcon>

#include "platform/objlink.h"
#include "platform/qtloop.h"
#include "ui/TolviApp.h"
#include "ui/TolviDlg.h"
#include "ui/TolviShell.h"

int main(int argc, char** argv) {
  qtloop::UseOffscreenWithoutDisplay();
  QApplication qapp(argc, argv);
  qtloop::MessagePump pump;
  const std::string dir = QCoreApplication::applicationDirPath().toStdString();
  qapp.setWindowIcon(QIcon(QString::fromStdString(dir + "/Tolvi128.png")));
  ui::CTolviProgram program({dir, win::RuntimeFolder()},
                            [](ui::CTolviApp& app) { return std::make_unique<ui::CTolviDlg>(app); });
  if (!program.InitInstance()) return 0;
  const int rc = program.Run();
  program.ExitInstance();
  return rc;
}
