#include "common/App.h"

#include <cstdio>

#include "common/Logger.h"
#include "platform/profile.h"
#include "platform/runtime_folder.h"

namespace {
std::atomic<CWinApp*> g_app{nullptr};
}

CWinApp::CWinApp() : m_nThreadID(win::GetCurrentThreadId()) {
  g_app.store(this);
  // Settings files that cannot be read, or lines that make no sense, become error records.
  win::SetProfileProblemSink(
      [](const std::string& text) { PostLogMessage(LOG_TYPE_ERROR, text.c_str(), nullptr); });
}

CWinApp::~CWinApp() {
  CWinApp* self = this;
  g_app.compare_exchange_strong(self, nullptr);
}

CWinApp* AfxGetApp() { return g_app.load(); }

bool RuntimeFolderServes(const char* program) {
  std::string problem;
  if (win::RuntimeFolderUsable(&problem)) return true;
  std::fprintf(stderr, "%s: %s\n", program, problem.c_str());
  PostLogMessage(LOG_TYPE_ERROR, std::string(program) + ": " + problem, nullptr);
  return false;
}
