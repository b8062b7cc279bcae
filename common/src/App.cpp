#include "common/App.h"

#include <cstdio>
#include <mutex>

#include "common/Logger.h"
#include "platform/profile.h"
#include "platform/runtime_folder.h"

namespace {
std::atomic<CWinApp*> g_app{nullptr};
// Held while the object is used through WithApp and while it goes; never destroyed, for threads
// still running at exit.
std::mutex& AppLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
}

CWinApp::CWinApp() : m_nThreadID(win::GetCurrentThreadId()) {
  {
    std::lock_guard<std::mutex> hold(AppLock());
    g_app.store(this);
  }
  // Settings files that cannot be read, or lines that make no sense, become error records.
  win::SetProfileProblemSink(
      [](const std::string& text) { PostLogMessage(LOG_TYPE_ERROR, text.c_str(), nullptr); });
}

CWinApp::~CWinApp() {
  std::lock_guard<std::mutex> hold(AppLock());
  CWinApp* self = this;
  g_app.compare_exchange_strong(self, nullptr);
}

CWinApp* AfxGetApp() { return g_app.load(); }

bool WithApp(const std::function<void(CWinApp&)>& fn) {
  std::lock_guard<std::mutex> hold(AppLock());
  CWinApp* app = g_app.load();
  if (app == nullptr) return false;
  fn(*app);
  return true;
}

bool RuntimeFolderServes(const char* program) {
  std::string problem;
  if (win::RuntimeFolderUsable(&problem)) return true;
  std::fprintf(stderr, "%s: %s\n", program, problem.c_str());
  PostLogMessage(LOG_TYPE_ERROR, std::string(program) + ": " + problem, nullptr);
  return false;
}
