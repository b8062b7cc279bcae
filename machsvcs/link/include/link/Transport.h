// Transport layer of the device link: ports, endpoints, fragmentation and reassembly.
#pragma once

#include <cstdint>

#include "link/Channel.h"
#include "link/Kernel.h"
#include "link/Network.h"
#include "platform/thread.h"

namespace devlink {

inline constexpr uint16_t kTransportHeaderSize = 14;
inline constexpr uint8_t kTransportVersion = 2;
inline constexpr uint8_t kTransportTypeFragment = 1;
inline constexpr uint8_t kTransportTypeLast = 4;
inline constexpr uint16_t kEndpointPacketSize = 600;
inline constexpr uint16_t kEndpointQueueDepth = 40;
// The first value of nextFreePort_, well clear of the fixed ports 69 and 111. A uint16_t leaves
// 61440 values from here up to 65535.
inline constexpr uint16_t kFirstDynamicPort = 4096;
inline constexpr uint16_t kRpcbindPort = 111;
inline constexpr uint16_t kTftpPort = 69;
inline constexpr int32_t kEndpointClassHadraV2 = 2;
// Reassemblies kept at once; the oldest is discarded beyond this.
inline constexpr uint32_t kMaxReassemblies = 32;

// Receives whole messages and transmit statuses of a callback endpoint (ownership passes).
class TransportUser {
 public:
  // Both calls hand over the packet, so an implementation must delete it or pass it on, whatever
  // it returns.
  virtual ~TransportUser() = default;
  virtual bool TransportNotify(NetworkDataPacket* packet) = 0;
  virtual bool TransportStatus(NetworkDataPacket* packet) = 0;
};

class Transport;

class TransportEndpoint {
 public:
  // A new endpoint starts at kNew; the base Bind moves it to kBound and UnBind to kUnbound.
  enum State : int32_t { kNew = 0, kBound = 1, kUnbound = 2 };

  // Endpoints are handed out as TransportEndpoint pointers, so deleting one through this base
  // relies on the virtual destructor to reach the derived part.
  virtual ~TransportEndpoint() = default;
  virtual void Send(NetworkDataPacket* packet) = 0;
  virtual void Notify(NetworkDataPacket* packet) = 0;
  virtual void Status(NetworkDataPacket* packet) = 0;
  virtual uint16_t GetTxCount() = 0;
  virtual uint16_t GetTxDepth() = 0;
  // The base version only records the port and state. It neither checks that the port is free nor
  // links the endpoint into a transport's list.
  virtual void Bind(uint16_t port) {
    port_ = port;
    state_ = kBound;
  }
  // port_ keeps its old number, so Port() alone does not show that an endpoint is bound;
  // GetState() does.
  virtual void UnBind() { state_ = kUnbound; }

  uint16_t Port() const { return port_; }
  State GetState() const { return state_; }

 private:
  // Friendship is not inherited: a class derived from Transport cannot touch these links and has
  // to go through AddEndpoint and the other protected helpers.
  friend class Transport;
  uint16_t port_ = 0;
  // The links sit inside the endpoint itself, so it can be in one list at a time.
  TransportEndpoint* next_ = nullptr;
  TransportEndpoint* prev_ = nullptr;
  State state_ = kNew;
};

class Transport {
 public:
  Transport(const char* name, Network* network);
  virtual ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  virtual void Send(NetworkDataPacket* packet) = 0;
  virtual void Notify(NetworkDataPacket* packet) = 0;
  virtual void Status(NetworkDataPacket* packet) = 0;
  virtual TransportEndpoint* CreateEndpoint(TransportUser* callback, int32_t endpointClass, int32_t value,
                                            int32_t taskValue) = 0;
  virtual TransportEndpoint* CreateChannelEndpoint(Channel* rxTarget, Channel* statusTarget,
                                                   int32_t endpointClass, int32_t value,
                                                   int32_t taskValue) = 0;

  uint16_t Bind(TransportEndpoint* endpoint, uint16_t port);
  void UnBind(TransportEndpoint* endpoint);
  void Close(TransportEndpoint* endpoint);
  // Gives 0 while no network is attached. A size worked out from it before SetNetwork therefore
  // leaves no room for the network header.
  uint16_t NetworkOverhead() const { return network_ != nullptr ? network_->HeaderSize() : 0; }

  void SetNetwork(Network* network) { network_ = network; }
  Network* GetNetwork() const { return network_; }
  uint16_t NextFreePort() const { return nextFreePort_; }

 protected:
  // The lock that guards the endpoint list, or none.
  virtual win::CRITICAL_SECTION* ListLock() { return nullptr; }
  void AddEndpoint(TransportEndpoint* e);
  void DeleteEndpoints();
  bool Contains(TransportEndpoint* e) const;
  TransportEndpoint* FindByPort(uint16_t port) const;

