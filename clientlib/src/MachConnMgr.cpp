/*
 * Opens and closes machine services for its managers, and spreads each machine status to those it
 * concerns. A status enters through QueueConnectionStatus, which posts a record to the apartment
 * slot; DeliverConnectionStatus turns it into XML and offers it to the listed managers. A manager
 * passes on only what matches its latched machine id, through its delivery queue to its sinks.
 * Connected and changed statuses go further: they may replace the held document, are broadcast to
 * clients and are routed as a MachConnChange. The managers' list and the held document have
 * separate locks.
 */
#include "MachConnMgr.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "ClientSrv.h"
#include "Router.h"
#include "TarnelClientLib.h"
#include "common/Logger.h"
#include "xmlutil/TarnelEnvelope.h"
#include "xmlutil/XmlScanner.h"

using namespace win;

namespace {
IDispatch* CreateMachConnMgr() { return new CMachConnMgr; }

const char* StatusLine(int code) {
  switch (code) {
    case kConnStatusConnected: return "\t<status><connected/></status>\n";
    case kConnStatusChanged: return "\t<status><statusChanged/></status>\n";
    case kConnStatusDisconnected: return "\t<status><disconnected/></status>\n";
    case kConnStatusRequest: return "\t<status><requestNotification/></status>\n";
    case kConnStatusResponse: return "\t<status><responseNotification/></status>\n";
    // Also reached on purpose: BuildConnectionStatusDoc passes 0 for a document that carries
    // errors.
    default: return "\t<status><error/></status>\n";
  }
}
}  // namespace

const CRuntimeClass CMachConnMgr::kClass{"CMachConnMgr", CreateMachConnMgr};

std::string BuildConnectionStatusDoc(int code, const Bstr& doc) {
  Bstr status = std::string("<ConnectionStatus>\n</ConnectionStatus>\n");
  // Errors outrank the code: a connected status (1) whose document has an Errors element is
  // reported as an error, with those errors copied in below. A null document, as with requests and
  // disconnects, gives the status line alone.
  const bool errors = XmlPathExists(doc, "/TarnelDoc/Errors");
  InsertXmlAtPathInPlace(status, Bstr(StatusLine(errors ? 0 : code)), "/ConnectionStatus/$");
  if (doc) {
    if (Bstr info = GetXmlPath(doc, "/TarnelDoc/kivoConxInfo:ConnectionInfo")) {
      InsertXmlAtPathInPlace(status, info, "/ConnectionStatus/$");
    }
    if (GetXmlPath(doc, "/TarnelDoc/TarnelNotifyResponse/kivores:ResponseType/") == Bstr("CommunicationStatus")) {
      // The empty element goes in first, because the values are then inserted inside it.
      InsertXmlAtPathInPlace(status, Bstr("<CommunicationStatus/>"), "/ConnectionStatus/$");
      if (Bstr values = GetXmlPath(doc, "/TarnelDoc/TarnelNotifyResponse/kivores:ReturnValueList/")) {
        InsertXmlAtPathInPlace(status, values, "/ConnectionStatus/CommunicationStatus/$");
      }
    }
    if (errors) {
      if (Bstr e = GetXmlPath(doc, "/TarnelDoc/Errors")) InsertXmlAtPathInPlace(status, e, "/ConnectionStatus/$");
    }
  }
  return *status;
}

Bstr GetCachedConnectionInfo() {
  const RouterObjectsHold objects;
  if (!objects) return std::nullopt;
  ManagerSide& side = objects->managers;
  std::lock_guard<std::mutex> hold(side.heldLock);
  // Copied while the lock is held, so the caller's document is unaffected when another thread
  // replaces or clears the held one.
  return side.held;
}

// Registered once, before any channel or manager exists: a registration made from inside a
// channel's call would wait for the managers' thread while calls come back into that channel.
bool RegisterConnectionStatusSlot() {
  CTarnelClientLibObjects* objects = RouterObjects();
  return objects != nullptr &&
         objects->managers.slot.Register(objects->mgrFactory, DeliverConnectionStatus);
}

