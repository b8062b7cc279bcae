// What the main dialog does when the copier's connection takes the keys away from the user: the
// About window closes with the dialogs over the main dialog, and Exit, given the keys by the
// program, asks before it closes Tolvi, so that a key meant for a window that just closed does
// not end the program.
#include <QCoreApplication>

#include "ui/About.h"
#include "ui/SpeechQueue.h"
#include "ui/TolviDlg.h"

namespace ui {

void CTolviDlg::ExitPressed() {
  if (!exitAsks_) {
    OnClose();
    return;
  }
  exitAsks_ = false;
  App().Speech().StopSpeech(0);
  SayId(kExitAgainText, 4, 40, 3, false, 10);
}

void CTolviDlg::RunAbout() {
  CAboutDlg about(App().Texts(), App().Speech(), QCoreApplication::applicationDirPath().toStdString() + "/Tolvi140.png",
                  this);
  about_ = &about;
  about.exec();
  about_ = nullptr;
}

}  // namespace ui
