/*
 * Starts the program, keeps it to one running instance and takes it down again. InitInstance
 * builds the objects in dependency order, Run shows the main window and enters the event loop,
 * ExitInstance ends logging, speech and COM, and the destructor releases what is left. data_ holds
 * raw pointers to objects owned by this class's smart pointers, so each pointer is set after its
 * object is built and the teardown order matters. A second start meets the first through a lock
 * file and a local socket, and closing signals reach the event loop through a pipe.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QApplication>
#include <QDeadlineTimer>
#include <QFont>
#include <QLocalSocket>
#include <QMessageBox>
#include <QThread>

#include "common/Logger.h"
#include "platform/objlink.h"
#include "platform/speech.h"
#include "platform/thread.h"
#include "ui/Controls.h"
#include "ui/SpeechQueue.h"
#include "ui/TolviApp.h"
#include "ui/TolviDlg.h"
#include "ui/TolviShell.h"


namespace ui {

namespace {
// Both messages end in a line feed because each side waits for canReadLine before it compares the
// whole line, terminator included.
const char kRaise[] = "raise\n";
const char kRaised[] = "raised\n";

constexpr int kClosingSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
// Process-wide because a signal handler gets no object to work on; -1 tells CloseOnSignals that
// the pipe has not been made yet.
int g_signalPipe[2] = {-1, -1};
// This can interrupt any code, so it only calls write, which is async-signal-safe, and puts errno
// back for the code it interrupted. The logging and closing happen later, in the notifier of
// CloseOnSignals.
void OnSignal(int number) {
  const int saved = errno;
  const char c = static_cast<char>(number);
  (void)!::write(g_signalPipe[1], &c, 1);
  errno = saved;
}
}  // namespace

std::unique_ptr<CMachine> ConfigureMachine(const std::string& brand, CTolviAppData& app) {
  struct Row {
    const char* brand;
    const char* log;
  };
  static const Row rows[] = {
      {"B", "Configuring for quarn"},   {"L", "Configuring for ferlo"},    {"S", "Configuring for talmo"},
      {"A", "Configuring for DRUST"},   {"P", "Configuring for Wexal."},   {"X", "Configuring for Pradow."},
      {"J", "Configuring for Ostel."},  {"R", "Configuring for Solvik."},  {"N", "Configuring for Hembry."},
      {"M", "Configuring for Civra."},
  };
  for (const Row& r : rows) {
    if (brand != r.brand) continue;
    PostLogMessage(LOG_TYPE_TRACE, r.log);
    // The Quarn profile serves the Solvik family.
    return CreateMachine(brand == "R" ? "B" : brand, app);
  }
  // An unknown or empty brand is logged and gets the "B" profile instead of stopping the start.
  PostLogMessage(LOG_TYPE_ERROR, "Unrecognized machine brand identifier - " + brand);
  return CreateMachine("B", app);
}

// ---- one instance ----------------------------------------------------------------------------

CSingleInstance::CSingleInstance(std::string folder) : folder_(std::move(folder)) {}

// The server closes before the lock is released, so a new instance that gets the lock cannot have
// its fresh socket disturbed by this one closing. Closing the descriptor drops the lock; the lock
// file stays on disk.
CSingleInstance::~CSingleInstance() {
  if (server_) server_->close();
  if (lock_ >= 0) ::close(lock_);
}

// False means the lock could not be taken and the caller should hand over to the running instance.
// Trouble with the folder, the lock file or the socket still gives true, so the program starts
// without that protection.
bool CSingleInstance::Acquire(std::function<void()> onRaise) {
  if (folder_.empty()) {
    // Without a private folder nothing can be shared safely: run alone.
    PostLogMessage(LOG_TYPE_ERROR, "No runtime folder: this start does not look for another Tolvi");
    return true;
  }
  // O_CLOEXEC keeps the descriptor out of programs started from here; a child that inherited it
  // would hold the lock after this program ended.
  lock_ = ::open((folder_ + "/Tolvi.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock_ < 0) {
    PostLogMessage(LOG_TYPE_ERROR, "Cannot open the instance lock in " + folder_);
    return true;
  }
  if (::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_);
    lock_ = -1;
    return false;
  }
  // The lock is ours: a socket left behind by an ended instance goes.
  QLocalServer::removeServer(QString::fromStdString(SocketPath()));
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(QString::fromStdString(SocketPath()))) {
    PostLogMessage(LOG_TYPE_ERROR, "Cannot listen for a second start: " + server_->errorString().toStdString());
    return true;
  }
  QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this, onRaise] {
    while (QLocalSocket* s = server_->nextPendingConnection()) {
      QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      QObject::connect(s, &QLocalSocket::readyRead, s, [s, onRaise] {
        // A request may arrive in pieces, so a part without its line feed waits for the next
        // readyRead, up to 64 bytes.
        if (!s->canReadLine()) {
          if (s->bytesAvailable() > 64) s->abort();  // not ours
          return;
        }
        const QByteArray line = s->readLine();
        if (line != kRaise) {
          PostLogMessage(LOG_TYPE_ERROR, "Unknown request on the instance socket");
          s->abort();
          return;
        }
        PostLogMessage(LOG_TYPE_TRACE, "A second start asks for this window");
        if (onRaise) onRaise();
        // The answer goes out after onRaise has returned, so the waiting start ends only once the
        // request was handled.
        s->write(kRaised);
        s->flush();
      });
    }
  });
  return true;
}

// Only a failed connection is tried again until waitMs runs out. Once connected, the first answer
// decides, and silence or another text gives false.
bool CSingleInstance::ActivatePreviousInstance(int waitMs) {
  // The first may hold the lock a moment before it listens.
  QDeadlineTimer deadline(waitMs);
  while (!deadline.hasExpired()) {
    QLocalSocket s;
    s.connectToServer(QString::fromStdString(SocketPath()));
    // One attempt waits a second at most and never past the deadline: with 300 ms left it waits
    // 300, not 1000.
    if (s.waitForConnected(static_cast<int>(std::min<qint64>(1000, deadline.remainingTime())))) {
      s.write(kRaise);
      s.flush();
      while (!s.canReadLine() && s.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
      }
      if (s.canReadLine() && s.readLine() == kRaised) return true;
      return false;
    }
    // A refused connection fails at once, so without this pause the loop would spin.
    QThread::msleep(50);
  }
  return false;
}

// ---- the program -----------------------------------------------------------------------------

CTolviProgram::CTolviProgram(Paths paths, MainWindowFactory makeMainWindow)
    : paths_(std::move(paths)), makeMainWindow_(std::move(makeMainWindow)) {}

CTolviProgram::~CTolviProgram() {
  if (signals_) {
    // The default actions come back before the notifier goes; otherwise a signal would be written
    // to a pipe that nobody reads and be lost.
    for (int number : kClosingSignals) ::signal(number, SIG_DFL);
    signals_.reset();
  }
  // The main window was built on *app_, so it goes first. The raw pointers in data_ are cleared
  // before speech_ goes, and speech_ goes before the voice it was attached to.
  main_.reset();
  app_.reset();
  data_.m_pMainDlg = nullptr;
  data_.m_pSpeech = nullptr;
  speech_.reset();
  voice_.reset();
  data_.m_pMachine.reset();
  data_.ClearMediaSizeRanges();
}

void ShowMissingKeyMessage(const std::string& text) {
  // No owner and not modal: the box waits beside the dialogs without running a loop of its own.
  auto* box = new QMessageBox(QMessageBox::NoIcon, QString(), QString::fromStdString(text), QMessageBox::Ok);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setModal(false);
  box->show();
}

// Returns false only when another instance holds the lock, and then nothing past step 2 has been
// built. The steps depend on each other, so check what a step reads before moving it.
bool CTolviProgram::InitInstance(std::function<bool()> startBridge,
                                 std::function<std::unique_ptr<speech::Voice>()> makeVoice) {
  // 1. The language strings.
  auto language = std::make_shared<CLanguageStrings>();
  language->Load(paths_.programDir + "/Tolvi.lang");
  // 2. One instance.
  instance_ = std::make_unique<CSingleInstance>(paths_.runtimeDir);
  if (!instance_->Acquire([this] { RaiseMainWindow(); })) {
    if (!instance_->ActivatePreviousInstance(static_cast<int>(win::ScaledTimeout(10000))))
      PostLogMessage(LOG_TYPE_ERROR, "Another Tolvi runs but did not answer");
    return false;
  }
  // 3. The application font.
  QFont::insertSubstitution("Arial Black", "Liberation Sans");
  QFont::insertSubstitution("Arial", "Liberation Sans");
  QFont::insertSubstitution("MS Sans Serif", "DejaVu Sans");
  QFont font("Arial Black");
  font.setPixelSize(19);
  font.setBold(true);
  font.setStyleStrategy(QFont::NoAntialias);
  SetApplicationFont(font);
  // 4-5. Qt's sockets need no start; the object link does.
  win::CoInitialize();
  comInitialised_ = true;
  // 6. The logger.
  SetLogAppName("Brevant Pagewise");
  RegisterWithLogServer();
  // 7. The bridge; from here on a signal that ends this program ends what it started too.
  CloseOnSignals();
  texts_ = std::make_unique<CTexts>(paths_.programDir + "/Tolvi.ini", language);
  texts_->SetMissingKeyReporter(ShowMissingKeyMessage);
  data_.m_pTexts = texts_.get();
  app_ = std::make_unique<CTolviApp>(data_);
  // Set before StartHalbrinClient, which calls this function if there is one and otherwise runs
  // the program beside this one. Its result is not checked here: the start goes on without a
  // bridge.
  app_->m_startBridge = std::move(startBridge);
  app_->StartHalbrinClient();
  // 8. The voice.
  voice_ = makeVoice ? makeVoice() : speech::CreateVoiceFromEnvironment();
  speech_ = std::make_unique<CSpeechQueue>(data_);
  speech_->AttachVoice(voice_.get());
  data_.m_pSpeech = speech_.get();
  // 9-10. The options beside the program.
  options_ = std::make_unique<COptions>(paths_.programDir + "/TolviConfig.ini");
  data_.m_pOptions = options_.get();
  // The callback uses speech_, so the options can be loaded only after the speech queue exists.
  options_->Load([this](int volume) { speech_->SetSpeechVolume(volume); });
  // 11. The main window.
  main_ = makeMainWindow_(*app_);
  // 12. The settings.
  config_ = std::make_unique<CConfig>(paths_.settings);
  // The brand that picks the machine profile is read here, so this must come before
  // ConfigureMachine.
  config_->Load();
  data_.m_pConfig = config_.get();
  // 13. The machine profile.
  data_.m_pMachine = ConfigureMachine(config_->m_strBrand, data_);
  return true;
}

int CTolviProgram::Run() {
  if (!main_) return 0;
  // The main dialog runs for the life of the program.
  if (auto* dlg = dynamic_cast<CTolviDlg*>(main_.get())) {
    // The configuration and machine profile are set by now; they were not yet when InitInstance
    // constructed the window.
    dlg->OnInitDialog();
    // The end of the main dialog ends the event loop even if other windows, such as a missing-key
    // box, are still open.
    QObject::connect(dlg, &QDialog::finished, qApp, [] { QCoreApplication::exit(0); });
  } else {
    QObject::connect(qApp, &QApplication::lastWindowClosed, qApp, &QCoreApplication::quit);
  }
  main_->show();
  main_->activateWindow();
  return QApplication::exec();
}

void CTolviProgram::CloseOnSignals() {
  // The pipe is made once per process and reused. Non-blocking ends keep the handler from stalling
  // on a full pipe and let the read loop below stop when the pipe is empty.
  if (g_signalPipe[0] < 0 && ::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    PostLogMessage(LOG_TYPE_ERROR, "Cannot watch for signals", std::strerror(errno));
    return;
  }
  signals_ = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
  QObject::connect(signals_.get(), &QSocketNotifier::activated, signals_.get(), [this] {
    char number = 0;
    // Drains all waiting signals, so several that arrive together lead to one close.
    while (::read(g_signalPipe[0], &number, 1) == 1) {
      PostLogMessage(LOG_TYPE_TRACE, "Closing on signal " + std::to_string(static_cast<int>(number)));
    }
    if (main_)
      main_->close();
    else
      QCoreApplication::quit();
  });
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART resumes many interrupted system calls, which would otherwise fail with EINTR.
  sa.sa_flags = SA_RESTART;
  for (int number : kClosingSignals) ::sigaction(number, &sa, nullptr);
}

void CTolviProgram::RaiseMainWindow() {
  // A raise request can arrive before the main window exists; it is then ignored.
  if (!main_ || CTolviDlg::RaiseExistingWindow()) return;
  if (main_->isMinimized()) main_->showNormal();
  main_->raise();
  main_->activateWindow();
  // The window last active above it (a dialog it opened) comes up too.
  if (QWidget* modal = QApplication::activeModalWidget()) {
    modal->raise();
    modal->activateWindow();
  }
}

void CTolviProgram::ExitInstance() {
  // The flag is cleared at the end, so a second call does nothing.
  if (!comInitialised_) return;
  ShutdownLogging();
  data_.m_pSpeech = nullptr;
  speech_.reset();
  voice_.reset();
  win::CoUninitialize();
  comInitialised_ = false;
}

}  // namespace ui