bool QueueConnectionStatus(std::uint32_t machId, int code, const Bstr& doc, int peerPid) {
  auto* record = new ConnStatusRecord;
  record->document = doc;
  record->machId = machId;
  record->code = code;
  record->peerPid = peerPid;
  const RouterObjectsHold objects;
  // A successful post hands the record over to DeliverConnectionStatus, which frees it. After a
  // failed one it is still owned here and is deleted below.
  if (!objects || !objects->managers.slot.Post(record)) {
    record->marker = 0;
    PostLogMessage(LOG_TYPE_ERROR, "QueueConnectionStatus: a connection status could not be posted", nullptr);
    delete record;
    return false;
  }
  return true;
}

void DeliverConnectionStatus(void* p, bool discard) {
  std::unique_ptr<ConnStatusRecord> record(static_cast<ConnStatusRecord*>(p));
  if (!record || record->marker != kConnStatusRecordMarker) return;
  record->marker = 0;
  if (discard) {
    PostLogMessage(LOG_TYPE_ERROR, "Dropped: a connection status queued at exit", nullptr);
    return;
  }
  const Bstr& doc = record->document;
  // Only a connected status carries a manager's id onward; with the other codes it is 0, and
  // NotifyClients latches by id for connected alone.
  const std::uint32_t machConnId = record->code == kConnStatusConnected ? GetMachConnIdFromDoc(doc) : 0;
  const std::string status = BuildConnectionStatusDoc(record->code, doc);
  std::vector<CMachConnMgr*> managers;
  {
    // This thread may outlive the objects when it has not ended in time.
    const RouterObjectsHold objects;
    if (!objects) {
      PostLogMessage(LOG_TYPE_ERROR, "Dropped: a connection status as the program ends", nullptr);
      return;
    }
    std::lock_guard<std::mutex> hold(objects->managers.listLock);
    for (CMachConnMgr* m = objects->managers.head; m != nullptr; m = m->next_) {
      // A manager whose count is already zero is skipped. Its memory is still valid here, since
      // its destructor needs listLock to leave the list before it can finish.
      if (m->TryAddRef()) managers.push_back(m);
    }
  }
  // Called after listLock is released: this Release may be the last one, and the destructor takes
  // the same lock, which a thread can't lock twice.
  for (CMachConnMgr* m : managers) {
    m->NotifyClients(record->machId, machConnId, record->code, status, record->peerPid);
    m->Release();
  }
  // Disconnects, requests and answers end here; they neither change the held document nor reach
  // the router as MachConnChange.
  if (record->code != kConnStatusConnected && record->code != kConnStatusChanged) return;
  bool hadOne;
  {
    const RouterObjectsHold objects;
    if (!objects) return;
    ManagerSide& side = objects->managers;
    std::lock_guard<std::mutex> hold(side.heldLock);
    // A machine its manager shut down is news only: no client takes it for the machine.
    const bool shutDown = std::find(side.shutDown.begin(), side.shutDown.end(), record->machId) != side.shutDown.end();
    hadOne = side.held.has_value() || shutDown;
    // With nothing held, a document from machine 0x50000001 is stored and broadcast as the
    // default. A later one from 0x50000001 replaces it, while one from 0x50000002 leaves it in
    // place; both go out as updates.
    if (!hadOne || GetMachIdFromDoc(side.held) == record->machId) side.held = doc;
  }
  if (hadOne) {
    BroadcastConnInfoUpdate(doc);
  } else {
    BroadcastDefaultConnInfo(doc);
  }
  Bstr change = NewTarnelDoc();
  AppendNotifyResponse(change, "MachConnChange");
  if (Bstr info = GetXmlPath(doc, "/TarnelDoc/kivoConxInfo:ConnectionInfo")) InsertReturnValue(change, info);
  InsertMachIdBlock(change, record->machId);
  PostInFromServers(change);
}

CMachConnMgr::CMachConnMgr() {
  const RouterObjectsHold objects;
  // Made as the program ends: in no list, and no id.
  if (!objects) return;
  ManagerSide& side = objects->managers;
  std::lock_guard<std::mutex> hold(side.listLock);
  ++side.counter;
  // The third manager gets 0x70000003. Past 0xFFFF the counter would run into the upper half of
  // the id, so later managers get 0.
  machConnId_ = side.counter <= 0xFFFF ? (side.counter | 0x70000000) : 0;
  next_ = side.head;
  side.head = this;
  PostLogMessage(LOG_TYPE_TRACE, "CMachConnMgr ctor", nullptr);
}

