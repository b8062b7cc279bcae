// TarnelClientLib: the router. Started by activation ("/Embedding" or "/Automation") it serves
// until its last object is released; started by hand it shows its log window until that closes.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <cstring>

#include "LogDlg.h"
#include "TarnelClientLib.h"
#include "common/App.h"
#include "common/AppLock.h"
#include "common/Logger.h"
#include "platform/qtloop.h"

using namespace win;

namespace {

int g_termPipe[2] = {-1, -1};
void OnTerm(int) {
  const char c = 't';
  (void)!::write(g_termPipe[1], &c, 1);
}

class CTarnelClientLibApp : public CWinApp {
 public:
  explicit CTarnelClientLibApp(bool embedded) : m_bEmbedded(embedded) {}
  bool m_bEmbedded;
};

bool IsEmbeddedStart(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "/Embedding") == 0 || std::strcmp(argv[i], "/Automation") == 0 ||
        std::strcmp(argv[i], "-Embedding") == 0 || std::strcmp(argv[i], "-Automation") == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (!RuntimeFolderServes("TarnelClientLib")) return 1;
  qtloop::UseOffscreenWithoutDisplay();
  QApplication qt(argc, argv);
  CTarnelClientLibApp app(IsEmbeddedStart(argc, argv));
  if (FAILED(CoInitialize())) {
    std::fprintf(stderr, "OLE initialization failed.  Make sure that the OLE libraries are the correct version.\n");
    return 1;
  }
  if (::pipe2(g_termPipe, O_CLOEXEC) == 0) {
    struct sigaction sa {};
    sa.sa_handler = OnTerm;
    ::sigaction(SIGTERM, &sa, nullptr);
  }
  int code = 0;
  {
    CTarnelClientLibObjects objects;
    SetLogAppName("TarnelClientLib");
    RegisterWithLogServer();
    if (!objects.serviceFactory.Register()) {
      PostLogMessage(LOG_TYPE_ERROR, "TarnelClientLib: the service object's class could not be offered", nullptr);
    }
    if (app.m_bEmbedded) {
      // 0x803: the last object and lock are gone. Other thread messages (calls for objects
      // of this apartment) go to the handler that was there.
      ThreadMessageHandler calls = SetThreadMessageHandler(nullptr);
      SetThreadMessageHandler([calls, &objects](const MSG& msg) -> LRESULT {
        if (msg.message == WM_UNLOCKED_AND_OUT) {
          // A client that came in meanwhile keeps the router (creations run on this thread too).
          if (CAppLock::LockCount() != 0) return 0;
          // New clients start a new router from now on; one that reached this one too late
          // is dropped and asks again.
          objects.serviceFactory.Revoke();
          PostQuitMessage(0);
          return 0;
        }
        return calls ? calls(msg) : 0;
      });
      qtloop::DescriptorWatch term(g_termPipe[0], [] { PostQuitMessage(0); });
      code = qtloop::Exec();
    } else {
      CTarnelClientLibDlg dlg;
      // A service object held while the window runs keeps the program's lock taken.
      ComPtr<IUnknown> service;
      objects.serviceFactory.GetClassFactory()->CreateInstance(nullptr, IID_IUnknown, service.OutVoid());
      // 0x803 leaves the window open.
      ThreadMessageHandler calls = SetThreadMessageHandler(nullptr);
      SetThreadMessageHandler([calls](const MSG& msg) -> LRESULT {
        return msg.message == WM_UNLOCKED_AND_OUT || !calls ? 0 : calls(msg);
      });
      qtloop::DescriptorWatch term(g_termPipe[0], [&dlg] { dlg.reject(); });
      qtloop::MessagePump pump;
      dlg.show();
      dlg.exec();
      service.Reset();
    }
    objects.serviceFactory.Revoke();
    SetThreadMessageHandler(nullptr);
  }
  ShutdownLogging();
  return code;
}
