#include "HalbrinClientApp.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "BridgeLog.h"
#include "ClientLibConn.h"
#include "HalbrinClientDlg.h"
#include "HalbrinFns.h"
#include "HalbrinSequenceBase.h"
#include "ThreadPuddle.h"
#include "common/AppLock.h"
#include "common/Logger.h"
#include "platform/module_path.h"
#include "platform/call_screen.h"

using namespace win;

namespace {

constexpr UINT WM_SET_CONNECTION_TITLE = WM_APP + 0x101;
constexpr UINT WM_LINK_LOST_BEFORE_CONNECTION = WM_APP + 0x102;
constexpr UINT_PTR kRouterCheckTimer = 1;
constexpr UINT kRouterCheckMs = 500;
// The router cuts off a client that leaves a call unanswered this long; a router lost within as
// long again after this process stood still that long was lost for that.
constexpr DWORD kRouterClientWaitMs = 5000;
constexpr UINT_PTR kUiWaitTimer = 2;

const ConnectionClass kDisconnected{1, "<disconnected/>", LOG_TYPE_ERROR, "Connection - disconnected"};
const ConnectionClass kConnected{2, "<connected/>", LOG_TYPE_TRACE, "Connection - connected"};
// The router, and with it every registration and a running job's notifications, is gone.
const ConnectionClass kRouterGone{1, "<disconnected/><routerGone/>", LOG_TYPE_ERROR, "Connection - disconnected"};
// ... cut off as this process stood still: the chain's silence, not the copier's loss.
const ConnectionClass kRouterCut{1, "<disconnected/><routerGone/><cutOff/>", LOG_TYPE_ERROR, "Connection - disconnected"};
const ConnectionClass kUnrecognized{0, nullptr, LOG_TYPE_ERROR, "Connection - unrecognized status"};

bool Has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

CHalbrinClientApp* g_app = nullptr;
std::atomic<int> g_liveNotifySinks{0};

// The sink of the connection manager's ConnStatusChange events, on the main thread. The statuses
// it drops (a request sent, an answer received: two for every request) are answered by the link
// without waking the main thread.
class CMachConnNotify : public ComObject<IDispatch, IID_IDispatch, tarnel::DIID_IMachConnMgrNotifyP>,
                        public CallScreen {
 public:
  explicit CMachConnNotify(CHalbrinClientApp* app) : m_pApp(app) { ++g_liveNotifySinks; }
  ~CMachConnNotify() override { --g_liveNotifySinks; }
  bool DoesNothing(REFIID, std::uint32_t method, const Args& in) const override {
    return method == kInvokeMethod && in.size() >= 3 && in[0].vt == VT_I4 && in[0].lVal == tarnel::DISPID_ConnStatusChange &&
           in[2].vt == VT_BSTR && in[2].bstrVal && ClassifyConnectionStatus(*in[2].bstrVal) == nullptr;
  }
  HRESULT Invoke(DISPID id, WORD, DISPPARAMS* params, VARIANT*) override {
    if (id != tarnel::DISPID_ConnStatusChange) return DISP_E_MEMBERNOTFOUND;
    if (!params || params->args.size() < 2) return DISP_E_BADPARAMCOUNT;
    m_pApp->OnConnStatusChange(params->args[1].bstrVal.value_or(""));
    return S_OK;
  }

 private:
  CHalbrinClientApp* m_pApp;
};

// The main thread's message target: closes the dialog, or ends an automation run.
class CMainTarget : public Window {
 public:
  explicit CMainTarget(CHalbrinClientApp* app) : m_pApp(app) {}

