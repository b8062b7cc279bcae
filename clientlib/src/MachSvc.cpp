#include "MachSvc.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "MachConnMgr.h"
#include "Router.h"
#include "TarnelClientLib.h"
#include "common/Logger.h"
#include "xmlutil/KivoErrorMgr.h"
#include "xmlutil/TarnelEnvelope.h"
#include "xmlutil/XmlScanner.h"

using namespace win;

namespace {
IDispatch* CreateMachSvc() { return new CMachSvc; }

// The error a failed exchange gets.
constexpr std::int32_t kExchangeFailedError = 9004;

// The router's word to the machines that a client has gone (the ClientId of its routing block):
// machine services drops what of it waits there. It gets no answer.
constexpr char kClientGoneRequest[] = "ClientGone";

bool IsRequestOf(const Bstr& doc, const char* type) {
  return GetXmlPath(doc, "/TarnelDoc/TarnelRequest/kivoreq:RequestType/") == Bstr(type);
}

// A client's request that expects an answer.
bool IsAnsweredRequest(const Bstr& doc) {
  if (!XmlPathExists(doc, "/TarnelDoc/TarnelRequest") || GetClientIdFromDoc(doc) == 0) return false;
  const Bstr type = GetXmlPath(doc, "/TarnelDoc/TarnelRequest/kivoreq:RequestType/");
  return !type || (*type != "ShutdownTarnelMachSvcs" && *type != "PrepareForReconnectPostSoftwareUpgrade" &&
                   *type != kClientGoneRequest);
}

// The request as an answer to it names it, as its routing and its requester need it (the client,
// the thread and transaction, the type), without its parameters; null without the routing block.
Bstr RequestNamed(const Bstr& doc) {
  const Bstr route = GetXmlPath(doc, "/TarnelDoc/TarnelClientLibInfo");
  if (!route) return std::nullopt;
  const Bstr lvl1 = GetXmlPath(doc, "/TarnelDoc/TarnelLvl1Info");
  const Bstr type = GetXmlPath(doc, "/TarnelDoc/TarnelRequest/kivoreq:RequestType/");
  return "<TarnelDoc>\n\t" + *route + "\n\t" + lvl1.value_or("") + "\n\t<TarnelRequest>\n\t\t<kivoreq:RequestType>" +
         type.value_or("") + "</kivoreq:RequestType>\n\t</TarnelRequest>\n</TarnelDoc>\n";
}

// What pairs an answer with its request: the client, its thread and transaction, the type.
std::string RequestKey(const Bstr& doc) {
  const auto part = [&](const char* path) { return GetXmlPath(doc, path).value_or("") + "|"; };
  char id[16];
  std::snprintf(id, sizeof id, "%08X|", static_cast<unsigned>(GetClientIdFromDoc(doc)));
  return id + part("/TarnelDoc/TarnelLvl1Info/ThreadID/") + part("/TarnelDoc/TarnelLvl1Info/transId/") +
         part("/TarnelDoc/TarnelRequest/kivoreq:RequestType/");
}
}  // namespace

void FailRequestForNoMachine(const Bstr& doc, const char* why) {
  const std::string where = std::string("machines: ") + why;
  LogDropped(where.c_str(), doc);
  if (!doc || !IsAnsweredRequest(doc)) return;
  const Bstr error = CKivoErrorMgr::BuildError(
      CKivoErrorMgr::ErrorInfo(kExchangeFailedError, Bstr(std::string("Not sent to the machine: ") + why), Bstr("TarnelClientLib")));
  Bstr answer = RequestNamed(doc);
  if (!error || !answer) {
    LogDropped("answer a request no machine took", doc);
    return;
  }
  answer->insert(answer->rfind("</TarnelDoc>"), "\t<Errors>" + *error + "</Errors>\n");
  LogDoc(LOG_TYPE_ERROR, "Request failed: no machine to answer it", answer);
  PostInFromServers(answer);
}

void CMachSvc::Hold(const Bstr& doc) {
  // What its failure's answer needs of it, not its parameters.
  Held held{RequestKey(doc), RequestNamed(doc), GetTickCount()};
  const std::size_t bytes = held.doc ? held.doc->size() : 0;
  while (!held_.empty() && (held_.size() >= kMaxHeldRequests || heldBytes_ + bytes > kMaxHeldBytes ||
                            held.since - held_.front().since > kHeldRequestMs)) {
    LogDropped("a machine's answer: forgotten unanswered", held_.front().doc);
    Forget(held_.begin());
  }
  heldBytes_ += bytes;
  held_.push_back(std::move(held));
}

