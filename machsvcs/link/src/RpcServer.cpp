/*
 * Serves the calls made to one RPC program and answers rpcbind queries for the port of a program.
 * TransportNotify only copies a packet into received_ and signals. ProcessRpcRx parses the
 * packets, replies at once and moves valid calls to calls_, from which ProcessServerEvent builds
 * one RpcNotify per matching registration. A reply therefore says that a call was accepted, not
 * that a client has handled it. Packets, calls and registrations each have a lock of their own,
 * and none of these is held while clients are notified.
 */
#include "link/RpcServer.h"

#include <cstdio>

#include "common/Logger.h"
#include "link/CriticalSectionObj.h"
#include "link/Rpc.h"
#include "link/RpcMessages.h"

namespace devlink {

CRpcServer::CRpcServer(RpcLayer* layer, void* context, RpcNotifyFunction function, int32_t, uint32_t program)
    : CClientCallback("Rpc Server"), layer_(layer), program_(program), context_(context), function_(function) {}

CRpcServer::~CRpcServer() {
  // The worker stops before the endpoint is closed, since its replies go out through that
  // endpoint.
  StopWorker();
  if (transport_ != nullptr && endpoint_ != nullptr) {
    transport_->UnBind(endpoint_);
    transport_->Close(endpoint_);
  }
  endpoint_ = nullptr;
}

// The server takes over the endpoint: its destructor unbinds and closes it. The port is the source
// port of the replies and the one reported to rpcbind queries.
void CRpcServer::SetEndpoint(Transport* transport, TransportEndpoint* endpoint, uint16_t localPort) {
  transport_ = transport;
  endpoint_ = endpoint;
  localPort_ = localPort;
}

size_t CRpcServer::RegistrationCount() {
  CCriticalSectionObj lock(&m_gCallbackDataLock, "m_gCallbackDataLock", true);
  return registrations_.size();
}

// Window registrations share the list with function registrations and are told apart by their null
// function. Registering the same window, message and procedure again succeeds without a second
// entry, and the first wParam and client name stay. Procedure -1 stands for every procedure.
bool CRpcServer::ServiceRegister(win::HWND window, uint32_t message, uintptr_t wParam, int32_t procedure,
                                 const std::string& clientName) {
  CCriticalSectionObj lock(&m_gCallbackDataLock, "m_gCallbackDataLock", true);
  for (const CallbackRegObj& r : registrations_) {
    if (r.window == window && r.function == nullptr && r.message == message && r.procedure == procedure) return true;
  }
  CallbackRegObj r;
  r.window = window;
  r.message = message;
  r.wParam = wParam;
  r.procedure = procedure;
  r.clientName = clientName;
  registrations_.push_back(r);
  return true;
}

bool CRpcServer::ServiceRegister(void* context, RpcNotifyFunction function, int32_t procedure,
                                 const std::string& clientName) {
  // A null function marks a window registration in the shared list, so it cannot be accepted here.
  if (function == nullptr) return false;
  CCriticalSectionObj lock(&m_gCallbackDataLock, "m_gCallbackDataLock", true);
  for (const CallbackRegObj& r : registrations_) {
    if (r.function == function && r.context == context && r.procedure == procedure) return true;
  }
  CallbackRegObj r;
  r.context = context;
  r.function = function;
  r.procedure = procedure;
  r.clientName = clientName;
  registrations_.push_back(r);
  return true;
}

// wParam is ignored, because it is not part of what makes a registration unique. The procedure
// must match exactly: a registration for -1 is removed only by passing -1.
bool CRpcServer::ServiceUnregister(win::HWND window, uint32_t message, uintptr_t, int32_t procedure) {
  CCriticalSectionObj lock(&m_gCallbackDataLock, "m_gCallbackDataLock", true);
  for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
    if (it->function == nullptr && it->window == window && it->message == message && it->procedure == procedure) {
      registrations_.erase(it);
      return true;
    }
  }
  return false;
}

bool CRpcServer::ServiceUnregister(void* context, RpcNotifyFunction function, int32_t procedure) {
  if (function == nullptr) return false;
  CCriticalSectionObj lock(&m_gCallbackDataLock, "m_gCallbackDataLock", true);
  for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
    if (it->function == function && it->context == context && it->procedure == procedure) {
      registrations_.erase(it);
      return true;
    }
  }
  return false;
}

// Takes ownership of the packet and deletes it in either case, whether its bytes were queued or
// the queue was full.
bool CRpcServer::TransportNotify(NetworkDataPacket* p) {
  {
    CCriticalSectionObj lock(&m_gReceiveDataLock, "m_gReceiveDataLock", true);
    if (received_.size() < kMaxReceived) {
      Received item;
      // An empty packet is queued with no bytes and is dropped later as malformed by the header
      // check.
      if (p->payload != nullptr && p->payloadLength != 0) item.bytes.assign(p->payload, p->payload + p->payloadLength);
      item.sourceAddress = p->sourceAddress;
      item.destinationAddress = p->destinationAddress;
      item.sourcePort = p->sourcePort;
      item.destinationPort = p->destinationPort;
      received_.push_back(std::move(item));
    } else {
      PostLogMessage(LOG_TYPE_ERROR, "CRpcServer : receive queue full - packet dropped", nullptr);
    }
  }
  delete p;
  // Signalled after the lock is released, and even after a drop; ProcessRpcRx simply returns when
  // it finds the queue empty.
  SignalReceive();
  return true;
}

bool CRpcServer::TransportStatus(NetworkDataPacket* p) {
  delete p;  // a failed reply is not sent again
  return true;
}

