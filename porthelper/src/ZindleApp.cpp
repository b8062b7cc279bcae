/*
 * Passes list updates to the dialog window as posted messages and turns device problems into error
 * log records.
 */
#include "ZindleApp.h"

#include "common/Logger.h"
#include "platform/devices.h"

CZindleApp* ZindleApp() { return dynamic_cast<CZindleApp*>(AfxGetApp()); }

bool CZindleApp::PostListReset(int index) {
  // Read once, so the null check and the post use the same handle even if the dialog changes it
  // meanwhile.
  const win::HWND wnd = m_dialogWindow.load();
  return wnd != nullptr && win::PostMessage(wnd, WM_LIST_RESET, static_cast<win::WPARAM>(index), 0);
}

bool CZindleApp::PostListString(int index, const std::string& text) {
  const win::HWND wnd = m_dialogWindow.load();
  if (wnd == nullptr) return false;
  auto* copy = new Bstr(text);
  if (win::PostMessage(wnd, WM_LIST_ADD_STRING, static_cast<win::WPARAM>(index), reinterpret_cast<win::LPARAM>(copy))) {
    return true;
  }
  delete copy;
  return false;
}

void RouteDeviceProblemsToLog() {
  devices::SetDeviceProblemSink([](const std::string& text) { PostLogMessage(LOG_TYPE_ERROR, text); });
}
