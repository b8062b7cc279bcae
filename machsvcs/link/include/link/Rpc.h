// The RPC layer: process-wide client and server lists, the call catalogue and the calls in.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "link/RpcMessages.h"
#include "link/RpcNotify.h"
#include "link/Transport.h"
#include "platform/thread.h"

namespace devlink {

class RpcClient;
class CRpcServer;

// One row of the call catalogue.
struct CallRow {
  std::string name;
  uint32_t program = 0;
  uint32_t version = 0;
  uint32_t procedure = 0;
  std::string requestType;
  std::string responseType;
};

// What the RPC layer needs of machine services.
class RpcHost {
 public:
  virtual ~RpcHost() = default;
  virtual bool FindByName(const std::string& name, CallRow* row) = 0;
  virtual bool FindByProgProc(uint32_t program, uint32_t procedure, CallRow* row) = 0;
  // CommunicationStatus code of the session (readingConfig 5, readBasicMachInfo 7, diagEntry 9 ...).
  virtual int32_t CommunicationState() = 0;
  // Connection type of the session: 1 (remote) makes the PC's network address 4.
  virtual int32_t ConnectionType() = 0;
  // A reply that came for a call given up at its time-out (its caller answered 9005 already), on
  // the RPC worker's thread.
  virtual void LateReply(uint32_t /*program*/, uint32_t /*procedure*/, const uint8_t* /*bytes*/, size_t /*length*/) {}
};

enum : int32_t {
  kCommReadingConfig = 5,
  kCommReadBasicMachInfo = 7,
  kCommDiagEntry = 9,
  kConnectionRemote = 1,
};

// One RPC layer: the process has one (reached through Rpc); a test may build a second one for the
// far end of an in-memory link.
//
// Lock order (a lock is only ever taken while holding locks to its left):
//   "m_gClientListLock" -> "m_gServerListLock"
//   "m_gClientListLock" -> a client's "m_gPrivateDataLock" -> its "m_gClientDataLock"
//     -> "m_gTransportLock" -> a client's or server's "m_gReceiveDataLock"
//   "m_TimerListLock" is taken inside any of them and holds nothing else.
// A server's "m_gServerDataLock" and "m_gCallbackDataLock" are leaves. Notifies are delivered with
// none of a client's or server's locks held; workers are stopped with no list lock held.
class RpcLayer {
 public:
  RpcLayer();
  ~RpcLayer();
  RpcLayer(const RpcLayer&) = delete;
  RpcLayer& operator=(const RpcLayer&) = delete;

  static RpcLayer& Process();

  void Initialize();
  bool IsInitialized() const { return initialized_.load(); }
  bool ClntCreate(uint16_t destination, uint32_t program, uint32_t version, const std::string& name);
  bool ServiceCreate(void* context, RpcNotifyFunction function, int32_t reserved, uint16_t ownAddress,
                     uint32_t program, uint32_t version, uint16_t port);
  bool Call(const std::string& name, RpcNotify* notify, const void* requestData, uint32_t requestLength,
            int32_t serializeMode);
  bool ServiceRegister(win::HWND window, uint32_t message, uintptr_t wParam, uint32_t program, int32_t procedure,
                       const std::string& clientName);
  bool ServiceRegister(void* context, RpcNotifyFunction function, uint32_t program, int32_t procedure,
                       const std::string& clientName);
  bool ServiceUnregister(win::HWND window, uint32_t message, uintptr_t wParam, uint32_t program,
                         int32_t procedure);
  bool ServiceUnregister(void* context, RpcNotifyFunction function, uint32_t program, int32_t procedure);
  CRpcServer* FindSvc(uint32_t program, uint32_t version);
  RpcClient* FindClnt(uint32_t program);  // the caller holds the client-list lock
  bool Insert(CRpcServer* server);
  bool Insert(RpcClient* client);
  void Shutdown();