void CRpcServer::Reply(const std::vector<uint8_t>& bytes, uint16_t address, uint16_t port) {
  if (endpoint_ == nullptr) return;
  endpoint_->Send(new NetworkDataPacket(address, localPort_, port, bytes.data(), static_cast<uint16_t>(bytes.size())));
}

// Empties the whole queue in one run. The lock covers only the removal of one packet, so new ones
// can be queued while this one is parsed and answered.
void CRpcServer::ProcessRpcRx() {
  for (;;) {
    Received item;
    {
      CCriticalSectionObj lock(&m_gReceiveDataLock, "m_gReceiveDataLock", true);
      if (received_.empty()) return;
      item = std::move(received_.front());
      received_.pop_front();
    }
    // Rpcbind queries are recognised by their destination port. They must branch off here, because
    // the check further down accepts calls for program_ alone.
    if (item.destinationPort == kRpcbindPort) {
      ProcessRpcBind(item);
      continue;
    }
    RpcCallHeader h;
    if (!DecodeCallHeader(item.bytes.data(), item.bytes.size(), &h) || h.messageType != kRpcMsgCall) {
      PostLogMessage(LOG_TYPE_ERROR, "CRpcServer : malformed call dropped", nullptr);
      continue;
    }
    if (h.program != program_) {
      char text[96];
      std::snprintf(text, sizeof text, "CRpcServer : call for program 0x%x dropped (serving 0x%x)", h.program,
                    program_);
      PostLogMessage(LOG_TYPE_ERROR, text, nullptr);
      continue;
    }
    // Skipping the header is within bounds, since DecodeCallHeader has already refused anything
    // shorter.
    ServerDataObj call{h.xid, h.procedure,
                       std::vector<uint8_t>(item.bytes.begin() + kRpcCallHeaderSize, item.bytes.end()),
                       item.sourceAddress, item.destinationAddress, item.sourcePort, item.destinationPort};
    // The reply goes out before the call is queued. Without an endpoint there is no reply, and the
    // call is not delivered either.
    if (!SvcSendReply(call)) continue;
    {
      CCriticalSectionObj lock(&m_gServerDataLock, "m_gServerDataLock", true);
      calls_.push_back(std::move(call));
    }
    SignalServer();
  }
}

// The reply carries the caller's xid, by which the caller matches it to its call, and nothing
// produced by a client.
bool CRpcServer::SvcSendReply(const ServerDataObj& call) {
  if (endpoint_ == nullptr) return false;
  Reply(BuildReply(call.xid), call.sourceAddress, call.sourcePort);
  return true;
}

void CRpcServer::ProcessRpcBind(const Received& item) {
  RpcCallHeader h;
  if (!DecodeCallHeader(item.bytes.data(), item.bytes.size(), &h) ||
      item.bytes.size() < kRpcCallHeaderSize + 8u || h.messageType != kRpcMsgCall) {
    PostLogMessage(LOG_TYPE_ERROR, "CRpcServer : malformed rpcbind call dropped", nullptr);
    return;
  }
  const uint8_t* a = item.bytes.data() + kRpcCallHeaderSize;
  uint32_t program = GetBE32(a);
  uint32_t version = GetBE32(a + 4);
  CRpcServer* server = layer_->FindSvc(program, version);
  uint16_t port = server != nullptr ? server->LocalPort() : 0;
  Reply(BuildGetAddrReply(h.xid, port, layer_->UniversalAddressOwner()), item.sourceAddress, item.sourcePort);
}

// Handles one call per signal. Whether more are waiting is noted under the same lock as the
// removal, and the signal is then raised again at the end.
void CRpcServer::ProcessServerEvent() {
  ServerDataObj call;
  bool more;
  {
    CCriticalSectionObj lock(&m_gServerDataLock, "m_gServerDataLock", true);
    if (calls_.empty()) return;
    call = std::move(calls_.front());
    calls_.pop_front();
    more = !calls_.empty();
  }
  CallRow row;
  RpcHost* host = layer_->Host();
  // The table row supplies the request type, which selects the decoding routine. Without a host no
  // row is found, and a call of any procedure but 0 is logged as unknown.
  if (host != nullptr && host->FindByProgProc(program_, call.procedure, &row)) {
    std::string typeName = row.requestType.empty() ? "Void" : row.requestType;
    std::vector<CallbackRegObj> targets;
    {
      CCriticalSectionObj lock(&m_gCallbackDataLock, "m_gCallbackDataLock", true);
      for (const CallbackRegObj& r : registrations_) {
        // Matches are copied out, so the list may change during delivery; a client removed
        // meanwhile can still get this call.
        if (r.procedure == -1 || r.procedure == static_cast<int32_t>(call.procedure)) targets.push_back(r);
      }
    }
    // Delivered with no lock held: a receiver may register or call again.
    for (const CallbackRegObj& r : targets) {
      // Each target gets its own notify and its own decoded copy of the arguments. The constructor
      // serves to set the type name, and the destination fields are then filled from the
      // registration.
      auto* n = new RpcNotify(context_, function_, typeName);
      n->m_hWnd = r.window;
      n->m_message = r.message;
      n->m_wParam = r.wParam;
      n->m_object = r.object;
      n->m_memberCallback = r.member;
      n->m_context = r.context;
      n->m_function = r.function;
      n->Deserialize(call.args.data(), static_cast<uint16_t>(call.args.size()), call.procedure);
      layer_->NotifyClient(n);
    }
  } else if (call.procedure != 0) {  // the null procedure only asks whether we answer
    char text[112];
    std::snprintf(text, sizeof text, "CRpcServer : call of unknown procedure %u of program 0x%x dropped", call.procedure,
                  program_);
    PostLogMessage(LOG_TYPE_ERROR, text, nullptr);
  }
  if (more) SignalServer();
}

}  // namespace devlink