void CMachSvc::Forget(std::deque<Held>::iterator held) {
  heldBytes_ -= held->doc ? held->doc->size() : 0;
  held_.erase(held);
}

void CMachSvc::Answered(const Bstr& doc, bool byMachine) {
  if (held_.empty() || !XmlPathExists(doc, "/TarnelDoc/TarnelRequest")) return;
  const std::string key = RequestKey(doc);
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (it->key == key) {
      const bool inTime = GetTickCount() - it->since < kAnsweredInTimeMs &&
                          GetXmlPath(doc, "/TarnelDoc/Errors/Error/number/") != Bstr("9007");
      Forget(it);
      const RouterObjectsHold objects;
      if (const std::uint32_t client = GetClientIdFromDoc(doc); byMachine && objects && client != 0)
        objects->machines.answeredInTime[client] = inTime;
      return;
    }
  }
}

const CRuntimeClass CMachSvc::kClass{"CMachSvc", CreateMachSvc};

CMachSvc::CMachSvc() {
  const RouterObjectsHold objects;
  // Made as the program ends: in no list, and no id.
  if (!objects) return;
  MachineSide& side = objects->machines;
  ++side.counter;
  machId_ = side.counter <= 0xFFFF ? (side.counter | 0x50000000) : 0;
  next_ = side.head;
  side.head = this;
  side.slot.Register(objects->machFactory, DeliverToMachines);
}

CMachSvc::~CMachSvc() {
  connectionDoc_.reset();
  const RouterObjectsHold objects;
  if (!objects) {
    notifyConnPt_.Clear();
    return;
  }
  // The process that advised its sink here, so that a manager whose machine never reported
  // knows the machine gone as its own.
  int peerPid = 0;
  notifyConnPt_.ForEachSink([&](IUnknown* sink) {
    if (peerPid == 0) peerPid = ObjectPeerPid(sink);
    return S_OK;
  });
  QueueConnectionStatus(machId_, kConnStatusDisconnected, std::nullopt, peerPid);
  // What it held will never be answered by it.
  std::deque<Held> held;
  held.swap(held_);
  heldBytes_ = 0;
  for (const Held& h : held) FailRequestForNoMachine(h.doc, "machine services went away before it answered");
  MachineSide& side = objects->machines;
  for (CMachSvc** p = &side.head; *p != nullptr; p = &(*p)->next_) {
    if (*p == this) {
      *p = next_;
      break;
    }
  }
  notifyConnPt_.Clear();
}

void* CMachSvc::GetInterface(REFIID iid) {
  return iid == tarnel::IID_IKivoXmlNotifyP ? static_cast<tarnel::IKivoXmlNotifyP*>(this) : nullptr;
}

ConnectionPoint* CMachSvc::GetConnectionPoint(REFIID iid) {
  return iid == tarnel::IID_IKivoXmlNotifyP ? &notifyConnPt_ : nullptr;
}

HRESULT CMachSvc::XmlNotify(const Bstr& message, std::int32_t) {
  if (OnNotifyResponse(message)) return S_OK;
  if (OnConnectionInfo(message)) return S_OK;
  Bstr copy = message;
  LogDoc(LOG_TYPE_MESSAGE_IO, "InFromMachine", copy);
  if (!copy) LogDropped("route a null text from a machine", copy);
  Answered(copy);
  PostInFromServers(copy);
  QueueConnectionStatus(machId_, kConnStatusResponse, std::nullopt);
  return S_OK;
}

bool CMachSvc::OnNotifyResponse(const Bstr& text) {
  if (!XmlPathExists(text, "/TarnelDoc/TarnelNotifyResponse/")) return false;
  Bstr doc = text;
  if (!InsertMachIdBlock(doc, machId_)) {
    LogDropped("mark a machine's notification", text);
    return true;
  }
  LogDoc(LOG_TYPE_MESSAGE_IO, "InFromMachine", doc);
  if (GetXmlPath(doc, "/TarnelDoc/TarnelNotifyResponse/kivores:ResponseType/") == Bstr("CommunicationStatus")) {
    QueueConnectionStatus(machId_, kConnStatusChanged, doc);
  }
  PostInFromServers(doc);
  return true;
}