 protected:
  LRESULT WndProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
    switch (msg) {
      case WM_CLOSE:
        if (CHalbrinClientDlg* dlg = m_pApp->MainDialog()) {
          dlg->done(0);
        } else {
          PostQuitMessage(0);
        }
        return 0;
      case WM_UNLOCKED_AND_OUT:
        if (m_pApp->IsAutomated()) PostQuitMessage(0);
        return 0;
      case WM_TIMER:
        if (wParam == kRouterCheckTimer) m_pApp->CheckRouter();
        if (wParam == kUiWaitTimer) {
          KillTimer(GetSafeHwnd(), kUiWaitTimer);
          m_pApp->EndWithoutUi();
        }
        return 0;
      case WM_SET_CONNECTION_TITLE:
        if (CHalbrinClientDlg* dlg = m_pApp->MainDialog()) dlg->SetConnectionTitle(wParam != 0);
        return 0;
      case WM_LINK_LOST_BEFORE_CONNECTION:
        // Still no connection: the session hears the copier lost, as from the router.
        if (g_nMachineConnectionState == 0) m_pApp->OnConnStatusChange("<commLoss/>");
        return 0;
      default:
        return Window::WndProc(msg, wParam, lParam);
    }
  }

 private:
  CHalbrinClientApp* m_pApp;
};

// "HalbrinClient.Application": no methods; while one is held, closing the dialog only hides it.
class CHalbrinClientDlgAutoProxy : public ComObject<IDispatch, IID_IDispatch, DIID_IHalbrinClientApplication> {
 public:
  CHalbrinClientDlgAutoProxy() {
    CAppLock::LockApp();
    if (g_app && g_app->MainDialog()) g_app->MainDialog()->SetProxyTied(true);
  }
  HRESULT Invoke(DISPID, WORD, DISPPARAMS*, VARIANT*) override { return DISP_E_MEMBERNOTFOUND; }

 protected:
  ~CHalbrinClientDlgAutoProxy() override {
    if (g_app && g_app->MainDialog()) g_app->MainDialog()->SetProxyTied(false);
    CAppLock::UnlockApp();
  }
};

IDispatch* CreateAutoProxy() { return new CHalbrinClientDlgAutoProxy; }
const CRuntimeClass kAutoProxyClass{"CHalbrinClientDlgAutoProxy", CreateAutoProxy};

COleObjectSTAFactory& AutoProxyFactory() {
  static auto* f = new COleObjectSTAFactory(CLSID_HalbrinClientApplication, &kAutoProxyClass, false,
                                            kHalbrinApplicationProgId);
  return *f;
}

}  // namespace

const ConnectionClass* ClassifyConnectionStatus(const std::string& s) {
  if (Has(s, "<requestNotification") || Has(s, "<responseNotification")) return nullptr;
  if (s == kRouterGoneStatus) return &kRouterGone;
  if (s == kRouterCutForSilenceStatus) return &kRouterCut;
  if (Has(s, "<commLoss") || Has(s, "<disconnected") || Has(s, "<error/")) return &kDisconnected;
  if (Has(s, "<connected") || Has(s, "<commOK") || Has(s, "<kivoConxInfo:ConnectionInfo")) return &kConnected;
  return &kUnrecognized;
}

CHalbrinClientApp* TheHalbrinApp() { return g_app; }

int CLevel1ClientApp::ExitLevel1Client() {
  ShutdownLogging();
  for (COleObjectSTAFactory* f : m_factories) f->Revoke();
  return 0;
}

CHalbrinClientApp::CHalbrinClientApp() {
  g_app = this;
  g_pSessionApp = this;
}

CHalbrinClientApp::~CHalbrinClientApp() {
  g_pSessionApp = nullptr;
  g_app = nullptr;
}

void CHalbrinClientApp::AddFnsFactory() { m_factories.push_back(&HalbrinFnsFactory()); }

