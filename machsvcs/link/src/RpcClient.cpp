/*
 * Sends RPC calls to one remote program, one at a time, and matches replies to them by transaction
 * id. ClientCall encodes a call and queues it in pending_; SendPendingRequest sends the front one
 * once the remote port is known, which SendRpcBind asks for. Incoming packets and failed sends go
 * through Queue into received_, and ProcessRpcRx works them off. A call ends in NotifyClient
 * unless the client is destroyed first. m_gPrivateDataLock guards the port, binding and waiting
 * state and is taken before m_gClientDataLock where both are held.
 */
#include "link/RpcClient.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/Logger.h"
#include "link/CriticalSectionObj.h"
#include "link/Rpc.h"
#include "link/Timing.h"

namespace devlink {

RpcClient::RpcClient(RpcLayer* layer, uint32_t program, const std::string& name)
    : CClientCallback(name), layer_(layer), program_(program) {}

RpcClient::~RpcClient() {
  // The worker stops first because it uses the endpoint and both queues, which are torn down next.
  StopWorker();
  if (transport_ != nullptr && endpoint_ != nullptr) {
    transport_->UnBind(endpoint_);
    transport_->Close(endpoint_);
  }
  endpoint_ = nullptr;
  {
    CCriticalSectionObj lock(&m_gClientDataLock, "m_gClientDataLock", true);
    for (ClientDataObj* c : pending_) {
      delete c->notify;  // dropped without delivery
      delete c;
    }
    pending_.clear();
  }
  CCriticalSectionObj lock(&m_gReceiveDataLock, "m_gReceiveDataLock", true);
  received_.clear();
}

void RpcClient::SetEndpoint(Transport* transport, TransportEndpoint* endpoint, uint16_t localPort) {
  transport_ = transport;
  endpoint_ = endpoint;
  localPort_ = localPort;
}

uint16_t RpcClient::RemotePort() {
  CCriticalSectionObj lock(&m_gPrivateDataLock, "m_gPrivateDataLock", true);
  return m_iRemotePort;
}

size_t RpcClient::PendingCount() {
  CCriticalSectionObj lock(&m_gClientDataLock, "m_gClientDataLock", true);
  return pending_.size();
}

bool RpcClient::IsWaiting() {
  CCriticalSectionObj lock(&m_gPrivateDataLock, "m_gPrivateDataLock", true);
  return m_bWaitingResponse;
}

void RpcClient::SendBytes(const std::vector<uint8_t>& bytes, uint16_t port) {
  // Without an endpoint nothing is sent and no error is returned; the timers started by the
  // callers end the wait.
  if (endpoint_ == nullptr) return;
  endpoint_->Send(new NetworkDataPacket(destination_, localPort_, port, bytes.data(),
                                        static_cast<uint16_t>(bytes.size())));
}

void RpcClient::SendRpcBind() {
  uint32_t xid = layer_->NextTransactionId();
  // Several ids are kept because an answer to an earlier request is as good as one to the latest;
  // past kMaxPending the oldest is forgotten. The caller must hold m_gPrivateDataLock.
  bindXids_.push_back(xid);
  if (bindXids_.size() > kMaxPending) bindXids_.erase(bindXids_.begin());
  SendBytes(BuildGetAddrCall(xid, program_, version_), kRpcbindPort);
  // The calls waiting for the port are bounded by the call time-out as well: a copier that never
  // gives the port fails them instead of keeping them for ever. Asking again does not extend it.
  if (!IsTimerRunning(RPC_TIMEOUT_ID)) StartTimer(RPC_TIMEOUT_ID, timing::Scaled(timing::kRpcTimeoutMs), false);
}

// A true result means the client now owns the notify and will answer it later. When the call is
// refused, the notify is answered at once with eDataEmpty and false is returned, so in neither
// case may the caller go on using it.
bool RpcClient::ClientCall(uint32_t, uint32_t procedure, RpcNotify* notify) {
  if (notify == nullptr) return false;
  // Refuses a length without bytes, and a request that would not fit a 16-bit packet length
  // together with the call header.
  bool refused = (notify->m_requestBytes == nullptr && notify->m_requestLength != 0) ||
                 notify->m_requestLength > 65535u - kRpcCallHeaderSize;
  if (!refused) {
    auto* call = new ClientDataObj{layer_->NextTransactionId(), notify, {}, 0, procedure};
    call->bytes = BuildCall(call->xid, program_, version_, procedure, notify->m_requestBytes,
                            notify->m_requestLength);
    // Held until the end so that the worker cannot run SendPendingRequest between queueing the
    // call and setting binding_, and send a second GETADDR.
    CCriticalSectionObj send(&m_gPrivateDataLock, "RpcClient::ClientCall-m_gPrivateDataLock", true);
    if (!PendRpcCall(call)) {
      delete call;
      refused = true;
    } else {
      // One GETADDR at a time: one per queued call would flood the endpoint's queue.
      if (m_iRemotePort == 0 && !binding_) {
        SendRpcBind();
        binding_ = true;
        StartTimer(BIND_TIMER_ID, timing::Scaled(timing::kBindTimerMs), false);
      }
      SignalSendPending();
      return true;
    }
  }
  PostLogMessage(LOG_TYPE_ERROR, "ClientCall : 8", nullptr);
  notify->m_eNotifyState = eDataEmpty;
  NotifyClient(notify);
  return false;
}

bool RpcClient::PendRpcCall(ClientDataObj* call) {
  CCriticalSectionObj lock(&m_gClientDataLock, "RpcClient::PendRpcCall-m_gClientDataLock", true);
  // The call in flight counts too, since it stays in pending_ until it is answered or given up.
  if (pending_.size() >= kMaxPending) {
    PostLogMessage(LOG_TYPE_ERROR, "RpcClient::PendRpcCall : max depth exceeded", nullptr);
    return false;
  }
  pending_.push_back(call);
  return true;
}

void RpcClient::SendPendingRequest() {
  CCriticalSectionObj send(&m_gPrivateDataLock, "RpcClient::SendPendingRequest-m_gPrivateDataLock", true);
  CCriticalSectionObj data(&m_gClientDataLock, "RpcClient::SendPendingRequest-m_gClientDataLock", true);
  // One call is in flight at a time. The others wait until a reply, a final send failure or a
  // time-out clears the flag and signals again.
  if (m_bWaitingResponse) {
    PostLogMessage(LOG_TYPE_ERROR, "RpcClient::SendPendingRequest-m_bWaitingResponse=TRUE", nullptr);
    return;
  }
  if (m_iRemotePort == 0) {
    if (pending_.empty()) return;  // nothing to bind for
    // binding_ is false here after the bind timer has run out, so the port is asked for again.
    if (!binding_) {
      SendRpcBind();
      binding_ = true;
      StartTimer(BIND_TIMER_ID, timing::Scaled(timing::kBindTimerMs), false);
      return;
    }
    PostLogMessage(LOG_TYPE_ERROR, "RpcClient::SendPendingRequest-m_iRemotePort == 0", nullptr);
    return;
  }
  if (pending_.empty()) return;
  // The call stays at the front, so that its bytes can be sent again after a failure and its reply
  // can be matched.
  ClientDataObj* call = pending_.front();
  m_bWaitingResponse = true;
  inFlightXid_ = call->xid;
  SendBytes(call->bytes, m_iRemotePort);
  StartTimer(RPC_TIMEOUT_ID, timing::Scaled(timing::kRpcTimeoutMs), false);
}

// Moves a transport packet over to the worker: the needed fields are copied, and the packet is
// deleted here even when the queue is full and its contents are dropped. kind is 0 for received
// data and 1 for the status of a send.
bool RpcClient::Queue(NetworkDataPacket* p, int kind) {
  {
    CCriticalSectionObj lock(&m_gReceiveDataLock, "m_gReceiveDataLock", true);
    if (received_.size() < kMaxReceived) {
      ReceivedPacketObj item;
      if (p->payload != nullptr && p->payloadLength != 0) item.bytes.assign(p->payload, p->payload + p->payloadLength);
      item.port = p->sourcePort;
      item.status = p->status;
      item.kind = kind;
      received_.push_back(std::move(item));
    }
  }
  delete p;
  SignalReceive();
  return true;
}

bool RpcClient::TransportNotify(NetworkDataPacket* p) { return Queue(p, 0); }
bool RpcClient::TransportStatus(NetworkDataPacket* p) {
  if (p->status == 1) {
    // A successful transmission needs no work: the worker is not woken for it.
    delete p;
    return true;
  }
  return Queue(p, 1);
}

void RpcClient::ProcessRpcRx() {
  {
    CCriticalSectionObj lock(&m_gReceiveDataLock, "m_gReceiveDataLock", true);
    if (received_.empty()) {
      char text[80];
      std::snprintf(text, sizeof text, "RpcClient::ProcessRpcRx on [0x%x] : QUEUE EMPTY", program_);
      PostLogMessage(LOG_TYPE_TRACE, text, nullptr);
      return;
    }
  }
  for (;;) {
    ReceivedPacketObj item;
    {
      // The lock is taken per item and released before handling, so the transport can go on
      // queueing and the handlers can take their own locks.
      CCriticalSectionObj lock(&m_gReceiveDataLock, "m_gReceiveDataLock", true);
      if (received_.empty()) return;
      item = std::move(received_.front());
      received_.pop_front();
    }
    if (item.bytes.empty()) {
      PostLogMessage(LOG_TYPE_ERROR, "RpcClient::ProcessRpcRx : session data empty", nullptr);
    } else if (item.kind == 0) {
      ProcessRpcNotify(item);
    } else if (item.status != 1) {
      RpcCallSendFailed(item);
    }
  }
}

void RpcClient::ProcessRpcNotify(const ReceivedPacketObj& item) {
  RpcReplyHeader h;
  if (!DecodeReplyHeader(item.bytes.data(), item.bytes.size(), &h) || h.messageType != kRpcMsgReply) {
    // Bad input disturbs nothing: the awaited call stays awaited.
    PostLogMessage(LOG_TYPE_ERROR, "RpcClient::ProcessRpcNotify: deserialize failed", nullptr);
    return;
  }
  const uint8_t* rest = item.bytes.data() + kRpcReplyHeaderSize;
  // DecodeReplyHeader has to reject anything shorter than the header, or this subtraction would
  // wrap round.
  size_t restLength = item.bytes.size() - kRpcReplyHeaderSize;
  bool isBind;
  {
    CCriticalSectionObj send(&m_gPrivateDataLock, "m_gPrivateDataLock", true);
    // Replies to GETADDR and to calls share one endpoint; the id alone tells them apart.
    isBind = std::find(bindXids_.begin(), bindXids_.end(), h.xid) != bindXids_.end();
  }
  if (isBind) {
    ProcessRpcBindReply(h, rest, restLength);
  } else {
    ProcessRpcCallReply(h, rest, restLength);
  }
}

void RpcClient::ProcessRpcBindReply(const RpcReplyHeader& h, const uint8_t* bytes, size_t length) {
  std::string address;
  uint16_t port = 0;
  bool accepted = h.replyState == kReplyAccepted && h.acceptState == kAcceptSuccess;
  if (accepted && !DecodeUniversalAddress(bytes, length, &address)) {
    // Bad input: dropped; the bind timer still runs and the next pass asks again.
    PostLogMessage(LOG_TYPE_ERROR, "RpcClient::ProcessRpcBindReply : undecodable address dropped",
                   HexDump(bytes, length).c_str());
    return;
  }
  if (accepted) port = ParseUniversalAddress(address.c_str());
  std::vector<RpcNotify*> failed;
  {
    CCriticalSectionObj send(&m_gPrivateDataLock, "m_gPrivateDataLock", true);
    // An answer that comes after the bind timer ran out but before any port is known is still
    // used, since then m_iRemotePort is 0.
    if (!binding_ && m_iRemotePort != 0) return;  // a late answer: the port is known already
    StopTimer(BIND_TIMER_ID);
    binding_ = false;
    m_iRemotePort = port;
    if (port == 0) {
      // The program is not served (or the answer was unusable): asking again at once would loop,
      // so the waiting calls fail; the next call asks again.
      PostLogMessage(LOG_TYPE_ERROR, "RpcClient::ProcessRpcBindReply : program not available", nullptr);
      bindXids_.clear();
      CCriticalSectionObj data(&m_gClientDataLock, "m_gClientDataLock", true);
      for (ClientDataObj* c : pending_) {
        c->notify->m_eNotifyState = eRpcRequestTimeout;
        // Notifies are collected and delivered after both locks are released, so that callbacks
        // run with no lock of this client held. These calls were never sent, as sending needs a
        // port, so GiveUp is not called for them.
        failed.push_back(c->notify);
        delete c;
      }
      pending_.clear();
    }
  }
  for (RpcNotify* n : failed) NotifyClient(n);
  SignalSendPending();
}

void RpcClient::ProcessRpcCallReply(const RpcReplyHeader& h, const uint8_t* bytes, size_t length) {
  ClientDataObj* call = nullptr;
  std::optional<GivenUpCall> late;
  {
    CCriticalSectionObj data(&m_gClientDataLock, "RpcClient::GetMessageID-m_gClientDataLock", true);
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](ClientDataObj* c) { return c->xid == h.xid; });
    if (it != pending_.end()) {
      call = *it;
      // Once out of the list, the call belongs to this method alone, and a time-out can no longer
      // answer it a second time.
      pending_.erase(it);
    } else {
      auto given = std::find_if(givenUp_.begin(), givenUp_.end(), [&](const GivenUpCall& g) { return g.xid == h.xid; });
      if (given != givenUp_.end()) {
        late = *given;
        givenUp_.erase(given);
      }
    }
  }
  if (late) {
    // Its caller was answered at the time-out: the copier may have done what it asked all the same.
    char text[120];
    std::snprintf(text, sizeof text, "RpcClient::ProcessRpcCallReply-[0x%08x] a reply to procedure %u came after its call was given up",
                  program_, late->procedure);
    PostLogMessage(LOG_TYPE_ERROR, text, HexDump(bytes, length).c_str());
    if (h.replyState == kReplyAccepted && h.acceptState == kAcceptSuccess)
      layer_->LateReply(program_, late->procedure, bytes, length);
    return;
  }
  if (call == nullptr) {
    // A stray reply fails nothing but itself.
    char text[160];
    std::snprintf(text, sizeof text,
                  "RpcClient::ProcessRpcCallReply-[0x%08x]RPC Response with MsgID(0x%x) did not match any of the "
                  "queued Requests\n",
                  program_, h.xid);
    PostLogMessage(LOG_TYPE_ERROR, text, HexDump(bytes, length).c_str());
    return;
  }
  RpcNotify* n = call->notify;
  if (h.replyState != kReplyAccepted || h.acceptState != kAcceptSuccess) {
    char text[120];
    std::snprintf(text, sizeof text, "RpcClient::ProcessRpcCallReply : call refused (reply state %u, accept state %u)",
                  h.replyState, h.acceptState);
    PostLogMessage(LOG_TYPE_ERROR, text, nullptr);
    n->m_eNotifyState = eRpcRequestTimeout;
  } else if (n->m_replyTypeName.empty()) {
    // With no reply type the caller gets the raw bytes. At least one byte is requested, as
    // malloc(0) may return null.
    std::free(n->m_replyObject);
    n->m_replyObject = std::malloc(length == 0 ? 1 : length);
    if (length != 0) std::memcpy(n->m_replyObject, bytes, length);
  } else {
    n->Deserialize(bytes, static_cast<uint16_t>(length), 0);
  }
  {
    CCriticalSectionObj send(&m_gPrivateDataLock, "m_gPrivateDataLock", true);
    // A reply to a call other than the one in flight must not end that one's wait or stop its
    // timer.
    if (m_bWaitingResponse && inFlightXid_ == h.xid) {
      m_bWaitingResponse = false;
      StopTimer(RPC_TIMEOUT_ID);
    }
  }
  delete call;
  NotifyClient(n);
  SignalSendPending();
}