bool CMachSvc::OnConnectionInfo(const Bstr& text) {
  if (!XmlPathExists(text, "/TarnelDoc/kivoConxInfo:ConnectionInfo")) return false;
  Bstr doc = text;
  AddMachIdToDoc(doc, machId_);
  const int code = connectionDoc_ ? kConnStatusChanged : kConnStatusConnected;
  connectionDoc_ = doc;
  QueueConnectionStatus(machId_, code, doc);
  LogDoc(LOG_TYPE_MESSAGE_IO, "InFromMachine", doc);
  return true;
}

void DeliverToMachines(void* record, bool discard) {
  if (record == nullptr) return;
  // Its sender's hold goes once every machine had it.
  RoutedText next;
  std::vector<CMachSvc*> channels;
  {
    // This thread may outlive the objects when it has not ended in time: the documents went with
    // them.
    const RouterObjectsHold objects;
    MachineSide* side = objects ? &objects->machines : nullptr;
    const auto answered = [side](std::uint32_t client) {
      const auto at = side->answeredInTime.find(client);
      return at != side->answeredInTime.end() && at->second;
    };
    if (side == nullptr || !side->queue.Pop(&next, answered, side->turn)) return;
    if (discard) {
      LogDropped("machines before exit", Bstr(next.text));
      return;
    }
    for (CMachSvc* m = objects->machines.head; m != nullptr; m = m->next_) {
      m->AddRef();
      channels.push_back(m);
    }
  }
  const Bstr doc(std::move(next.text));
  const bool request = IsAnsweredRequest(doc);
  bool taken = false;
  for (CMachSvc* m : channels) {
    // Held before it is sent: its answer may come in while the call is made.
    if (request) m->Hold(doc);
    bool here = false;
    m->notifyConnPt_.ForEachSinkWithCookie([&](IUnknown* sink, std::uint32_t cookie) {
      LogDoc(LOG_TYPE_MESSAGE_IO, "OutToMachine", doc);
      const HRESULT hr = static_cast<tarnel::IKivoXmlNotifyP*>(sink)->XmlNotify(doc, static_cast<std::int32_t>(cookie));
      QueueConnectionStatus(m->MachId(), kConnStatusRequest, std::nullopt);
      here = here || SUCCEEDED(hr);
      return hr;
    });
    if (!here && request) m->Answered(doc, false);
    taken = taken || here;
    m->Release();
  }
  const bool gone = IsRequestOf(doc, kClientGoneRequest);
  if (gone) {
    const RouterObjectsHold objects;
    if (objects) objects->machines.answeredInTime.erase(GetClientIdFromDoc(doc));
  }
  // The word of a client's going has nothing to tell where no machine is.
  if (!taken && !(channels.empty() && gone))
    FailRequestForNoMachine(doc, channels.empty() ? "none attached" : "none took it");
}

void TellMachinesClientGone(std::uint32_t clientId) {
  Bstr doc = NewTarnelDoc();
  if (!AddRequest(doc, kClientGoneRequest) || !AddClientIdToDoc(doc, clientId)) {
    LogDropped("tell the machines of a client's going", doc);
    return;
  }
  // On the router thread's road out, behind the client's documents still on it: they reach the
  // machines first.
  PostOutToServers(doc);
}

// False once the objects are withdrawn (the program ends while the router thread still routes).
bool PostToMachineApartment(Bstr& text, ServiceHold sender) {
  const RouterObjectsHold objects;
  if (!objects || !text) return false;
  MachineSide& side = objects->machines;
  // Documents of the one-way channel go with their ClientId, as their answers do.
  const std::uint32_t client = GetClientIdFromDoc(text);
  side.queue.Push(RoutedText{std::move(*text), std::move(sender)}, client);
  if (side.slot.Post(&side.queue)) {
    text.reset();
    return true;
  }
  // Taken already when the apartment, ending, dropped it.
  RoutedText back;
  if (side.queue.TakeBack(client, &back)) {
    *text = std::move(back.text);
  } else {
    text.reset();
  }
  return false;
}