// The UI port, then the second one (50000 unless the test variable names another; 0: none).
void CHalbrinClientApp::ListenForUi() {
  const char* portFile = std::getenv(kUiPortFileVariable);
  const bool anyPort = portFile != nullptr && *portFile != '\0';
  const int uiPort = anyPort ? 0 : m_config.GetTCPIPPort();
  int secondPort = kFixedUiPort;
  if (const char* v = std::getenv(kSecondPortVariable)) secondPort = std::atoi(v);
  if (!m_listenUi.CreateListener(static_cast<std::uint16_t>(uiPort))) {
    PostLogMessage(LOG_TYPE_ERROR, "ServerSocket: cannot listen on port " + std::to_string(uiPort));
  } else if (anyPort) {
    // Written whole under another name, then renamed: a reader never sees half a number.
    const std::string part = std::string(portFile) + ".part";
    std::ofstream(part) << m_listenUi.LocalPort() << "\n";
    if (std::rename(part.c_str(), portFile) != 0)
      PostLogMessage(LOG_TYPE_ERROR, std::string("ServerSocket: cannot write the UI port to ") + portFile);
  }
  if (secondPort > 0 && secondPort <= 65535 && !m_listenFixed.CreateListener(static_cast<std::uint16_t>(secondPort))) {
    PostLogMessage(LOG_TYPE_ERROR, "ServerSocket: cannot listen on port " + std::to_string(secondPort));
  }
}

bool CHalbrinClientApp::InitInstance(bool automated) {
  SetLogAppName("Halbrin Level 1 Client");
  if (FAILED(CoInitialize())) return false;
  m_pMainTarget = std::make_unique<CMainTarget>(this);
  m_pMainTarget->Create("HalbrinClientMain", nullptr);
  SetMainWnd(m_pMainTarget->GetSafeHwnd());
  RegisterWithLogServer();
  m_config.Read();

  // A bridge started for automation serves no UI: a UI finds nothing listening, never a port
  // that takes its connection and leaves it unanswered.
  if (!automated) ListenForUi();

  ConnectMachine();
  SetTimer(m_pMainTarget->GetSafeHwnd(), kRouterCheckTimer, kRouterCheckMs);
  // A UI that started this bridge and ended before it connected would leave it waiting for ever;
  // so would an automation start that no client reaches.
  SetTimer(m_pMainTarget->GetSafeHwnd(), kUiWaitTimer, static_cast<UINT>(UiWaitMs()));

  m_bAutomated = automated;
  if (automated) {
    AutoProxyFactory().Register();
    m_factories.push_back(&AutoProxyFactory());
  }
  SetLogAppName((ModuleDirectory() + "/HalbrinClient").c_str());

  m_factories.clear();
  if (automated) m_factories.push_back(&AutoProxyFactory());
  AddFnsFactory();
  for (COleObjectSTAFactory* f : m_factories) {
    if (!f->IsRegistered()) f->Register();
  }
  if (CCommPump* pump = g_pCommPump.load()) ThePuddle().Start(pump->GetThreadId());
  return true;
}

int CHalbrinClientApp::ExitInstance() {
  if (m_pMainTarget) {
    KillTimer(m_pMainTarget->GetSafeHwnd(), kRouterCheckTimer);
    KillTimer(m_pMainTarget->GetSafeHwnd(), kUiWaitTimer);
  }
  DisconnectMachine();
  // The router's releases of the sink run on this thread before it goes.
  m_pNotify.Reset();
  m_pConnMgr.Reset();
  m_pService.Reset();
  PumpWhile([] { return g_liveNotifySinks == 0; }, ScaledTimeout(kSinkReleaseWaitMs));
  m_listenUi.Close();
  m_listenFixed.Close();
  return ExitLevel1Client();
}

bool CHalbrinClientApp::ConnectMachine() {
  std::string problem;
  bool refused = false;
  m_pService = GetRouterService(&problem, &refused);
  if (!m_pService) {
    // A router that runs and refuses this process (it serves as many connections as it takes) is
    // a program of this PC not answering; the copier was never heard lost.
    LoseRouter("Connection - the router could not be reached: " + problem, refused);
    return true;
  }
  ComPtr<IUnknown> mgr;
  HRESULT hr = m_pService->GetConnMgrInterface(mgr.Out());
  if (SUCCEEDED(hr) && !mgr) hr = E_POINTER;
  if (FAILED(hr) || FAILED(hr = mgr.As(tarnel::IID_IMachConnMgrP, &m_pConnMgr))) {
    char text[96];
    std::snprintf(text, sizeof text, "Connection - the router gave no connection manager (0x%08x)",
                  static_cast<unsigned>(hr));
    LoseRouter(text);
    return true;
  }
  m_pNotify = ComPtr<IDispatch>::Adopt(new CMachConnNotify(this));
  if (AfxConnectionAdvise(m_pConnMgr.get(), tarnel::DIID_IMachConnMgrNotifyP, m_pNotify.get(), true, &m_dwCookie)) {
    PostLogMessage(LOG_TYPE_TRACE, "Connected for machine connnection notification");
  }
  const std::string doc = BuildConnectionInfo();
  const HRESULT opened = m_pConnMgr->OpenMachConnection(Bstr(doc), &m_connectId);
  if (FAILED(opened) || !m_connectId) {
    // No machine services (it could not be started, or ended as it started): no status of it will
    // ever come, so the session hears the copier lost rather than waiting for it.
    PostLogMessage(LOG_TYPE_ERROR, "Connection - machine services could not be started");
    OnConnStatusChange("<disconnected/>");
  }
  return true;
}

