// HalbrinClient: the bridge between the accessible UI and the router. One process serves one UI
// session and one machine connection.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "BridgeState.h"
#include "ClientLibConn.h"
#include "CommPump.h"
#include "HalbrinClientApp.h"
#include "HalbrinClientDlg.h"
#include "HalbrinFns.h"
#include "HalbrinSequenceBase.h"
#include "ThreadPuddle.h"
#include "common/App.h"
#include "common/Logger.h"
#include "platform/net.h"
#include "platform/objlink.h"
#include "platform/qtloop.h"

namespace {

// One bridge per user: a lock in the object link's runtime folder, taken before anything else.
int TakeInstanceLock() {
  const std::string folder = win::RuntimeFolder();
  if (folder.empty()) return -1;
  const int fd = open((folder + "/HalbrinClient.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The UI sockets' readiness, watched by Qt's loop on the main thread itself.
class QtReadWatch final : public net::ReadWatch {
 public:
  QtReadWatch(int fd, std::function<void()> readable) : notifier_(new QSocketNotifier(fd, QSocketNotifier::Read, Keeper())) {
    notifier_->setEnabled(false);
    QObject::connect(notifier_, &QSocketNotifier::activated, [readable = std::move(readable)] { readable(); });
  }
  // A socket may close inside its own notification: the notifier goes once the loop is back.
  ~QtReadWatch() override {
    notifier_->setEnabled(false);
    notifier_->deleteLater();
  }
  void Enable(bool on) override { notifier_->setEnabled(on); }

 private:
  static QObject* Keeper() {
    static auto* keeper = new QObject;  // for the life of the process
    return keeper;
  }
  QSocketNotifier* notifier_;
};

}  // namespace

int main(int argc, char** argv) {
  if (!RuntimeFolderServes("HalbrinClient")) return 1;
  bool automated = false;
  for (int i = 1; i < argc; ++i) {
    automated = automated || std::strcmp(argv[i], "/Embedding") == 0 || std::strcmp(argv[i], "/Automation") == 0 ||
                std::strcmp(argv[i], "-Embedding") == 0 || std::strcmp(argv[i], "-Automation") == 0;
  }
  const int lock = TakeInstanceLock();
  if (lock < 0) {
    // A bridge runs already: this start ends at once, and says why.
    constexpr const char* kRunning = "HalbrinClient : another HalbrinClient runs already; this start ends";
    std::fprintf(stderr, "%s\n", kRunning);
    PostLogMessage(LOG_TYPE_ERROR, kRunning);
    return 0;
  }
  if (automated) {
    // One bridge per user all the same: the bridge's classes are served from one place. It serves
    // no UI, so it takes none of the UI's ports, and says so.
    constexpr const char* kAutomation =
        "HalbrinClient : started for automation: serves automation clients only, not the UI (no UI port); "
        "a UI's bridge cannot start while it runs";
    std::fprintf(stderr, "%s\n", kAutomation);
    PostLogMessage(LOG_TYPE_TRACE, kAutomation);
  }
  qtloop::UseOffscreenWithoutDisplay();
  int qtArgc = 1;
  QApplication qapp(qtArgc, argv);
  qapp.setQuitOnLastWindowClosed(false);
  qtloop::MessagePump pump;
  net::WatchReadsInOwnLoop(
      [](int fd, std::function<void()> readable) { return std::make_unique<QtReadWatch>(fd, std::move(readable)); });

  // The program-wide objects, in their order.
  CCommPump commPump([] { return std::make_unique<CClientLibConn>(); });
  g_pCommPump = &commPump;
  L2ConnFactory();
  SetLogAppName("NoName");
  ThePuddle().SetCommPumpThreadIdSource([&commPump] { return commPump.GetThreadId(); });
  CHalbrinClientApp app;
  HalbrinFnsFactory();
  CHalbrinFns::SetSessionFactory([] { return new CHalbrinSequenceBase; });

  std::unique_ptr<CHalbrinClientDlg> dlg;
  if (!automated) {
    dlg = std::make_unique<CHalbrinClientDlg>();
    app.SetMainDialog(dlg.get());
  }
  int rc = 0;
  if (app.InitInstance(automated)) {
    if (dlg) {
      dlg->OnInitDialog();
      QObject::connect(dlg.get(), &QDialog::finished, [] { QCoreApplication::exit(0); });
      // The dialog is the session's holder, never meant to be seen: it is neither shown nor
      // activated (a shown one takes the screen reader's attention from the UI at every start).
      qtloop::Exec();
      app.SetMainDialog(nullptr);
      dlg.reset();
    } else {
      rc = qtloop::Exec();
    }
  }
  rc = app.ExitInstance() != 0 ? 1 : rc;
  CHalbrinFns::SetSessionFactory({});
  g_pCommPump = nullptr;
  close(lock);
  commPump.SetExitCode(rc);
  return rc;
}
