// Zindle, the port helper. "/Embedding" or "/Automation": serves "ZindleP.Application" until its
// last object is gone. Otherwise: shows the dialog with the lists of an object of its own.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZindleApp.h"
#include "ZindleDlg.h"
#include "ZindleDlgAutoProxy.h"
#include "common/App.h"
#include "common/AppLock.h"
#include "common/Logger.h"
#include "common/StaFactory.h"
#include "platform/qtloop.h"

using namespace win;

namespace {

const CRuntimeClass kZindleAutoProxyClass{"CZindleDlgAutoProxy",
                                         []() -> IDispatch* { return new CZindleDlgAutoProxy; }};

// In construction order; destroyed in the reverse order at exit.
CZindleApp theApp;
COleObjectSTAFactory g_zindleFactory(CLSID_ZindleP, &kZindleAutoProxyClass, false, kZindleProgId);

constexpr const char* kOleInitFailed =
    "OLE initialization failed.  Make sure that the OLE libraries are the correct version.";

bool IsEmbedding(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "/Embedding") == 0 || std::strcmp(argv[i], "/Automation") == 0) return true;
  }
  return false;
}

// Embedded: the main thread waits for the last object to go.
int RunEmbedded() {
  MSG msg;
  while (GetMessage(&msg, nullptr, 0, 0) > 0) {
    if (msg.hwnd == nullptr && msg.message == WM_UNLOCKED_AND_OUT) {
      PostQuitMessage(0);
      continue;
    }
    DispatchMessage(&msg);
  }
  return 0;
}

// Stand-alone: the program's own object, initialised and enumerated, shown in the dialog.
int RunStandAlone(int argc, char** argv) {
  qtloop::UseOffscreenWithoutDisplay();
  QApplication qapp(argc, argv);
  // The main thread's queue (its object's calls and notifier, the dialog's list messages) is
  // served inside Qt's loop.
  qtloop::MessagePump pump;
  theApp.m_pAutoProxy = new CZindleDlgAutoProxy;
  theApp.m_pAutoProxy->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&theApp.m_pAutoDispatch));
  DISPPARAMS none;
  theApp.m_pAutoDispatch->Invoke(DISPID_InitializeServer, DISPATCH_METHOD, &none, nullptr);
  theApp.m_pAutoDispatch->Invoke(DISPID_EnumCommunicationPorts, DISPATCH_METHOD, &none, nullptr);
  {
    CZindleDlg dlg(theApp.m_pAutoDispatch);
    theApp.SetMainWnd(dlg.GetSafeHwnd());
    dlg.show();
    dlg.exec();
    theApp.SetMainWnd(nullptr);
  }
  return 0;
}

void ExitInstance() {
  ShutdownLogging();
  g_zindleFactory.Revoke();
  if (theApp.m_pAutoDispatch != nullptr) {
    theApp.m_pAutoDispatch->Release();
    theApp.m_pAutoDispatch = nullptr;
  }
  if (theApp.m_pAutoProxy != nullptr) {
    theApp.m_pAutoProxy->Release();
    theApp.m_pAutoProxy = nullptr;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!RuntimeFolderServes("Zindle")) return 1;
  RegisterZindleInterfaces();
  if (FAILED(CoInitialize())) {
    std::fprintf(stderr, "%s\n", kOleInitFailed);
    PostLogMessage(LOG_TYPE_ERROR, kOleInitFailed);
    return 1;
  }
  RouteDeviceProblemsToLog();
  SetLogAppName("Zindle");
  RegisterWithLogServer();
  theApp.m_bEmbedded = IsEmbedding(argc, argv);
  if (!g_zindleFactory.Register()) {
    PostLogMessage(LOG_TYPE_ERROR, "Zindle : the class ZindleP.Application cannot be offered");
    if (theApp.m_bEmbedded) {
      ExitInstance();
      return 1;
    }
  }
  const int code = theApp.m_bEmbedded ? RunEmbedded() : RunStandAlone(argc, argv);
  ExitInstance();
  return code;
}