void CHalbrinClientApp::DisconnectMachine() {
  if (!m_connectId) return;
  // A router that no longer answers holds up the end no longer than this.
  const CallTimeLimit limit(ScaledTimeout(kRouterEndCallLimitMs));
  if (m_pConnMgr) m_pConnMgr->CloseMachConnection(m_connectId);
  m_connectId.reset();
  if (m_dwCookie && m_pNotify && m_pConnMgr) {
    AfxConnectionUnadvise(m_pConnMgr.get(), tarnel::DIID_IMachConnMgrNotifyP, m_pNotify.get(), true, m_dwCookie);
    m_dwCookie = 0;
    m_pNotify.Reset();
  }
}

void CHalbrinClientApp::CheckRouter() {
  const DWORD now = GetTickCount();
  const DWORD wait = ScaledTimeout(kRouterClientWaitMs);
  if (m_dwRouterCheckTick != 0 && now - m_dwRouterCheckTick >= wait) {
    PostLogMessage(LOG_TYPE_ERROR, "Connection - the process stood still for " + std::to_string(now - m_dwRouterCheckTick) + " ms");
    m_dwStoodStillTick = now ? now : 1;
  }
  m_dwRouterCheckTick = now ? now : 1;
  if (!m_pConnMgr) return;
  CCommPump* pump = g_pCommPump.load();
  // The router may also have cut this process off (a call into one of its sinks waited too
  // long) on the comm pump's connection alone: that is the router gone as well.
  const bool cut = pump && pump->LinkCut();
  if (pump && !cut) pump->CheckLink();
  if (IsObjectConnected(m_pConnMgr.get()) && !cut) return;
  const bool stood = m_dwStoodStillTick != 0 && now - m_dwStoodStillTick < wait;
  LoseRouter(stood ? "Connection - lost the router as the process stood still"
                   : cut ? "Connection - cut off by the router" : "Connection - router gone",
             stood);
}

void CHalbrinClientApp::LoseRouter(const std::string& why, bool chainOnly) {
  PostLogMessage(LOG_TYPE_ERROR, why);
  // Nothing can be asked of a dead router: its references only go.
  m_connectId.reset();
  m_dwCookie = 0;
  m_pNotify.Reset();
  m_pConnMgr.Reset();
  m_pService.Reset();
  m_bRouterGone = true;
  // The session hears the loss first (the UI is told not-responding), then the requests the
  // router held are answered as failed, now rather than at their time-outs: a failed answer told
  // to the UI first would end its running job as the copier's error.
  OnConnStatusChange(chainOnly ? kRouterCutForSilenceStatus : kRouterGoneStatus);
  if (CCommPump* pump = g_pCommPump.load()) pump->RouterGone();
}

std::string CHalbrinClientApp::BuildConnectionInfo() {
  int type = 0;
  std::string doc = BuildConnectionDocument(m_config, &type);
  g_nMachineType = type;
  return doc;
}