// The failed packet comes back with the call's own bytes, so its header is read as a call, not a
// reply.
void RpcClient::RpcCallSendFailed(const ReceivedPacketObj& item) {
  RpcNotify* failed = nullptr;
  {
    CCriticalSectionObj send(&m_gPrivateDataLock, "m_gPrivateDataLock", true);
    CCriticalSectionObj data(&m_gClientDataLock, "m_gClientDataLock", true);
    RpcCallHeader h;
    // Only the awaited call is acted on (a failed GETADDR is retried by its timer).
    if (!m_bWaitingResponse || !DecodeCallHeader(item.bytes.data(), item.bytes.size(), &h) || h.xid != inFlightXid_) {
      return;
    }
    StopTimer(RPC_TIMEOUT_ID);
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](ClientDataObj* c) { return c->xid == h.xid; });
    if (it == pending_.end()) {
      m_bWaitingResponse = false;
    } else if (++(*it)->retries > kMaxResends) {
      ClientDataObj* call = *it;
      pending_.erase(it);
      GiveUp(*call);
      call->notify->m_eNotifyState = eRpcRequestTimeout;
      PostLogMessage(LOG_TYPE_ERROR, " RpcClient : RpcCallSendFailed : eRpcRequestTimeout", nullptr);
      m_bWaitingResponse = false;
      failed = call->notify;
      delete call;
    } else {
      SendBytes((*it)->bytes, m_iRemotePort);
      StartTimer(RPC_TIMEOUT_ID, timing::Scaled(timing::kRpcTimeoutMs), false);
    }
  }
  if (failed != nullptr) NotifyClient(failed);
  SignalSendPending();
}