  // Set-up by machine services (or a test).
  void SetHost(RpcHost* host) { host_.store(host); }
  RpcHost* Host() const { return host_.load(); }
  void SetTransport(Transport* transport) { transport_ = transport; }
  Transport* GetTransportLayer();
  uint32_t NextTransactionId() { return counter_.Next(); }
  uint16_t UniversalAddressOwner();  // N of N.0.L.H
  win::CRITICAL_SECTION* ClientListLock() { return &m_gClientListLock; }

  // Delivery of a finished call or a call from the copier (texts, then the notify's target).
  void NotifyClient(RpcNotify* notify);
  // A reply to a call given up at its time-out, handed to the host.
  void LateReply(uint32_t program, uint32_t procedure, const uint8_t* bytes, size_t length) {
    if (RpcHost* host = Host()) host->LateReply(program, procedure, bytes, length);
  }

 private:
  struct RpcClientInfoObj;
  struct CRpcServerInfoObj;
  std::vector<std::unique_ptr<RpcClientInfoObj>> clients_;
  std::vector<std::unique_ptr<CRpcServerInfoObj>> servers_;
  win::CRITICAL_SECTION m_gClientListLock;
  win::CRITICAL_SECTION m_gServerListLock;
  std::atomic<bool> initialized_{false};
  TransactionCounter counter_;
  Transport* transport_ = nullptr;
  std::atomic<RpcHost*> host_{nullptr};
};

// The process-wide functions through which machine services reach the layer.
class Rpc {
 public:
  static void Initialize() { RpcLayer::Process().Initialize(); }
  static bool ClntCreate(uint16_t destination, uint32_t program, uint32_t version, const std::string& name) {
    return RpcLayer::Process().ClntCreate(destination, program, version, name);
  }
  static bool ServiceCreate(void* context, RpcNotifyFunction function, int32_t reserved, uint16_t ownAddress,
                            uint32_t program, uint32_t version, uint16_t port) {
    return RpcLayer::Process().ServiceCreate(context, function, reserved, ownAddress, program, version, port);
  }
  static bool Call(const std::string& name, RpcNotify* notify, const void* requestData, uint32_t requestLength,
                   int32_t serializeMode) {
    return RpcLayer::Process().Call(name, notify, requestData, requestLength, serializeMode);
  }
  static bool ServiceRegister(win::HWND window, uint32_t message, uintptr_t wParam, uint32_t program,
                              int32_t procedure, const std::string& clientName) {
    return RpcLayer::Process().ServiceRegister(window, message, wParam, program, procedure, clientName);
  }
  static bool ServiceRegister(void* context, RpcNotifyFunction function, uint32_t program, int32_t procedure,
                              const std::string& clientName) {
    return RpcLayer::Process().ServiceRegister(context, function, program, procedure, clientName);
  }
  static bool ServiceUnregister(win::HWND window, uint32_t message, uintptr_t wParam, uint32_t program,
                                int32_t procedure) {
    return RpcLayer::Process().ServiceUnregister(window, message, wParam, program, procedure);
  }
  static bool ServiceUnregister(void* context, RpcNotifyFunction function, uint32_t program, int32_t procedure) {
    return RpcLayer::Process().ServiceUnregister(context, function, program, procedure);
  }
  static CRpcServer* FindSvc(uint32_t program, uint32_t version) {
    return RpcLayer::Process().FindSvc(program, version);
  }
  static RpcClient* FindClnt(uint32_t program) { return RpcLayer::Process().FindClnt(program); }
  static bool Insert(CRpcServer* server) { return RpcLayer::Process().Insert(server); }
  static bool Insert(RpcClient* client) { return RpcLayer::Process().Insert(client); }
  static void Shutdown() { RpcLayer::Process().Shutdown(); }
};

// Hex dump for the log: 8 bytes a line, then the rest.
std::string HexDump(const uint8_t* bytes, size_t length);

}  // namespace devlink
