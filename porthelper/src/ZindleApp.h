// The port helper's application object: what the program keeps for its whole run, and the
// dialog's list messages.
#pragma once

#include <string>

#include "common/App.h"
#include "platform/objlink.h"

constexpr win::UINT WM_LIST_RESET = 0x800;       // wParam list index
constexpr win::UINT WM_LIST_ADD_STRING = 0x801;  // wParam list index, lParam Bstr* (the handler deletes it)
constexpr int kZindleListCount = 4;

class CZindleDlgAutoProxy;

class CZindleApp : public CWinApp {
 public:
  // Posts WM_LIST_RESET to the dialog; false when there is no dialog window.
  bool PostListReset(int index);
  // Posts WM_LIST_ADD_STRING with a copy of text; false (the copy freed) when there is no dialog
  // window or the post fails.
  bool PostListString(int index, const std::string& text);

  void SetDialogWindow(win::HWND hwnd) { m_dialogWindow = hwnd; }
  win::HWND GetDialogWindow() const { return m_dialogWindow; }

  // The result of the security set-up: there is none to make here, so it stands as succeeded.
  bool m_bComSecurityInitialized = true;
  bool m_bEmbedded = false;
  // Stand-alone: the program's own automation object and its IDispatch.
  CZindleDlgAutoProxy* m_pAutoProxy = nullptr;
  win::IDispatch* m_pAutoDispatch = nullptr;

 private:
  std::atomic<win::HWND> m_dialogWindow{nullptr};
};

// The application object when it is a CZindleApp, else null.
CZindleApp* ZindleApp();

// Problems that the device source finds become error records.
void RouteDeviceProblemsToLog();
