/*
 * Keeps the process's RPC clients and servers, one of each per program number, and routes calls
 * and registrations to them. ClntCreate and ServiceCreate build an object, give it a transport
 * endpoint and insert it in its list, which then owns it. Call looks a request name up through the
 * host, encodes the arguments and passes the notify to the matching client; the answer comes back
 * through NotifyClient, which gives it to the caller's window or callback. Initialize has to run
 * before Call, and Shutdown destroys the clients and servers with the list locks released.
 */
#include "link/Rpc.h"

#include <cstdio>
#include <functional>

#include "common/Logger.h"
#include "link/CriticalSectionObj.h"
#include "link/RpcClient.h"
#include "link/RpcServer.h"

namespace devlink {

struct RpcLayer::RpcClientInfoObj {
  std::unique_ptr<RpcClient> client;
};
struct RpcLayer::CRpcServerInfoObj {
  std::unique_ptr<CRpcServer> server;
};

// Eight bytes go on a line. Ten bytes give one full line and a second with two values; exactly
// eight give one line followed by an empty one, as the last newline is added for every non-zero
// length.
std::string HexDump(const uint8_t* bytes, size_t length) {
  std::string out;
  char text[48];
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    std::snprintf(text, sizeof text, "%02x %02x %02x %02x %02x %02x %02x %02x\n", bytes[i], bytes[i + 1],
                  bytes[i + 2], bytes[i + 3], bytes[i + 4], bytes[i + 5], bytes[i + 6], bytes[i + 7]);
    out += text;
  }
  if (length == 0) return out;
  for (; i < length; ++i) {
    std::snprintf(text, sizeof text, "%02x ", bytes[i]);
    out += text;
  }
  out += "\n";
  return out;
}

RpcLayer::RpcLayer() {}

RpcLayer::~RpcLayer() { Shutdown(); }

RpcLayer& RpcLayer::Process() {
  static RpcLayer layer;
  return layer;
}

void RpcLayer::Initialize() {
  counter_.Reset();
  transport_ = nullptr;
  initialized_ = true;
}

Transport* RpcLayer::GetTransportLayer() {
  // A null result is not kept as final: the next call asks again.
  if (transport_ == nullptr) transport_ = GetTransport();
  return transport_;
}

uint16_t RpcLayer::UniversalAddressOwner() {
  RpcHost* host = Host();
  return (host != nullptr && host->ConnectionType() == kConnectionRemote) ? 4 : 3;
}

bool RpcLayer::ClntCreate(uint16_t destination, uint32_t program, uint32_t version, const std::string& name) {
  {
    // This early check saves building an endpoint for a program that already has a client. The
    // lock is dropped before the transport is called, so Insert repeats the check in case another
    // thread got in first.
    CCriticalSectionObj lock(&m_gClientListLock, "m_gClientListLock", true);
    if (FindClnt(program) != nullptr) return false;
  }
  Transport* transport = GetTransportLayer();
  if (transport == nullptr) return false;
  auto client = std::make_unique<RpcClient>(this, program, name);
  client->SetVersion(version);
  client->SetDestination(destination);
  TransportEndpoint* e = transport->CreateEndpoint(client.get(), kEndpointClassHadraV2, 5000, 30);
  if (e == nullptr) return false;
  client->SetEndpoint(transport, e, transport->Bind(e, 0));
  if (!Insert(client.get())) return false;  // the client's destructor closes its endpoint
  // Insert has taken ownership by now; without the release, the client would be deleted twice.
  client.release();
  return true;
}

bool RpcLayer::ServiceCreate(void* context, RpcNotifyFunction function, int32_t reserved, uint16_t ownAddress,
                             uint32_t program, uint32_t version, uint16_t port) {
  if (FindSvc(program, 1) != nullptr) return false;
  Transport* transport = GetTransportLayer();
  if (transport == nullptr) return false;
  auto server = std::make_unique<CRpcServer>(this, context, function, reserved, program);
  server->SetVersion(version);
  server->SetOwnAddress(ownAddress);
  TransportEndpoint* e = transport->CreateEndpoint(server.get(), kEndpointClassHadraV2, 5000, 30);
  if (e == nullptr) return false;
  server->SetEndpoint(transport, e, transport->Bind(e, port));
  if (!Insert(server.get())) return false;
  server.release();
  return true;
}