// The bind timer just allows a new request for the port. The call time-out is harsher: it fails
// all queued calls, not only the one in flight, and throws away the unread packets.
void RpcClient::TimerEvent(uint32_t timerId) {
  char text[80];
  if (timerId == BIND_TIMER_ID) {
    std::snprintf(text, sizeof text, "RpcClient::TimerEvent on [0x%x](BIND_TIMER_ID)", program_);
    PostLogMessage(LOG_TYPE_ERROR, text, nullptr);
    CCriticalSectionObj send(&m_gPrivateDataLock, "m_gPrivateDataLock", true);
    binding_ = false;
  } else if (timerId == RPC_TIMEOUT_ID) {
    std::snprintf(text, sizeof text, "RpcClient::TimerEvent on [0x%x](RPC_TIMEOUT_ID)", program_);
    PostLogMessage(LOG_TYPE_ERROR, text, nullptr);
    DumpAllRpcRequests();
    DumpAllResponses();
  } else {
    return;
  }
  {
    CCriticalSectionObj send(&m_gPrivateDataLock, "m_gPrivateDataLock", true);
    m_bWaitingResponse = false;
  }
  SignalSendPending();
}

void RpcClient::DumpAllRpcRequests() {
  std::deque<ClientDataObj*> calls;
  {
    CCriticalSectionObj data(&m_gClientDataLock, "m_gClientDataLock", true);
    PostLogMessage(LOG_TYPE_TRACE, "RpcClient::DumpAllRpcRequests()", nullptr);
    // The swap empties pending_ before any callback runs, so a call queued from a callback is not
    // failed by this loop.
    calls.swap(pending_);
    for (const ClientDataObj* c : calls) GiveUp(*c);
  }
  for (ClientDataObj* c : calls) {
    c->notify->m_eNotifyState = eRpcRequestTimeout;
    PostLogMessage(LOG_TYPE_ERROR, " RpcClient : DumpAllRpcRequests : eRpcRequestTimeout", nullptr);
    RpcNotify* n = c->notify;
    delete c;
    NotifyClient(n);
  }
}

// Remembers id and procedure so that ProcessRpcCallReply can tell a late reply from a stray one.
// The oldest entry goes once there are more than kMaxPending; the caller holds m_gClientDataLock.
void RpcClient::GiveUp(const ClientDataObj& call) {
  givenUp_.push_back(GivenUpCall{call.xid, call.procedure});
  if (givenUp_.size() > kMaxPending) givenUp_.pop_front();
}

void RpcClient::DumpAllResponses() {
  CCriticalSectionObj lock(&m_gReceiveDataLock, "m_gReceiveDataLock", true);
  PostLogMessage(LOG_TYPE_TRACE, "RpcClient::DumpAllResponses()", nullptr);
  received_.clear();
}

void RpcClient::NotifyClient(RpcNotify* notify) { layer_->NotifyClient(notify); }

}  // namespace devlink