CMachConnMgr::~CMachConnMgr() {
  const RouterObjectsHold objects;
  if (!objects) {
    machine_.Reset();
    notifyConnPt_.Clear();
    return;
  }
  ManagerSide& side = objects->managers;
  {
    // Off the list before anything else is torn down, so that no delivery can find a manager that
    // is half destroyed.
    std::lock_guard<std::mutex> hold(side.listLock);
    for (CMachConnMgr** p = &side.head; *p != nullptr; p = &(*p)->next_) {
      if (*p == this) {
        *p = next_;
        break;
      }
    }
  }
  // The held document goes only with the manager whose machine it is.
  if (latched_) {
    std::lock_guard<std::mutex> hold(side.heldLock);
    if (side.held && GetMachIdFromDoc(side.held) == latchedMachId_) side.held.reset();
  }
  PostLogMessage(LOG_TYPE_TRACE, "CMachConnMgr dtor", nullptr);
  // A machine still held (its client let go without closing it, or died) is shut down: machine
  // services' sink stays advised on the router's machine channel, so a bare release would leave
  // its process running.
  ShutDownMachine();
  notifyConnPt_.Clear();
}

void* CMachConnMgr::GetInterface(REFIID iid) {
  return iid == tarnel::IID_IMachConnMgrP ? static_cast<tarnel::IMachConnMgrP*>(this) : nullptr;
}

ConnectionPoint* CMachConnMgr::GetConnectionPoint(REFIID iid) {
  return iid == tarnel::DIID_IMachConnMgrNotifyP ? &notifyConnPt_ : nullptr;
}

// Needs machine_ to be set, which both callers see to. The result is S_OK even when the machine
// refuses the document; the caller can tell by ret, which stays null unless the send succeeded.
HRESULT CMachConnMgr::SendToMachine(const Bstr& connInfo, Bstr* ret, const char* logText) {
  Bstr copy = connInfo;
  AddMachConnIdToDoc(copy, machConnId_);
  // The process whose sink is advised here is the machine's session: its channels' requests
  // name the same process.
  int opener = 0;
  notifyConnPt_.ForEachSink([&](IUnknown* sink) {
    // The first sink with a known process wins; with no such sink the session's process stays 0.
    if (opener == 0) opener = ObjectPeerPid(sink);
    return S_OK;
  });
  AddSessionPidToDoc(copy, opener);
  if (SUCCEEDED(machine_->XmlNotify(copy, 0))) {
    LogDoc(LOG_TYPE_CONNECTION, logText, copy);
    if (std::string(logText) == "OpenMachineConnection") LogDoc(LOG_TYPE_TRACE, logText, copy);
    *ret = std::string(kConnectId);
  }
  return S_OK;
}

HRESULT CMachConnMgr::OpenMachConnection(const Bstr& connInfo, Bstr* ret) {
  if (!connInfo || ret == nullptr) return E_INVALIDARG;
  ret->reset();
  // One machine at a time: a second open fails until the first machine has been closed.
  if (machine_) return E_FAIL;
  CLSID clsid{};
  ComPtr<IUnknown> object;
  // Each step runs only if the one before succeeded, so hr keeps the first failure. machine_ is
  // set after the last step, and a failed open can therefore be tried again.
  HRESULT hr = CLSIDFromProgID(tarnel::kMachSvcsDocProgId, &clsid);
  if (SUCCEEDED(hr)) hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, object.OutVoid());
  if (SUCCEEDED(hr)) hr = OleRun(object.get());
  ComPtr<tarnel::IKivoXmlNotifyP> machine;
  if (SUCCEEDED(hr)) hr = object.As(tarnel::IID_IKivoXmlNotifyP, &machine);
  if (FAILED(hr)) {
    char extra[48];
    std::snprintf(extra, sizeof extra, "HREULST = %d", static_cast<int>(hr));
    PostLogMessage(LOG_TYPE_TRACE, "CreateInstance TarnelMachSvcsP.Document failed", extra);
    return E_FAIL;
  }
  machine_ = std::move(machine);
  machinePid_ = ObjectPeerPid(machine_.get());
  // A new machine: its statuses are latched afresh.
  latched_ = false;
  latchedMachId_ = 0;
  return SendToMachine(connInfo, ret, "OpenMachineConnection");
}

