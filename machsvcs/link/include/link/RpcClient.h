// RPC client of one device program: binding through rpcbind, one call in flight, the rest queued.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "link/ClientCallback.h"
#include "link/RpcMessages.h"
#include "link/RpcNotify.h"

namespace devlink {

class RpcLayer;

class RpcClient : public CClientCallback {
 public:
  static constexpr uint32_t BIND_TIMER_ID = 100;
  static constexpr uint32_t RPC_TIMEOUT_ID = 101;
  static constexpr size_t kMaxPending = 100;
  static constexpr size_t kMaxReceived = 100;
  static constexpr uint8_t kMaxResends = 3;

  RpcClient(RpcLayer* layer, uint32_t program, const std::string& name);
  ~RpcClient() override;

  bool ClientCall(uint32_t program, uint32_t procedure, RpcNotify* notify);

  bool TransportNotify(NetworkDataPacket* packet) override;
  bool TransportStatus(NetworkDataPacket* packet) override;
  void ProcessRpcRx() override;
  void SendPendingRequest() override;
  void ProcessServerEvent() override {}
  void TimerEvent(uint32_t timerId) override;

  // Set by the layer when the client is created.
  void SetVersion(uint32_t version) { version_ = version; }
  void SetDestination(uint16_t address) { destination_ = address; }
  void SetEndpoint(Transport* transport, TransportEndpoint* endpoint, uint16_t localPort);

  uint32_t Program() const { return program_; }
  uint32_t Version() const { return version_; }
  uint16_t LocalPort() const { return localPort_; }
  uint16_t RemotePort();
  size_t PendingCount();
  bool IsWaiting();

 private:
  struct ClientDataObj {
    uint32_t xid;
    RpcNotify* notify;
    std::vector<uint8_t> bytes;
    uint8_t retries;
    uint32_t procedure;
  };
  // A call given up at its time-out: a reply that still comes for it is handed to the host.
  struct GivenUpCall {
    uint32_t xid, procedure;
  };
  struct ReceivedPacketObj {
    std::vector<uint8_t> bytes;
    uint16_t port;
    int32_t status;
    int kind;  // 0 received packet, 1 transmit status
  };

  bool PendRpcCall(ClientDataObj* call);
  void SendRpcBind();
  void SendBytes(const std::vector<uint8_t>& bytes, uint16_t port);
  bool Queue(NetworkDataPacket* packet, int kind);
  void ProcessRpcNotify(const ReceivedPacketObj& item);
  void ProcessRpcBindReply(const RpcReplyHeader& header, const uint8_t* bytes, size_t length);
  void ProcessRpcCallReply(const RpcReplyHeader& header, const uint8_t* bytes, size_t length);
  void RpcCallSendFailed(const ReceivedPacketObj& item);
  void DumpAllRpcRequests();
  void GiveUp(const ClientDataObj& call);  // the caller holds m_gClientDataLock
  void DumpAllResponses();
  void NotifyClient(RpcNotify* notify);

  std::deque<GivenUpCall> givenUp_;  // under m_gClientDataLock, the newest kMaxPending
  RpcLayer* layer_;
  uint32_t program_;
  uint32_t version_ = 1;
  uint16_t localPort_ = 0;
  uint16_t m_iRemotePort = 0;
  uint16_t destination_ = 0;
  Transport* transport_ = nullptr;
  TransportEndpoint* endpoint_ = nullptr;
  bool binding_ = false;
  std::vector<uint32_t> bindXids_;  // GETADDR calls whose answer is awaited
  std::deque<ClientDataObj*> pending_;
  std::deque<ReceivedPacketObj> received_;
  bool m_bWaitingResponse = false;
  uint32_t inFlightXid_ = 0;
  win::CRITICAL_SECTION m_gPrivateDataLock;
  win::CRITICAL_SECTION m_gClientDataLock;
  win::CRITICAL_SECTION m_gReceiveDataLock;
};

}  // namespace devlink
