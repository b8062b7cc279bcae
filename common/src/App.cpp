#include "common/App.h"

namespace {
std::atomic<CWinApp*> g_app{nullptr};
}

CWinApp::CWinApp() : m_nThreadID(win::GetCurrentThreadId()) { g_app.store(this); }

CWinApp::~CWinApp() {
  CWinApp* self = this;
  g_app.compare_exchange_strong(self, nullptr);
}

CWinApp* AfxGetApp() { return g_app.load(); }