// Keeps the latch, unlike an open: the machine object is the same, so its statuses go on matching
// the id already latched.
HRESULT CMachConnMgr::Reconnect(const Bstr& connInfo, Bstr* ret) {
  if (!connInfo || ret == nullptr) return E_INVALIDARG;
  ret->reset();
  if (!machine_) return E_FAIL;
  return SendToMachine(connInfo, ret, "ReopenMachineConnection");
}

void CMachConnMgr::ShutDownMachine() {
  if (latched_ && latchedMachId_ != 0) {
    const RouterObjectsHold objects;
    if (objects) {
      ManagerSide& side = objects->managers;
      std::lock_guard<std::mutex> hold(side.heldLock);
      // Listed before the request is sent, so that a document the machine sends while shutting
      // down already finds it here. The search keeps a second call from adding the id twice.
      if (std::find(side.shutDown.begin(), side.shutDown.end(), latchedMachId_) == side.shutDown.end()) {
        side.shutDown.push_back(latchedMachId_);
      }
    }
  }
  Bstr doc = NewTarnelDoc();
  AddRequest(doc, "ShutdownTarnelMachSvcs");
  AddMachConnIdToDoc(doc, machConnId_);
  if (machine_ && SUCCEEDED(machine_->XmlNotify(doc, 0))) LogDoc(LOG_TYPE_CONNECTION, "CloseMachineConnection", doc);
  // With the machine let go, the destructor's call after an explicit close sends no second
  // request.
  machine_.Reset();
}

HRESULT CMachConnMgr::CloseMachConnection(const Bstr&) {
  ShutDownMachine();
  // ShutDownMachine leaves the latched id in place, and this status needs it to find its way back
  // to this manager.
  QueueConnectionStatus(latchedMachId_, kConnStatusDisconnected, std::nullopt);
  return S_OK;
}

void CMachConnMgr::NotifyClients(std::uint32_t machId, std::uint32_t machConnId, int code, const std::string& status,
                                 int peerPid) {
  PostLogMessage(LOG_TYPE_TRACE, "CMachConnMgr : NotifyClients", nullptr);
  // A connected status carrying 0x70000002 latches only the manager with that id, and only once;
  // from then on the machine's own id decides.
  if (code == kConnStatusConnected && machConnId == machConnId_ && !latched_) {
    latched_ = true;
    latchedMachId_ = machId;
  }
  if (code == kConnStatusDisconnected && !latched_ && peerPid != 0 && peerPid == machinePid_) {
    // Its machine ended before it reported a connection: its client hears it gone, not nothing.
    PostLogMessage(LOG_TYPE_ERROR, "CMachConnMgr : its machine services ended before it reported a connection",
                   nullptr);
    latched_ = true;
    latchedMachId_ = machId;
  }
  if (machId != latchedMachId_) return;
  // The text is captured by copy, as the delivery may run after the caller's string is gone.
  auto fire = HoldingDelivery(this, [status](CMachConnMgr* m) { m->FireStatus(status); });
  // A request sent or an answer received, whoever's: news that may be lost when the client is
  // behind, so that others' traffic never counts toward its bound.
  if (code == kConnStatusRequest || code == kConnStatusResponse) {
    bool first = false;
    if (!delivery_.PushNews(std::move(fire), &first) && first) {
      char text[128];
      std::snprintf(text, sizeof text, "CMachConnMgr 0x%08X: its client is behind: request and answer statuses dropped",
                    static_cast<unsigned>(machConnId_));
      PostLogMessage(LOG_TYPE_ERROR, text, nullptr);
    }
    return;
  }
  std::string why;
  // Unlike news, these statuses may not be lost unnoticed: when the queue refuses one, the sinks
  // are cut off with the reason it gave.
  if (!delivery_.Push(std::move(fire), status.size(), &why)) CutOffSinks(notifyConnPt_, "CMachConnMgr", machConnId_, why);
}

void CMachConnMgr::FireStatus(const std::string& status) {
  // One limit spans the whole loop, so it is in force during the call to each sink.
  const CallTimeLimit limit(ScaledTimeout(kClientCallLimitMs));
  notifyConnPt_.ForEachSink([&](IUnknown* sink) {
    PostLogMessage(LOG_TYPE_CONNECTION, "Out To MachConnMgr Clients", status);
    return tarnel::FireConnStatusChange(sink, Bstr(kConnectId), Bstr(status));
  });
}