bool RpcLayer::Insert(CRpcServer* server) {
  if (server == nullptr) return false;
  CCriticalSectionObj lock(&m_gServerListLock, "m_gServerListLock", true);
  // Programs are compared without their version, so a second version of the same program is
  // refused. On false the caller still owns the server.
  for (auto& s : servers_) {
    if (s->server->Program() == server->Program()) return false;
  }
  servers_.push_back(std::make_unique<CRpcServerInfoObj>());
  servers_.back()->server.reset(server);
  return true;
}

bool RpcLayer::Insert(RpcClient* client) {
  if (client == nullptr) return false;
  CCriticalSectionObj lock(&m_gClientListLock, "m_gClientListLock", true);
  if (FindClnt(client->Program()) != nullptr) return false;
  clients_.push_back(std::make_unique<RpcClientInfoObj>());
  clients_.back()->client.reset(client);
  return true;
}

// Takes no lock itself: the caller must hold m_gClientListLock for as long as it uses the result,
// as Call does.
RpcClient* RpcLayer::FindClnt(uint32_t program) {
  for (auto& c : clients_) {
    if (c->client->Program() == program) return c->client.get();
  }
  return nullptr;
}

CRpcServer* RpcLayer::FindSvc(uint32_t program, uint32_t version) {
  CCriticalSectionObj lock(&m_gServerListLock, "m_gServerListLock", true);
  for (auto& s : servers_) {
    if (s->server->Program() == program && s->server->Version() == version) return s->server.get();
  }
  return nullptr;
}

bool RpcLayer::Call(const std::string& name, RpcNotify* notify, const void* requestData, uint32_t requestLength,
                    int32_t serializeMode) {
  if (!initialized_) {
    PostLogMessage(LOG_TYPE_ERROR, "Rpc : Call : RPC Layer in not yet Initialized", nullptr);
    return false;
  }
  if (notify == nullptr) return false;
  notify->m_serializeMode = serializeMode;
  notify->m_requestLength = requestLength;
  CallRow row;
  RpcHost* host = Host();
  if (host == nullptr || !host->FindByName(name, &row)) {
    PostLogMessage(LOG_TYPE_ERROR, "Rpc : Call : Cannot locate Request/Response names from Database", nullptr);
    return false;
  }
  // A false from Initialize is accepted if there was nothing to encode or if encoded bytes exist
  // all the same.
  if (!notify->Initialize(row.requestType, row.responseType, requestData) && notify->m_requestBytes == nullptr &&
      requestData != nullptr) {
    // Arguments were given but could not be encoded: a call without them would be wrong.
    PostLogMessage(LOG_TYPE_ERROR, "Rpc : Call : request could not be encoded", nullptr);
    return false;
  }
  // Held across ClientCall, so that Shutdown cannot take the client out of the list and destroy it
  // during the call.
  CCriticalSectionObj lock(&m_gClientListLock, "m_gClientListLock", true);
  RpcClient* client = FindClnt(row.program);
  if (client == nullptr) return false;
  return client->ClientCall(row.program, row.procedure, notify);
}

bool RpcLayer::ServiceRegister(win::HWND window, uint32_t message, uintptr_t wParam, uint32_t program,
                               int32_t procedure, const std::string& clientName) {
  // Registration looks for version 1 of the program, so a server created with another version is
  // not found.
  CRpcServer* s = FindSvc(program, 1);
  if (s == nullptr) return false;
  s->ServiceRegister(window, message, wParam, procedure, clientName);
  return true;
}

