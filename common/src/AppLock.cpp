#include "common/AppLock.h"

#include <atomic>
#include <cstdio>

#include "common/App.h"
#include "common/Logger.h"

namespace {
std::atomic<win::LONG> g_lockCount{0};

void LogCount(const char* format) {
  char text[64];
  std::snprintf(text, sizeof text, format, static_cast<int>(g_lockCount.load()));
  PostLogMessage(LOG_TYPE_TRACE, text, nullptr);
}
}  // namespace

void CAppLock::LockApp() {
  ++g_lockCount;
  LogCount("CAppLock::LockApp [%d]\n");
}

void CAppLock::UnlockApp() {
  // Only the value the decrement itself returns decides, so one caller sees each return to zero.
  if (--g_lockCount != 0) {
    LogCount("CAppLock::UnlockApp [%d]\n");
    return;
  }
  // The last object may be released on another thread while the program ends: the application
  // object is held while it is used.
  WithApp([](CWinApp& app) {
    if (win::HWND wnd = app.GetMainWnd()) {
      PostLogMessage(LOG_TYPE_TRACE, "Sending UnlockedAndOut msg to MainWnd\n", nullptr);
      win::PostMessage(wnd, WM_UNLOCKED_AND_OUT, 0, 0);
    } else {
      PostLogMessage(LOG_TYPE_TRACE, "Sending UnlockedAndOut msg to main thread\n", nullptr);
      win::PostThreadMessage(app.GetMainThreadId(), WM_UNLOCKED_AND_OUT, 0, 0);
    }
  });
}

win::LONG CAppLock::LockCount() { return g_lockCount.load(); }
