// Tolvi: the accessible copier UI that the user starts.
#include <QApplication>
#include <QIcon>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "platform/objlink.h"
#include "platform/qtloop.h"
#include "ui/SpeechQueue.h"
#include "ui/StatusPane.h"
#include "ui/TolviApp.h"
#include "ui/TolviDialog.h"
#include "ui/TolviShell.h"

namespace {

// The main window: the status pane and the way out, with the idle test and the message line's
// expiry on their timers.
class CMainWindow : public ui::CTolviDialog {
 public:
  explicit CMainWindow(ui::CTolviApp& app) : CTolviDialog(app, ui::IMainWindow::kMainTemplate) {
    setWindowTitle(QStringLiteral("Tolvi"));
    auto* layout = new QVBoxLayout(this);
    pane_ = new ui::CStatusPane(app.Data(), this);
    layout->addWidget(pane_);
    auto* exit = new QPushButton(QStringLiteral("E&xit"), this);
    layout->addWidget(exit);
    connect(exit, &QPushButton::clicked, this, &QDialog::accept);
    app.m_pMainDialog = this;
    app.m_pStatusPane = pane_;
    OnInitDialog();
    connect(&connectTimer_, &QTimer::timeout, this, [&app] { app.CheckIdle(); });
    connect(&pumpTimer_, &QTimer::timeout, this, [this, &app] {
      pane_->ExpireMessage();
      app.Speech().PumpSpeech();
    });
    connectTimer_.start(10000);
    pumpTimer_.start(2000);
    resize(640, 240);
  }

 private:
  ui::CStatusPane* pane_;
  QTimer connectTimer_, pumpTimer_;
};

}  // namespace

int main(int argc, char** argv) {
  qtloop::UseOffscreenWithoutDisplay();
  QApplication qapp(argc, argv);
  qtloop::MessagePump pump;
  const std::string dir = QCoreApplication::applicationDirPath().toStdString();
  qapp.setWindowIcon(QIcon(QString::fromStdString(dir + "/Tolvi128.png")));
  ui::CTolviProgram program({dir, win::RuntimeFolder()},
                            [](ui::CTolviApp& app) { return std::make_unique<CMainWindow>(app); });
  if (!program.InitInstance()) return 0;
  const int rc = program.Run();
  program.ExitInstance();
  return rc;
}
