// A small copier on the loopback range for the RNDIS link: a raw UDP socket bound to the copy
// controller's address, an rpcbind on UDP 50000 answering GETADDR from its program table, and
// a handler for other calls.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fake {

using Bytes = std::vector<std::uint8_t>;

// Big-endian fields.
inline std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t Be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
inline void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void Put32(std::uint8_t* p, std::uint32_t v) {
  Put16(p, static_cast<std::uint16_t>(v >> 16));
  Put16(p + 2, static_cast<std::uint16_t>(v));
}

// A network packet (12-byte network header, 14-byte transport header, payload) from one address
// to another.
inline Bytes NetworkPacket(std::uint16_t source, std::uint16_t dest, const Bytes& payload,
                           std::uint16_t sourcePort = 0x1005, std::uint16_t destPort = 0x0400) {
  Bytes p(26 + payload.size(), 0);
  Put16(&p[0], source);
  Put16(&p[2], dest);
  Put16(&p[4], static_cast<std::uint16_t>(26 + payload.size()));
  Put32(&p[8], 0x204);
  Put32(&p[12], 0x02000400);
  Put16(&p[16], sourcePort);
  Put16(&p[18], destPort);
  Put16(&p[20], static_cast<std::uint16_t>(payload.size() + 14));
  std::copy(payload.begin(), payload.end(), p.begin() + 26);
  return p;
}

// The first 40 bytes of an RPC call (xid, CALL, program, version, procedure).
inline Bytes RpcCall(std::uint32_t xid, std::uint32_t program, std::uint32_t version, std::uint32_t procedure) {
  Bytes p(40, 0);
  Put32(&p[0], xid);
  Put32(&p[8], 2);
  Put32(&p[12], program);
  Put32(&p[16], version);
  Put32(&p[20], procedure);
  return p;
}

// True when this process may open a raw IPv4/UDP socket.
bool RawSocketsPermitted();

std::uint16_t Checksum(std::uint32_t source, std::uint32_t dest, const std::uint8_t* udp, std::size_t size);

class Copier {
 public:
  enum class Rpcbind { Answer, Silent, EmptyAddress };
  enum class Sum { Good, Zero, AllOnesForZero, Bad };
  struct Datagram {
    std::uint16_t source = 0, dest = 0;
    Bytes payload;
  };
  using CallHandler = std::function<std::optional<Bytes>(const Datagram&)>;

  Copier(std::string address, std::string pc);
  ~Copier();
  bool Start();

  void Register(std::uint32_t program, std::uint16_t port);
  void SetRpcbind(Rpcbind mode) { rpcbind_ = mode; }
  void SetCallHandler(CallHandler h);

  // Datagrams received with a good checksum, and the count of bad ones.
  std::vector<Datagram> Received();
  int BadChecksums() const { return bad_; }
  // Waits until pred holds for the received list (generous time-out).
  bool WaitFor(const std::function<bool(const std::vector<Datagram>&)>& pred, int timeoutMs = 30000);

  // Sends a UDP datagram to the PC with a good or a spoiled checksum; SendRaw sends any UDP part.
  bool Send(std::uint16_t source, std::uint16_t dest, const Bytes& payload, Sum sum = Sum::Good);
  bool SendRaw(const Bytes& udpPart);

 private:
  void Run();
  void Answer(const Datagram& d);

  std::string address_, pc_;
  int sock_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<Rpcbind> rpcbind_{Rpcbind::Answer};
  std::atomic<int> bad_{0};
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::uint32_t, std::uint16_t> programs_;
  CallHandler handler_;
  std::vector<Datagram> received_;
  std::thread thread_;
};

// A call handler: answers each call of at least 24 bytes with a reply of its xid whose results
// are the one byte 0xAB.
inline std::optional<Bytes> ReplyWithAB(const Copier::Datagram& d) {
  if (d.payload.size() < 24) return std::nullopt;
  Bytes reply(28, 0);
  std::memcpy(reply.data(), d.payload.data(), 4);
  Put32(&reply[4], 1);
  reply.push_back(0xAB);
  return reply;
}

}  // namespace fake
