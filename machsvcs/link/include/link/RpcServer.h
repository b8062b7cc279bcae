// RPC server of one PC program (or rpcbind): answers the copier's calls and delivers them.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "link/ClientCallback.h"
#include "link/RpcNotify.h"

namespace devlink {

class RpcLayer;

// Work passes through two queues: received_ keeps whole packets with their addresses, calls_ keeps
// calls already split into transaction id, procedure and argument bytes.
class CRpcServer : public CClientCallback {
 public:
  static constexpr size_t kMaxReceived = 100;

  CRpcServer(RpcLayer* layer, void* context, RpcNotifyFunction function, int32_t reserved, uint32_t program);
  ~CRpcServer() override;

  bool ServiceRegister(win::HWND window, uint32_t message, uintptr_t wParam, int32_t procedure,
                       const std::string& clientName);
  bool ServiceRegister(void* context, RpcNotifyFunction function, int32_t procedure, const std::string& clientName);
  // Takes no client name, so registrations that differ only in that name cannot be told apart
  // here.
  bool ServiceUnregister(win::HWND window, uint32_t message, uintptr_t wParam, int32_t procedure);
  bool ServiceUnregister(void* context, RpcNotifyFunction function, int32_t procedure);

  bool TransportNotify(NetworkDataPacket* packet) override;
  bool TransportStatus(NetworkDataPacket* packet) override;  // ProcessRpcStatus
  void ProcessRpcRx() override;
  // Empty because a server starts no calls of its own; RpcClient in turn leaves ProcessServerEvent
  // empty.
  void SendPendingRequest() override {}
  void ProcessServerEvent() override;

  void SetVersion(uint32_t version) { version_ = version; }
  void SetOwnAddress(uint16_t address) { ownAddress_ = address; }
  void SetEndpoint(Transport* transport, TransportEndpoint* endpoint, uint16_t localPort);

  uint32_t Program() const { return program_; }
  uint32_t Version() const { return version_; }
  uint16_t LocalPort() const { return localPort_; }
  size_t RegistrationCount();

 private:
  struct Received {
    std::vector<uint8_t> bytes;
    uint16_t sourceAddress, destinationAddress, sourcePort, destinationPort;
  };
  struct ServerDataObj {
    // ONC RPC pairs a reply with its call by this id, so the reply must carry it back unchanged.
    uint32_t xid;
    uint32_t procedure;
    std::vector<uint8_t> args;
    uint16_t sourceAddress, destinationAddress, sourcePort, destinationPort;
  };
  struct CallbackRegObj {
    win::HWND window = nullptr;
    uint32_t message = 0;
    uintptr_t wParam = 0;
    CClientRpcNotify* object = nullptr;
    RpcMemberCallback member = nullptr;
    void* context = nullptr;
    RpcNotifyFunction function = nullptr;
    // Procedure 0 is a valid ONC RPC procedure, so the unset value is -1 rather than 0.
    int32_t procedure = -1;
    std::string clientName;
  };

  // A GETADDR answer gives the port as N.0.L.H, low byte first: port 1025 is 1 + 256 * 4, hence
  // N.0.1.4.
  void ProcessRpcBind(const Received& item);
  bool SvcSendReply(const ServerDataObj& call);
  void Reply(const std::vector<uint8_t>& bytes, uint16_t address, uint16_t port);

  RpcLayer* layer_;
  uint32_t program_;
  uint32_t version_ = 1;
  uint16_t localPort_ = 0;
  uint16_t ownAddress_ = 0;
  Transport* transport_ = nullptr;
  TransportEndpoint* endpoint_ = nullptr;
  void* context_;
  RpcNotifyFunction function_;
  std::deque<Received> received_;
  std::deque<ServerDataObj> calls_;
  std::vector<CallbackRegObj> registrations_;
  // May be taken while m_gTransportLock is held, so taking a transport or client lock under it
  // would reverse the layer's order.
  win::CRITICAL_SECTION m_gReceiveDataLock;
  win::CRITICAL_SECTION m_gServerDataLock;
  // Must be released before a notify is delivered, so a target that registers or unregisters from
  // its callback does not run under it.
  win::CRITICAL_SECTION m_gCallbackDataLock;
};

}  // namespace devlink
