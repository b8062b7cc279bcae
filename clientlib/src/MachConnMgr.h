// The machine connection manager: opens, reconnects and closes one machine-services process,
// and turns every status of the machine channels into ConnStatusChange for the manager that
// opened that machine, into the clients' connection news and into "MachConnChange".
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ClientSrv.h"
#include "CmdTarget.h"
#include "Router.h"
#include "clientlib/TarnelClientLibP.h"
#include "common/StaFactory.h"

enum ConnStatus : int {
  kConnStatusConnected = 1,
  kConnStatusChanged = 2,
  kConnStatusDisconnected = 3,
  kConnStatusRequest = 4,
  kConnStatusResponse = 5,
};

constexpr std::uint32_t kConnStatusRecordMarker = 0xBAAD1234;
constexpr const char* kConnectId = "12345678";

struct ConnStatusRecord {
  std::uint32_t marker = kConnStatusRecordMarker;
  Bstr document;
  std::uint32_t machId = 0;
  int code = 0;
  int peerPid = 0;  // a disconnect's: the process of the machine channel that went, when known
};

class CMachConnMgr;

// The managers' process-wide state.
struct ManagerSide {
  std::mutex listLock;           // the managers' list: a manager may end on its delivery thread
  CMachConnMgr* head = nullptr;  // newest first
  std::uint32_t counter = 0;
  ApartmentSlot slot;
  std::mutex heldLock;
  Bstr held;  // the connection document the router holds
  // Machines their manager shut down (ids are never reused): a document such a machine still
  // sends before it ends is never held, so no client takes a machine on its way out for its own.
  std::vector<std::uint32_t> shutDown;
};

class CMachConnMgr final : public CCmdTarget, public tarnel::IMachConnMgrP {
 public:
  CMachConnMgr();
  CMDTARGET_FORWARD_IUNKNOWN
  win::HRESULT OpenMachConnection(const Bstr& connInfo, Bstr* ret) override;
  win::HRESULT CloseMachConnection(const Bstr& connectID) override;
  win::HRESULT Reconnect(const Bstr& connInfo, Bstr* ret) override;
  // ConnStatusChange in the dispatch map does nothing; the event leaves through the point.
  win::HRESULT Invoke(win::DISPID id, win::WORD, win::DISPPARAMS*, win::VARIANT*) override {
    return id == tarnel::DISPID_ConnStatusChange ? win::S_OK : win::DISP_E_MEMBERNOTFOUND;
  }

  // On the managers' apartment: whether a status of that machine is this manager's (a first
  // "connected" of the connection it opened latches the machine); if so it is queued for its
  // sinks, after those queued before it (a request's or an answer's as news).
  // A disconnect of the process that serves this manager's machine object is its own even
  // before a connection document latched it (machine services ended before it reported).
  void NotifyClients(std::uint32_t machId, std::uint32_t machConnId, int code, const std::string& status,
                     int peerPid = 0);
  std::uint32_t MachConnId() const { return machConnId_; }
  std::uint32_t LatchedMachId() const { return latchedMachId_; }

  static const CRuntimeClass kClass;

 private:
  ~CMachConnMgr() override;
  void* GetInterface(win::REFIID iid) override;
  win::ConnectionPoint* GetConnectionPoint(win::REFIID iid) override;
  win::HRESULT SendToMachine(const Bstr& connInfo, Bstr* ret, const char* logText);
  // Sends the held machine its shutdown request and lets it go.
  void ShutDownMachine();
  // On the delivery thread: ConnStatusChange to every sink.
  void FireStatus(const std::string& status);

  win::ConnectionPoint notifyConnPt_{Identity(), tarnel::DIID_IMachConnMgrNotifyP};
  win::ComPtr<tarnel::IKivoXmlNotifyP> machine_;
  std::uint32_t machConnId_ = 0;
  std::uint32_t latchedMachId_ = 0;
  bool latched_ = false;
  int machinePid_ = 0;  // the process serving the machine object, 0 when none or of this process
  CMachConnMgr* next_ = nullptr;
  ClientDelivery delivery_;
  friend void DeliverConnectionStatus(void* record, bool discard);
};

bool RegisterConnectionStatusSlot();
bool QueueConnectionStatus(std::uint32_t machId, int code, const Bstr& doc, int peerPid = 0);
void DeliverConnectionStatus(void* record, bool discard);
std::string BuildConnectionStatusDoc(int code, const Bstr& doc);
// A copy of the held connection document, or null.
Bstr GetCachedConnectionInfo();
