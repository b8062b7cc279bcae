// The application object's program-wide duties: starting the bridge, the idle rule.
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>

#include <cerrno>
#include <fstream>
#include <string>

#include "common/Logger.h"
#include "ui/SpeechQueue.h"
#include "ui/TolviApp.h"
#include "ui/TolviDialog.h"

namespace ui {

bool CTolviApp::StartHalbrinClient() {
  PostLogMessage(LOG_TYPE_TRACE, "Starting HalbrinClient");
  if (m_startBridge) return m_startBridge();
  // The bridge beside this program, never one found through the working folder.
  const QString program = QCoreApplication::applicationDirPath() + "/HalbrinClient";
  const std::string path = program.toStdString();
  int error = 0;
  if (::access(path.c_str(), X_OK) != 0) {
    error = errno;
  } else {
    // Its own process: none of this program's handles go with it.
    QProcess bridge;
    bridge.setProgram(program);
    bridge.setWorkingDirectory(QDir::currentPath());
    bridge.setStandardInputFile(QProcess::nullDevice());
    bridge.setStandardOutputFile(QProcess::nullDevice());
    bridge.setStandardErrorFile(QProcess::nullDevice());
    errno = 0;
    qint64 pid = 0;
    if (!bridge.startDetached(&pid)) error = errno ? errno : ENOEXEC;
    if (error == 0) NoteStartedBridge(pid);
  }
  if (error == 0) return true;
  PostLogMessage(LOG_TYPE_ERROR, "Couldn't start 508 client, error code " + std::to_string(error), path);
  return false;
}

void CTolviApp::NoteStartedBridge(long long pid) {
  if (!StartedBridgeRuns()) m_bridgePid = pid;
}

bool CTolviApp::StartedBridgeRuns() const {
  if (m_bridgePid <= 0 || ::kill(static_cast<pid_t>(m_bridgePid), 0) != 0) return false;
  // A detached bridge that ended is a zombie until its new parent reaps it.
  std::ifstream stat("/proc/" + std::to_string(m_bridgePid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t name = line.rfind(')');
  const char state = name != std::string::npos && name + 2 < line.size() ? line[name + 2] : '?';
  return state != 'Z' && state != 'X';
}

bool CTolviApp::OnUserInput() {
  m_dwLastInput = m_tick();
  if (!m_bIdle) return false;
  m_bIdle = false;
  Speech().SayString(88, 3, 60, 1, false, 10);
  if (m_pStatusPane) m_pStatusPane->ClearMessageLine();
  CloseSubDialog();
  ResetJobSettingsUnlessTaken();
  if (m_pMainDialog) m_pMainDialog->SaySystemStatus();
  return true;
}

void CTolviApp::ResetJobSettingsUnlessTaken() {
  // A glass job between its originals goes on with the settings it was started with: its next
  // original takes them (a one-sided setting would start another job).
  const int job = data_.JobState();
  if (m_pMainKeys && job != 1 && job != 2) m_pMainKeys->ResetJobSettings();
}

void CTolviApp::CheckIdle() {
  if (m_bIdle || m_tick() - m_dwLastInput <= kIdleMs) return;
  m_bIdle = true;
  const std::string text = Texts().IniString(89);
  if (m_pStatusPane)
    m_pStatusPane->ShowMessage(text, 0, true, 3, 60, 1, true);
  else
    Speech().SayText(text, 3, 60, 1, true, 0);
}

void CTolviApp::CloseSubDialog() {
  if (m_pCurrentDialog && m_pCurrentDialog != m_pMainDialog) m_pCurrentDialog->close();
}

}  // namespace ui
