// Network layer of the device link: the packet object, routing and the 12-byte header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/Channel.h"

namespace devlink {

// Carries packets between a transport and the drivers by destination address. A KorvinNetwork
// route pairs a destination with a driver id, and NetworkDriverList::Find looks drivers up by such
// an id. Packets are Messages, so they can also wait in a Channel. Drivers and networks refer to
// each other by plain pointers, which makes their lifetimes the business of whoever builds the
// stack.
enum : uint16_t {
  NET_ADDR_NETWORK_CONTROLLER = 0,
  NET_ADDR_COPY_CONTROLLER = 1,
  NET_ADDR_UI_CLIENT = 2,
  NET_ADDR_PC = 3,
  NET_ADDR_PC_REMOTE = 4,
  NET_ADDR_LOOPBACK = 127,
};

inline constexpr uint16_t kNetworkHeaderSize = 12;
inline constexpr uint8_t kNetworkVersion = 2;

// Builds the value byte by byte, so the result does not depend on the machine's byte order or on
// alignment: bytes 0x01 0x2C give 0x012C, which is 300.
inline uint16_t GetBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// Each high byte is widened to uint32_t before its shift; as a plain int, a first byte of 0x80 or
// more would be shifted into the sign bit.
inline uint32_t GetBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

struct NetworkDataPacket : public Message {
  NetworkDataPacket() = default;
  NetworkDataPacket(uint16_t destination, uint16_t srcPort, uint16_t dstPort, const uint8_t* bytes,
                    uint16_t length);
  ~NetworkDataPacket() override;
  // A memberwise copy would leave two packets holding the same raw buffer pointers, so duplication
  // has to go through Copy.
  NetworkDataPacket(const NetworkDataPacket&) = delete;
  NetworkDataPacket& operator=(const NetworkDataPacket&) = delete;

  // A received block (network header first), copied into the packet's merged buffer.
  static NetworkDataPacket* FromBlock(const uint8_t* block, size_t length);

  void Copy(NetworkDataPacket& other);
  bool MergeFragments();
  void MergeForLoopback();
  // Bytes that a received packet holds from its transport header on (0 when not received).
  size_t TransportBytesAvailable() const;

  int32_t status = 0;
  uint16_t sourceAddress = 0;
  uint16_t destinationAddress = 0;
  uint16_t networkHeaderLength = 0;
  uint8_t* networkHeader = nullptr;
  uint16_t transportHeaderLength = 0;
  uint16_t messageId = 0;
  uint8_t* transportHeader = nullptr;
  // Reached through a pointer, so several packets can refer to one count; being a single byte, it
  // can hold at most 255.
  uint8_t* shareCount = nullptr;
  uint16_t sourcePort = 0;
  uint16_t destinationPort = 0;
  uint16_t payloadLength = 0;
  uint8_t* payload = nullptr;
  uint8_t* payloadStart = nullptr;
  uint8_t* mergedBuffer = nullptr;
  // Separate from Message::next, so a packet can belong to a fragment chain while it is queued as
  // a message.
  NetworkDataPacket* nextFragment = nullptr;
  NetworkDataPacket* previousFragment = nullptr;
  // A size_t, unlike the 16-bit lengths above, so a merged total beyond 65535 is not cut off.
  size_t mergedLength = 0;  // bytes held by mergedBuffer

 private:
  void ReleaseShared();
};

class Transport;
class NetworkDriver;
class Network;

// The drivers that a network routes to; one process-wide list unless a stack brings its own.
class NetworkDriverList {
 public:
  static NetworkDriverList& Process();
  NetworkDriver* Find(int32_t driverId) const;
  NetworkDriver* Head() const { return head_; }

 private:
  friend class NetworkDriver;
  NetworkDriver* head_ = nullptr;
};

class NetworkDriver {
 public:
  NetworkDriver(const char* name, int32_t maxPacketSize, int32_t driverId,
                NetworkDriverList* list = &NetworkDriverList::Process());
  virtual ~NetworkDriver();
  NetworkDriver(const NetworkDriver&) = delete;
  NetworkDriver& operator=(const NetworkDriver&) = delete;

  // Has an empty body, as does Reserved2, so a concrete driver must supply just Send and
  // SetNetwork.
  virtual void Reserved1() {}
  virtual void Send(NetworkDataPacket* packet) = 0;
  virtual void SetNetwork(Network* network) = 0;
  virtual void Reserved2() {}

  int32_t MaxPacketSize() const { return maxPacketSize_; }
  int32_t DriverId() const { return driverId_; }
  const char* Name() const { return name_; }

 private:
  friend class NetworkDriverList;
  int32_t maxPacketSize_;
  const char* name_;
  int32_t driverId_;
  NetworkDriverList* list_;
  NetworkDriver* next_ = nullptr;
};

class Network {
 public:
  Network(const char* name, int32_t address) : name_(name), address_(address) {}
  virtual ~Network() = default;
  virtual void Send(NetworkDataPacket* packet) = 0;
  virtual void Notify(NetworkDataPacket* packet) = 0;
  virtual void Status(NetworkDataPacket* packet) = 0;

  // The pointer is borrowed: Network's own destructor does not delete it, and it stays null until
  // this is called.
  void SetTransport(Transport* t) { transport_ = t; }
  Transport* GetTransportLayer() const { return transport_; }
  int32_t Address() const { return address_; }
  uint16_t HeaderSize() const { return headerSize_; }

 protected:
  const char* name_;
  int32_t address_;
  Transport* transport_ = nullptr;
  uint16_t headerSize_ = kNetworkHeaderSize;
};

class KorvinNetwork : public Network {
 public:
  explicit KorvinNetwork(int32_t address, NetworkDriverList* drivers = &NetworkDriverList::Process());
  ~KorvinNetwork() override;

  void AddRoute(uint16_t destination, uint16_t driverId);
  void Send(NetworkDataPacket* packet) override;
  void Notify(NetworkDataPacket* packet) override;
  void Status(NetworkDataPacket* packet) override;

  uint16_t Sequence() const { return sequence_; }

 private:
  struct Route {
    uint16_t destination;
    // Narrower than NetworkDriver's int32_t id, so a route can name only drivers with ids from 0
    // to 65535.
    uint16_t driverId;
    Route* next;
    Route* prev;
  };
  enum class Path { kTransmit, kReceive };
  void WriteHeader(NetworkDataPacket* packet);
  void RoutePacket(NetworkDataPacket* packet, Path path);

  NetworkDriverList* drivers_;
  Route* routes_ = nullptr;
  // Unsigned 16-bit, so counting on from 65535 comes back to 0.
  uint16_t sequence_ = 0;
};

}  // namespace devlink