  const char* name_;
  Network* network_;
  uint16_t nextFreePort_ = kFirstDynamicPort;
  TransportEndpoint* head_ = nullptr;
  TransportEndpoint* tail_ = nullptr;
};

// The process-wide transport: the one constructed last and still alive.
Transport* GetTransport();

class HadraTransport;

class HadraEndpointV2 : public ReactiveTask, public TransportEndpoint {
 public:
  HadraEndpointV2(HadraTransport* transport, TransportUser* callback, Channel* rxTarget,
                  Channel* statusTarget, int32_t taskValue);
  ~HadraEndpointV2() override;

  int OnTrigger(int32_t triggerId, int32_t flag) override;
  void Send(NetworkDataPacket* packet) override;
  void Notify(NetworkDataPacket* packet) override;
  void Status(NetworkDataPacket* packet) override;
  // Counts only packets still queued. One already taken off the channel is not included, so 0 does
  // not mean that nothing is being sent; see SendInProgress().
  uint16_t GetTxCount() override { return txChannel_.Count(); }
  // A guide for senders, not the hard limit: the channel starts deleting messages at twice its
  // depth, so a sender that stops at 40 still has 40 places in hand.
  uint16_t GetTxDepth() override { return kEndpointQueueDepth; }
  void Bind(uint16_t port) override;
  void UnBind() override;

  uint16_t NextMessageId() const { return nextMessageId_; }
  uint16_t PacketSize() const { return packetSize_; }
  bool SendInProgress() const { return sendInProgress_ != 0; }
  size_t ReassemblyCount() const;

 private:
  // A message being put together from its fragments. Message ids are counted per endpoint from 0,
  // so two senders can use the same id at once; the source address and port keep them apart. No
  // field has a default, so the creator must set them all, the links included.
  struct Reassembly {
    NetworkDataPacket* first;
    uint16_t sourceAddress;
    uint16_t sourcePort;
    uint16_t messageId;
    uint32_t bytes;
    Reassembly* next;
    Reassembly* prev;
  };

  void ReportStatus(NetworkDataPacket* packet);
  void Deliver(NetworkDataPacket* packet);
  void SendMessage(NetworkDataPacket* packet);
  void Dispatch(NetworkDataPacket* packet);
  void BuildHeader(NetworkDataPacket* packet, uint8_t type, uint16_t index);
  Reassembly* FindReassembly(const NetworkDataPacket* packet) const;
  // With deletePackets false the packets outlive the record, so the caller must already hold the
  // chain from first.
  void RemoveReassembly(Reassembly* r, bool deletePackets);

  HadraTransport* transport_;
  int32_t sendInProgress_ = 0;
  uint16_t txMessageId_ = 0;
  uint16_t fragmentsSent_ = 0;
  uint16_t fragmentsStatused_ = 0;
  uint16_t nextMessageId_ = 0;
  // Has no default, unlike its neighbours, so the constructor must set it before a message is
  // split.
  uint16_t maxFragmentPayload_;
  Channel* rxTarget_;
  Channel* statusTarget_;
  TransportUser* callback_;
  // Both channels delete whatever they still hold when the endpoint is destroyed.
  Channel txChannel_{"hadraTxchannel", kEndpointQueueDepth};
  Channel rxChannel_{"hadraRxchannel", kEndpointQueueDepth};
  // Raw pointers, as is reassembly_: unlike the channels' contents, what they point to is not
  // released by member destruction.
  NetworkDataPacket* currentRx_ = nullptr;
  NetworkDataPacket* currentTx_ = nullptr;
  Reassembly* reassembly_ = nullptr;
  uint8_t version_ = kTransportVersion;
  uint16_t packetSize_ = kEndpointPacketSize;
};

class HadraTransport : public Transport {
 public:
  // May be built without a network and given one later through SetNetwork.
  explicit HadraTransport(Network* network = nullptr);
  ~HadraTransport() override;

  void Send(NetworkDataPacket* packet) override;
  void Notify(NetworkDataPacket* packet) override;
  void Status(NetworkDataPacket* packet) override;
  TransportEndpoint* CreateEndpoint(TransportUser* callback, int32_t endpointClass, int32_t value,
                                    int32_t taskValue) override;
  TransportEndpoint* CreateChannelEndpoint(Channel* rxTarget, Channel* statusTarget, int32_t endpointClass,
                                           int32_t value, int32_t taskValue) override;

  // "m_gTransportLock": serialises every path into the transport and its endpoints.
  win::CRITICAL_SECTION* Lock() { return &m_gTransportLock; }

 protected:
  // Hands the base class the same lock as Lock(), so list changes and packet traffic exclude each
  // other. While ~Transport() runs, the call resolves to the base version and yields no lock,
  // because this part of the object is already gone.
  win::CRITICAL_SECTION* ListLock() override { return &m_gTransportLock; }

 private:
  // Belongs to the one transport object, despite the global style of its name.
  win::CRITICAL_SECTION m_gTransportLock;
};

}  // namespace devlink
