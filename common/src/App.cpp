#include "common/App.h"

#include "common/Logger.h"
#include "platform/profile.h"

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
