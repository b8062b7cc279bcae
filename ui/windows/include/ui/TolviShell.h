// The program Tolvi: its start-up and exit steps, one instance per user, and the machine profile
// chosen by the brand letter.
#pragma once

#include <QLocalServer>
#include <QSocketNotifier>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "ui/App.h"

namespace speech {
class Voice;
}

namespace ui {

class CSpeechQueue;
class CTolviApp;

// The profile of the setting "Brand" (the whole text, case-sensitive); an unknown one gives
// Quarn. Logs which one was chosen.
std::unique_ptr<CMachine> ConfigureMachine(const std::string& brand, CTolviAppData& app);

// One Tolvi per user: a lock file and a local socket in the per-user runtime folder. The first
// holds the lock and listens; a later start asks it to raise its window and ends.
class CSingleInstance {
 public:
  explicit CSingleInstance(std::string folder);
  ~CSingleInstance();
  // True when this process is the first; it then listens and calls onRaise for each request.
  bool Acquire(std::function<void()> onRaise);
  // Asks the first to raise its window; true when it answered.
  bool ActivatePreviousInstance(int waitMs);
  std::string SocketPath() const { return folder_ + "/Tolvi.sock"; }

 private:
  std::string folder_;
  int lock_ = -1;
  std::unique_ptr<QLocalServer> server_;
};

// Start-up, the run of the main window, exit. Files beside the program: Tolvi.ini, Tolvi.lang,
// TolviConfig.ini; the settings from "./508conf.xml".
// The missing-key message of the texts: a message box with the default caption and OK.
void ShowMissingKeyMessage(const std::string& text);

class CTolviProgram {
 public:
  struct Paths {
    std::string programDir;  // where the texts and images are
    std::string runtimeDir;  // the per-user runtime folder
    std::string settings = "./508conf.xml";
  };
  // The main window: made after the options are loaded; gets the application object.
  using MainWindowFactory = std::function<std::unique_ptr<QWidget>(CTolviApp&)>;

  CTolviProgram(Paths paths, MainWindowFactory makeMainWindow);
  ~CTolviProgram();

  // The start-up steps; false when the program is to end at once (another instance runs).
  bool InitInstance(std::function<bool()> startBridge = {},
                    std::function<std::unique_ptr<speech::Voice>()> makeVoice = {});
  // Shows the main window and runs until it closes.
  int Run();
  void ExitInstance();

  CTolviAppData& Data() { return data_; }
  CTolviApp* App() { return app_.get(); }
  QWidget* MainWindow() { return main_.get(); }
  // The main window to the front (the second start's request).
  void RaiseMainWindow();

 private:
  // SIGTERM, SIGINT, SIGHUP and SIGQUIT close the main window as its close button does, so that
  // what this program started ends with it.
  void CloseOnSignals();

  Paths paths_;
  MainWindowFactory makeMainWindow_;
  CTolviAppData data_;
  std::unique_ptr<CSingleInstance> instance_;
  std::unique_ptr<CTexts> texts_;
  std::unique_ptr<COptions> options_;
  std::unique_ptr<CConfig> config_;
  std::unique_ptr<speech::Voice> voice_;
  std::unique_ptr<CSpeechQueue> speech_;
  std::unique_ptr<CTolviApp> app_;
  std::unique_ptr<QWidget> main_;
  std::unique_ptr<QSocketNotifier> signals_;
  bool comInitialised_ = false;
};

}  // namespace ui
