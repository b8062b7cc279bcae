// The bridge program: its program-wide objects, start-up, the machine connection opened through
// the router's connection manager, the UI's listening sockets and the hand-over of UI frames and
// connection texts to the session object.
#pragma once

#include <memory>
#include <string>

#include "BridgeState.h"
#include "CommPump.h"
#include "Config.h"
#include "TalkySocket.h"
#include "clientlib/TarnelClientLibP.h"
#include "common/App.h"

class CHalbrinClientDlg;

// What a connection-status text from the router means.
struct ConnectionClass {
  int state;                // 1 disconnected, 2 connected, 0 unchanged
  const char* text;         // the connection text for the session, or null
  unsigned logType;
  const char* log;
};
// The bridge's own status for a router gone or one that cut the bridge off; and for a router lost
// just after this process stood still (stopped, or starved, for longer than the router waits on a
// client): it cut this process off for its silence, and the copier did not go.
constexpr const char* kRouterGoneStatus = "<routerGone/>";
constexpr const char* kRouterCutForSilenceStatus = "<routerGone/><cutOff/>";
// Null when the text is a registration notice, which is ignored entirely.
const ConnectionClass* ClassifyConnectionStatus(const std::string& status);

// The environment variable naming the second UI port (0: none); the port is 50000 otherwise.
constexpr const char* kSecondPortVariable = "HALBRIN_SECOND_PORT";
// The environment variable naming a file for the UI port: when set, the bridge listens for the UI
// on a port the system picks (not 508conf.xml's) and writes its number there, for tests.
constexpr const char* kUiPortFileVariable = "HALBRIN_UI_PORT_FILE";
// A bridge that no UI has reached this long after its start ends (its starter ended first); the
// environment variable gives another limit in ms, for tests.
constexpr int kUiWaitMs = 120000;
constexpr const char* kUiWaitVariable = "HALBRIN_UI_WAIT_MS";

class CLevel1ClientApp : public CWinApp {
 public:
  int ExitLevel1Client();
  virtual void AddFnsFactory() = 0;

 protected:
  std::vector<COleObjectSTAFactory*> m_factories;
};

class CHalbrinClientApp : public CLevel1ClientApp, public ISocketHost, public ISessionApp {
 public:
  CHalbrinClientApp();
  ~CHalbrinClientApp() override;

  // Start-up; automated tells whether the program was started for automation.
  bool InitInstance(bool automated);
  int ExitInstance();
  void AddFnsFactory() override;

  bool ConnectMachine();
  void DisconnectMachine();
  // A router gone is heard as the copier not responding; the next UI request starts a new one.
  void CheckRouter();
  std::string BuildConnectionInfo();
  void OnSocketText(const std::string& frame) override;
  void OnConnectionText(const std::string& text);
  void OnConnStatusChange(const std::string& status);
  // Ends the program as the UI's close would when no UI connection has come since the start.
  void EndWithoutUi();
  static int UiWaitMs();

  // ISocketHost
  void StartSession() override;
  void EndSession() override;
  bool AcceptsSessions() override;
  // ISessionApp
  bool SendToUi(const std::string& message) override;
  void CloseMainWindow() override;
  void SetConnectionTitle(bool connected) override;
  void LinkLostBeforeConnection() override;
  const CConfig& Config() override { return m_config; }

  void SetMainDialog(CHalbrinClientDlg* dlg) { m_pMainDlg = dlg; }
  CHalbrinClientDlg* MainDialog() const { return m_pMainDlg; }
  bool IsAutomated() const { return m_bAutomated; }
  std::uint16_t UiPort() const { return m_listenUi.LocalPort(); }

 private:
  // Listens on the UI port and the second one (the UI's bridge only).
  void ListenForUi();
  // The router gone, or never reached: the reason logged, its references let go, the session
  // told the copier is lost and the comm pump's requests failed; the next UI request tries again.
  // chainOnly: the router is there but does not serve this process (it cut it off as the process
  // stood still, or refused it): the session hears a program of this PC not answering instead.
  void LoseRouter(const std::string& why, bool chainOnly = false);

  bool m_bAutomated = false;
  CConfig m_config;
  CSessionLink m_link;
  CServerSocket m_listenUi{this, &m_link};
  CServerSocket m_listenFixed{this, &m_link};
  CHalbrinClientDlg* m_pMainDlg = nullptr;
  Bstr m_connectId;
  win::ComPtr<tarnel::IKivoXmlServiceP> m_pService;
  win::ComPtr<tarnel::IMachConnMgrP> m_pConnMgr;
  std::uint32_t m_dwCookie = 0;
  win::ComPtr<win::IDispatch> m_pNotify;
  std::unique_ptr<win::Window> m_pMainTarget;
  win::DWORD m_classCookie = 0;
  bool m_bRouterGone = false;
  // The router check's last beat, and when a gap in its beats showed this process stood still.
  win::DWORD m_dwRouterCheckTick = 0;
  win::DWORD m_dwStoodStillTick = 0;
};

CHalbrinClientApp* TheHalbrinApp();
