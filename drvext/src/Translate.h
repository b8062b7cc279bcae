// The RNDIS link's translation between ELT packets and UDP datagrams: addresses, ports,
// program numbers, rpcbind universal addresses, message kinds, checksums and ELT headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "Queues.h"

namespace gavrel {

enum EltMessageType : std::uint32_t {
  kMsgUnknown = 0,
  kMsgGetAddrCall = 1,
  kMsgGetAddrReply = 2,
  kMsgGetPortCall = 3,
  kMsgGetPortReply = 4,
  kMsgRpcCall = 5,
  kMsgRpcReply = 6,
  kMsgTftpRrq = 7,
  kMsgTftpWrq = 8,
  kMsgTftpData = 9,
  kMsgTftpAck = 10,
  kMsgTftpError = 11,
  kMsgUdpPacket = 12,
};

constexpr std::uint16_t kRpcbindUdpPort = 50000;
constexpr std::uint16_t kRpcbindEltPort = 111;
constexpr std::uint16_t kTftpPort = 69;
constexpr std::size_t kEltHeaderSize = 26;
constexpr std::size_t kIpHeaderSize = 20;
constexpr std::size_t kUdpHeaderSize = 8;
constexpr std::size_t kMaxReceivedDatagram = 1024;

// The addresses and program offsets of the link, as dotted and numeric texts.
struct RndisAddresses {
  std::string laptop = "255.255.255.255";
  std::string machine = "255.255.255.255";
  std::string copyController = "255.255.255.255";
  std::string networkController = "255.255.255.255";
  std::string copyOffset = "0x00000000";
  std::string networkOffset = "0x00000000";
};

inline std::uint16_t GetBe16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t GetBe32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
inline void PutBe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void PutBe32(std::uint8_t* p, std::uint32_t v) {
  PutBe16(p, static_cast<std::uint16_t>(v >> 16));
  PutBe16(p + 2, static_cast<std::uint16_t>(v));
}

// The 32-bit value of a dotted address (0xFFFFFFFF for a text that is not one).
std::uint32_t IpValue(const std::string& dotted);
std::string IpText(std::uint32_t value);

bool ConvertToDestIPAddress(std::uint16_t networkDestAddress, const RndisAddresses& a, std::string* ip);
std::uint16_t ConvertToNetworkSourceAddress(std::uint32_t sourceIp, const RndisAddresses& a);

std::uint16_t ConvertToUDPSourcePort(std::uint16_t sessionSourcePort);
std::uint16_t ConvertToUDPDestPort(std::uint16_t sessionDestPort);
std::uint16_t ConvertToSessionDestPort(std::uint16_t udpDestPort);
std::uint16_t ConvertToSessionSourcePort(std::uint16_t udpSourcePort);

// Kind of a UDP payload of `size` bytes; records and takes expected replies in `ids`.
std::uint32_t DecideMessageType(const std::uint8_t* payload, std::size_t size, std::uint16_t udpSource,
                                std::uint16_t udpDest, Identities& ids, std::uint32_t* procedure,
                                std::uint32_t* block);
std::string GetMessageTypeName(std::uint32_t kind, std::uint32_t procedure, std::uint32_t block);

// Adds the controller's offset to the program number of a GETADDR call or an RPC call.
bool ConvertRPCProgramNumber(std::uint8_t* payload, std::size_t size, std::uint16_t networkDestAddress,
                             std::uint32_t kind, const RndisAddresses& a);
// Writes the destination's address into a GETADDR call's r_addr; the payload's growth, or -1
// when the payload is too short or `capacity` (bytes writable from the payload) too small.
int ConvertRPCGetAddrCall(std::uint8_t* payload, std::size_t size, std::size_t capacity, const std::string& ip,
                          std::uint32_t kind);
bool ConvertRPCGetPortReply(const std::uint8_t* payload, std::size_t size, std::uint32_t kind);

struct GetAddrReplyResult {
  enum Outcome { NotGetAddrReply, UnusableLength, Good, Refused } outcome = NotGetAddrReply;
  std::uint8_t length = 0;  // the universal address length of an unusable reply
  std::uint16_t port = 0;   // the port named by a good reply
  bool accepted() const { return outcome != Refused; }
};
// Rewrites a received GETADDR reply's universal address into the ELT form.
GetAddrReplyResult ConvertRPCGetAddrReply(std::uint8_t* payload, std::size_t size, std::uint32_t kind,
                                          const RndisAddresses& a);

// Checksum of a UDP datagram of n payload bytes (the checksum field is left out).
std::uint16_t ComputeUDPChecksum(std::size_t n, std::uint32_t sourceIp, std::uint32_t destIp,
                                 const std::uint8_t* datagram);

// The 26-byte ELT header of a received datagram (destination: this PC).
void BuildEltHeader(std::uint8_t* header, std::uint16_t payload, std::uint16_t sourcePort, std::uint16_t destPort,
                    std::uint16_t sourceNetworkAddress);

// Own rpcbind calls: XIDs 0xFFFFFFF6..0xFFFFFFFF.
bool IsOwnXid(std::uint32_t xid);
bool IsUnneededGetDiagServPortReply(const std::uint8_t* eltPacket, std::size_t size, std::uint32_t kind);

// Checks one received IPv4 datagram and builds its ELT packet into `elt` (room for
// kMaxReceivedDatagram bytes): the packet's size, or 0 when the datagram is dropped (with its
// line) or is a reply to an own call. `hook` sees every GETADDR reply that was good or had an
// unusable address length, with its XID.
using GetAddrReplyHook = std::function<void(const GetAddrReplyResult&, std::uint32_t xid)>;
std::size_t TranslateReceivedDatagram(std::uint8_t* datagram, std::size_t size, const RndisAddresses& a,
                                      Identities& ids, std::uint8_t* elt, const GetAddrReplyHook& hook);

}  // namespace gavrel
