#include "MachSvc.h"

#include <memory>
#include <vector>

#include "MachConnMgr.h"
#include "Router.h"
#include "TarnelClientLib.h"
#include "common/Logger.h"
#include "xmlutil/XmlScanner.h"

using namespace win;

namespace {
MachineSide& Side() { return RouterObjects()->machines; }
IDispatch* CreateMachSvc() { return new CMachSvc; }
}  // namespace

const CRuntimeClass CMachSvc::kClass{"CMachSvc", CreateMachSvc};

CMachSvc::CMachSvc() {
  MachineSide& side = Side();
  ++side.counter;
  machId_ = side.counter <= 0xFFFF ? (side.counter | 0x50000000) : 0;
  next_ = side.head;
  side.head = this;
  side.slot.Register(RouterObjects()->machFactory, DeliverToMachines);
}

CMachSvc::~CMachSvc() {
  connectionDoc_.reset();
  const RouterObjectsHold objects;
  if (!objects) {
    notifyConnPt_.Clear();
    return;
  }
  QueueConnectionStatus(machId_, kConnStatusDisconnected, std::nullopt);
  MachineSide& side = Side();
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
  std::unique_ptr<std::string> text(static_cast<std::string*>(record));
  if (!text) return;
  const Bstr doc(std::move(*text));
  if (discard) {
    LogDropped("machines before exit", doc);
    return;
  }
  std::vector<CMachSvc*> channels;
  for (CMachSvc* m = Side().head; m != nullptr; m = m->next_) {
    m->AddRef();
    channels.push_back(m);
  }
  if (channels.empty()) LogDropped("machines: none attached", doc);
  for (CMachSvc* m : channels) {
    m->notifyConnPt_.ForEachSinkWithCookie([&](IUnknown* sink, std::uint32_t cookie) {
      const Bstr copy = doc;
      LogDoc(LOG_TYPE_MESSAGE_IO, "OutToMachine", copy);
      const HRESULT hr = static_cast<tarnel::IKivoXmlNotifyP*>(sink)->XmlNotify(copy, static_cast<std::int32_t>(cookie));
      QueueConnectionStatus(m->MachId(), kConnStatusRequest, std::nullopt);
      return hr;
    });
    m->Release();
  }
}

bool PostToMachineApartment(Bstr& text) { return Side().slot.PostText(text); }