bool RpcLayer::ServiceRegister(void* context, RpcNotifyFunction function, uint32_t program, int32_t procedure,
                               const std::string& clientName) {
  CRpcServer* s = FindSvc(program, 1);
  if (s == nullptr) return false;
  s->ServiceRegister(context, function, procedure, clientName);
  return true;
}

bool RpcLayer::ServiceUnregister(win::HWND window, uint32_t message, uintptr_t wParam, uint32_t program,
                                 int32_t procedure) {
  CRpcServer* s = FindSvc(program, 1);
  if (s == nullptr) return false;
  s->ServiceUnregister(window, message, wParam, procedure);
  return true;
}

bool RpcLayer::ServiceUnregister(void* context, RpcNotifyFunction function, uint32_t program, int32_t procedure) {
  CRpcServer* s = FindSvc(program, 1);
  if (s == nullptr) return false;
  s->ServiceUnregister(context, function, procedure);
  return true;
}

void RpcLayer::Shutdown() {
  if (!initialized_) return;
  std::vector<std::unique_ptr<RpcClientInfoObj>> clients;
  std::vector<std::unique_ptr<CRpcServerInfoObj>> servers;
  {
    // Where both list locks are held, the client list's comes first. Swapping leaves the members
    // empty, so a second Shutdown finds nothing to stop.
    CCriticalSectionObj clientLock(&m_gClientListLock, "m_gClientListLock", true);
    CCriticalSectionObj serverLock(&m_gServerListLock, "m_gServerListLock", true);
    clients.swap(clients_);
    servers.swap(servers_);
  }
  // Workers are stopped with no list lock held: a delivery in progress may still call in.
  clients.clear();
  servers.clear();
}

// Finishes a call: for two of the serialize modes it first completes the XML text, then it
// delivers through the first target that is set, in the order window, member callback, plain
// function. n must not be used after delivery, since the receiver may already have deleted it.
void RpcLayer::NotifyClient(RpcNotify* n) {
  if (n->m_serializeMode == RpcNoSerialize || n->m_serializeMode == RpcSerializeRequest) {
    RpcHost* host = Host();
    int32_t state = host != nullptr ? host->CommunicationState() : 0;
    // In these states the result XML replaces the request text instead of being added to it.
    if (state == kCommReadingConfig || state == kCommReadBasicMachInfo || state == kCommDiagEntry) {
      n->m_requestText = n->GetResultXml();
    } else {
      static const char kEnd[] = "</TarnelRequest>";
      size_t at = n->m_requestText.find(kEnd);
      if (at != std::string::npos && at != 0) {
        std::string answer = "\r\n\t<TarnelResponse xmlns:kivores = \"" + n->m_replyTypeName +
                             ".xsd\" ver = \"1.0\">\r\n\t\t<kivores:ResponseType>" + n->m_replyTypeName +
                             "</kivores:ResponseType>\r\n\t\t<kivores:ReturnValueList>\r\n" + n->GetResultXml() +
                             "\t\t</kivores:ReturnValueList>\r\n\t</TarnelResponse>\r\n";
        // sizeof counts the ending zero, so the 16-character tag found at 200 puts the answer at
        // 216, directly behind it.
        n->m_requestText.insert(at + sizeof kEnd - 1, answer);
      }
    }
  }
  if (n->m_hWnd != nullptr) {
    if (!win::PostMessage(n->m_hWnd, n->m_message, n->m_wParam, reinterpret_cast<win::LPARAM>(n))) {
      PostLogMessage(LOG_TYPE_ERROR, "Rpc : NotifyClient : post failed - notify released", nullptr);
      delete n;
    }
  } else if (n->m_object != nullptr && n->m_memberCallback != nullptr) {
    CClientRpcNotify* object = n->m_object;
    RpcMemberCallback callback = n->m_memberCallback;
    std::invoke(callback, object, n);
  } else if (n->m_function != nullptr) {
    n->m_function(n->m_context, n->m_replyObject, n);
  } else {
    // Nobody takes the notify, so it is freed here.
    delete n;
  }
}

}  // namespace devlink