void CHalbrinClientApp::OnConnStatusChange(const std::string& status) {
  const ConnectionClass* c = ClassifyConnectionStatus(status);
  if (!c) return;
  LogText(LOG_TYPE_TRACE, "ConnectionStatusChange", status);
  PostLogMessage(c->logType, c->log);
  if (!c->text) return;
  g_bMachineConnectionRefused =
      c == &kDisconnected && Has(status, "<kivoConxInfo:ConnectionInfo") && Has(status, "<Errors");
  // The link back alone (no configuration read yet) is told apart from a connection.
  const bool linkBack = c == &kConnected && !Has(status, "<connected") && !Has(status, "<kivoConxInfo:ConnectionInfo");
  g_nMachineConnectionState = linkBack ? kMachineLinkBack : c == &kRouterCut ? kMachineChainSilent : c->state;
  // After the state: a session that reads this number also reads the state it goes with.
  const int change = ++g_nMachineStatusChanges;
  if (g_bSessionRunning)
    OnConnectionText(std::string(linkBack ? "<commOK/>" : c->text) + "<change>" + std::to_string(change) + "</change>");
}

void CHalbrinClientApp::OnSocketText(const std::string& frame) {
  if (m_bRouterGone) {
    m_bRouterGone = false;
    PostLogMessage(LOG_TYPE_TRACE, "Connection - starting the router again");
    ConnectMachine();
    // Queued before the request's envelopes reach the comm pump; a router still not reached
    // leaves the pump failing them.
    if (CCommPump* pump = g_pCommPump.load(); pump && !m_bRouterGone) pump->Relink();
  }
  if (m_pMainDlg) m_pMainDlg->SendReceivedText(frame);
}

void CHalbrinClientApp::OnConnectionText(const std::string& text) {
  if (m_pMainDlg) m_pMainDlg->SendConnectionText(text);
}

int CHalbrinClientApp::UiWaitMs() {
  const char* v = std::getenv(kUiWaitVariable);
  const int ms = v ? std::atoi(v) : 0;
  return ms > 0 ? ms : kUiWaitMs;
}

void CHalbrinClientApp::EndWithoutUi() {
  if (m_bAutomated) {
    // A client holding the bridge's objects ends it with its last release.
    const bool held = CAppLock::LockCount() != 0;
    const std::string text = held ? "HalbrinClient : automation clients hold the bridge " + std::to_string(UiWaitMs() / 1000) +
                                        " s after its start; it ends when the last lets it go"
                                  : "HalbrinClient : no automation client within " + std::to_string(UiWaitMs() / 1000) +
                                        " s of the start; the bridge ends";
    std::fprintf(stderr, "%s\n", text.c_str());
    PostLogMessage(held ? LOG_TYPE_TRACE : LOG_TYPE_ERROR, text);
    if (!held) CloseMainWindow();
    return;
  }
  if (m_link.GetState() != CSessionLink::State::Waiting) return;
  PostLogMessage(LOG_TYPE_ERROR, "ServerSocket: no UI connected within " + std::to_string(UiWaitMs() / 1000) +
                                     " s of the start; the bridge ends");
  CloseMainWindow();
}

void CHalbrinClientApp::StartSession() {
  if (m_pMainDlg) m_pMainDlg->StartSession();
}

void CHalbrinClientApp::EndSession() {
  if (m_pMainDlg) m_pMainDlg->EndSession();
}

bool CHalbrinClientApp::AcceptsSessions() { return !m_bAutomated && m_pMainDlg && m_pMainDlg->HasSession(); }

bool CHalbrinClientApp::SendToUi(const std::string& message) { return m_link.SendToUi(message); }

void CHalbrinClientApp::CloseMainWindow() {
  if (HWND w = GetMainWnd()) PostMessage(w, WM_CLOSE, 0, 0);
}

void CHalbrinClientApp::LinkLostBeforeConnection() {
  if (HWND w = GetMainWnd()) PostMessage(w, WM_LINK_LOST_BEFORE_CONNECTION, 0, 0);
}

void CHalbrinClientApp::SetConnectionTitle(bool connected) {
  if (HWND w = GetMainWnd()) PostMessage(w, WM_SET_CONNECTION_TITLE, connected ? 1 : 0, 0);
}
