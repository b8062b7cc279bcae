#include "Translate.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Trace.h"

namespace gavrel {

std::uint32_t IpValue(const std::string& dotted) {
  in_addr a{};
  if (::inet_pton(AF_INET, dotted.c_str(), &a) != 1) return 0xFFFFFFFFu;
  return ntohl(a.s_addr);
}

std::string IpText(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", value >> 24, (value >> 16) & 0xFF, (value >> 8) & 0xFF,
                value & 0xFF);
  return text;
}

bool ConvertToDestIPAddress(std::uint16_t networkDestAddress, const RndisAddresses& a, std::string* ip) {
  if (networkDestAddress == 0) {
    *ip = a.networkController;
  } else if (networkDestAddress == 1) {
    *ip = a.copyController;
  } else {
    Trace("Gavrel.dll::ConvertToDestIPAddress:Error:\n");
    Trace("non valid networkDestAddress: %x\n", networkDestAddress);
    return false;
  }
  return true;
}

std::uint16_t ConvertToNetworkSourceAddress(std::uint32_t sourceIp, const RndisAddresses& a) {
  if (sourceIp == IpValue(a.copyController)) return 1;
  if (sourceIp == IpValue(a.networkController)) return 0;
  if (sourceIp == IpValue(a.machine)) return 1;
  if (sourceIp == IpValue(a.laptop)) return 3;
  Trace("Gavrel.dll::ConvertToNetworkSourceAddress:Error:\n");
  Trace("non valid sourceIPAddress: %x\n", sourceIp);
  return 0;
}

std::uint16_t ConvertToUDPSourcePort(std::uint16_t port) {
  if (port >= 0x4000) {
    Trace("Gavrel.dll::ConvertToUDPSourcePort:Error: sessionSourcePort is not in range, forced to minimum\n");
    return 0xC000;
  }
  if (port == kRpcbindEltPort) return kRpcbindUdpPort;
  if (port == kTftpPort || (port >= 0x1000 && port <= 0x10FF)) return port;
  return static_cast<std::uint16_t>(port + 0xC000);
}

std::uint16_t ConvertToUDPDestPort(std::uint16_t port) {
  if (port == kRpcbindEltPort) return kRpcbindUdpPort;
  if (port == kTftpPort || port > 0x3FFF) return port;
  return static_cast<std::uint16_t>(port + 0xC000);
}

std::uint16_t ConvertToSessionDestPort(std::uint16_t port) {
  if (port == kRpcbindUdpPort) return kRpcbindEltPort;
  if (port < 0xC000) return port;
  return static_cast<std::uint16_t>(port - 0xC000);
}

std::uint16_t ConvertToSessionSourcePort(std::uint16_t port) {
  if (port == kRpcbindUdpPort) return kRpcbindEltPort;
  if (port < 0xC000 || (port >= 0xD000 && port <= 0xD0FF)) return port;
  return static_cast<std::uint16_t>(port - 0xC000);
}

namespace {

// TFTP kind by the opcode's low byte; 0 when unknown or too short.
std::uint32_t TftpKind(const std::uint8_t* p, std::size_t size, std::uint32_t* block) {
  if (size < 2) return kMsgUnknown;
  switch (p[1]) {
    case 1: return kMsgTftpRrq;
    case 2: return kMsgTftpWrq;
    case 3:
      if (size < 4) return kMsgUnknown;
      *block = GetBe16(p + 2);
      return kMsgTftpData;
    case 4: return kMsgTftpAck;
    case 5: return kMsgTftpError;
    default: return kMsgUnknown;
  }
}

std::uint32_t Decide(const std::uint8_t* p, std::size_t size, std::uint16_t s, std::uint16_t d, Identities& ids,
                     std::uint32_t* procedure, std::uint32_t* block) {
  if (d == kRpcbindUdpPort) {
    if (size >= 24 && p[7] == 0 && p[11] == 2 && GetBe32(p + 20) == 3) {
      if (p[19] == 3) {
        ids.AddReplyType(s, kMsgGetAddrCall);
        return kMsgGetAddrCall;
      }
      if (p[19] == 2) {
        ids.AddReplyType(s, kMsgGetPortCall);
        return kMsgGetPortCall;
      }
    }
    return kMsgUnknown;
  }
  if (s == kRpcbindUdpPort) {
    if (size < 8 || p[7] != 1) return kMsgUnknown;
    std::uint32_t call = ids.TakeReplyType(d);
    if (call == kMsgGetAddrCall) return kMsgGetAddrReply;
    if (call == kMsgGetPortCall) return kMsgGetPortReply;
    return kMsgUnknown;
  }
  bool tftp = d == kTftpPort;
  if (!tftp) {
    std::uint32_t recorded = ids.TakeReplyType(d);
    tftp = recorded >= kMsgTftpRrq && recorded <= kMsgTftpError;
  }
  if (tftp) {
    std::uint32_t kind = TftpKind(p, size, block);
    if (kind != kMsgUnknown) ids.AddReplyType(s, kind);
    return kind;
  }
  if (size >= 8 && p[7] == 0) {
    if (size >= 24 && p[11] == 2 && p[19] == 1) {
      *procedure = GetBe32(p + 20);
      return kMsgRpcCall;
    }
    return kMsgUdpPacket;
  }
  if (size >= 8 && p[7] == 1) return kMsgRpcReply;
  return kMsgUdpPacket;
}

}  // namespace

std::uint32_t DecideMessageType(const std::uint8_t* payload, std::size_t size, std::uint16_t udpSource,
                                std::uint16_t udpDest, Identities& ids, std::uint32_t* procedure,
                                std::uint32_t* block) {
  *procedure = 0;
  *block = 0;
  std::uint32_t kind = Decide(payload, size, udpSource, udpDest, ids, procedure, block);
  if (kind == kMsgUnknown) Trace("Gavrel.dll::DecideMessageType:Error: failed to find Message Type\n");
  return kind;
}

std::string GetMessageTypeName(std::uint32_t kind, std::uint32_t procedure, std::uint32_t block) {
  switch (kind) {
    case kMsgUnknown: return "Error: UNKNOWN";
    case kMsgGetAddrCall: return "GETADDR Call";
    case kMsgGetAddrReply: return "GETADDR Reply";
    case kMsgGetPortCall: return "GETPORT Call";
    case kMsgGetPortReply: return "GETPORT Reply";
    case kMsgRpcCall: return procedure == 0 ? "NULL Call" : "PROC-" + std::to_string(procedure) + " Call";
    case kMsgRpcReply: return "NULL/PROC Reply";
    case kMsgTftpRrq: return "TFTP RRQ";
    case kMsgTftpWrq: return "TFTP WRQ";
    case kMsgTftpData: return block == 0 ? "TFTP DATA" : "TFTP DATA, Block " + std::to_string(block);
    case kMsgTftpAck: return "TFTP ACK";
    case kMsgTftpError: return "TFTP ERROR";
    case kMsgUdpPacket: return "UDP Packet";
    default: return "Unknown";
  }
}

bool ConvertRPCProgramNumber(std::uint8_t* payload, std::size_t size, std::uint16_t networkDestAddress,
                             std::uint32_t kind, const RndisAddresses& a) {
  if (kind != kMsgGetAddrCall && kind != kMsgRpcCall) return true;
  std::size_t at = kind == kMsgGetAddrCall ? 40 : 12;
  if (size < at + 4) {
    Trace("Error: contains no Program Number\n");
    return false;
  }
  std::uint32_t program = GetBe32(payload + at);
  if (program < 0x20000000u || program > 0x200003FFu) {
    Trace("Error: contains unexpected Program Number: %x\n", program);
    return false;
  }
  if (networkDestAddress == 0) {
    program += static_cast<std::uint32_t>(std::strtoul(a.networkOffset.c_str(), nullptr, 0));
  } else if (networkDestAddress == 1) {
    program += static_cast<std::uint32_t>(std::strtoul(a.copyOffset.c_str(), nullptr, 0));
  } else {
    Trace("Error: non valid networkDestAddress: %x\n", networkDestAddress);
  }
  PutBe32(payload + at, program);
  return true;
}

int ConvertRPCGetAddrCall(std::uint8_t* payload, std::size_t size, std::size_t capacity, const std::string& ip,
                          std::uint32_t kind) {
  if (kind != kMsgGetAddrCall) return 0;
  if (size < 56 || ip.size() > 15 || capacity < 56 + ip.size() + 9) return -1;
  payload[55] = static_cast<std::uint8_t>(ip.size());
  std::memcpy(payload + 56, ip.data(), ip.size());
  std::memset(payload + 56 + ip.size(), 0, 9);
  return static_cast<int>(ip.size() + 1);
}

bool ConvertRPCGetPortReply(const std::uint8_t* payload, std::size_t size, std::uint32_t kind) {
  if (kind != kMsgGetPortReply) return true;
  Trace("Gavrel.dll::ConvertRPCGetPortReply:Error: GETPORT Reply to be sent\n");
  Trace("but Quarn Universal Address length of %x (Hex) is not valid\n", size > 27 ? payload[27] : 0);
  return false;
}

GetAddrReplyResult ConvertRPCGetAddrReply(std::uint8_t* payload, std::size_t size, std::uint32_t kind,
                                          const RndisAddresses& a) {
  GetAddrReplyResult r;
  if (kind != kMsgGetAddrReply) return r;
  auto badFormat = [&](const char* text) {
    Trace("Gavrel.dll::ConvertRPCGetAddrReply:Error: GETADDR Reply received\n");
    Trace("but Universal Address %s is not formatted correctly\n", text);
    r.outcome = GetAddrReplyResult::Refused;
    return r;
  };
  if (size < 28) return badFormat("");
  std::uint8_t length = payload[27];
  if (length < 12 || length > 23) {
    Trace("Gavrel.dll::ConvertRPCGetAddrReply: GETADDR Reply: Universal Address length %x not valid\n", length);
    r.outcome = GetAddrReplyResult::UnusableLength;
    r.length = length;
    return r;
  }
  char text[24] = {};
  if (size < 28u + length) return badFormat("");
  std::memcpy(text, payload + 28, length);
  std::size_t dots[5];
  int count = 0;
  for (std::size_t i = 0; i < length && text[i]; ++i) {
    if (text[i] == '.') {
      if (count == 5) return badFormat(text);
      dots[count++] = i;
    }
  }
  if (count != 5 || text[0] == 0) return badFormat(text);
  std::string all(text);
  std::string host = all.substr(0, dots[3]);
  std::string p1 = all.substr(dots[3] + 1, dots[4] - dots[3] - 1);
  std::string p2 = all.substr(dots[4] + 1);
  if (host != a.copyController && host != a.networkController) {
    Trace("Gavrel.dll::ConvertRPCGetAddrReply:Error: GETADDR Reply received\n");
    Trace("that contains Internet Address: %s\n", host.c_str());
    Trace("expected: %s or %s\n", a.copyController.c_str(), a.networkController.c_str());
    r.outcome = GetAddrReplyResult::Refused;
    return r;
  }
  std::string elt(host == a.copyController ? "1" : "0");
  elt += ".0.";
  elt += p2;
  elt += '.';
  elt += p1;
  std::memset(payload + 28, 0, length);
  std::memcpy(payload + 28, elt.data(), elt.size());  // never longer than the text it replaces
  payload[27] = static_cast<std::uint8_t>(elt.size());
  r.outcome = GetAddrReplyResult::Good;
  r.port = static_cast<std::uint16_t>(std::atoi(p1.c_str()) * 256 + std::atoi(p2.c_str()));
  return r;
}

std::uint16_t ComputeUDPChecksum(std::size_t n, std::uint32_t sourceIp, std::uint32_t destIp,
                                 const std::uint8_t* datagram) {
  std::size_t total = n + kUdpHeaderSize;
  std::uint64_t sum = (sourceIp >> 16) + (sourceIp & 0xFFFF) + (destIp >> 16) + (destIp & 0xFFFF) + 17 + total;
  for (std::size_t i = 0; i + 1 < total; i += 2) {
    if (i == 6) continue;  // the checksum field
    sum += GetBe16(datagram + i);
  }
  if (total & 1) sum += static_cast<std::uint32_t>(datagram[total - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void BuildEltHeader(std::uint8_t* h, std::uint16_t payload, std::uint16_t sourcePort, std::uint16_t destPort,
                    std::uint16_t sourceNetworkAddress) {
  static std::atomic<std::uint16_t> networkCounter{0};
  static std::atomic<std::uint16_t> transportCounter{0};
  PutBe16(h, sourceNetworkAddress);
  PutBe16(h + 2, 3);
  PutBe16(h + 4, static_cast<std::uint16_t>(payload + 26));
  PutBe16(h + 6, networkCounter.fetch_add(1));
  static const std::uint8_t fixed[8] = {0, 0, 2, 4, 2, 0, 4, 0};
  std::memcpy(h + 8, fixed, sizeof(fixed));
  PutBe16(h + 16, sourcePort);
  PutBe16(h + 18, destPort);
  PutBe16(h + 20, static_cast<std::uint16_t>(payload + 14));
  PutBe16(h + 22, transportCounter.fetch_add(1));
  PutBe16(h + 24, 0);
}

bool IsOwnXid(std::uint32_t xid) { return xid >= 0xFFFFFFF6u; }

bool IsUnneededGetDiagServPortReply(const std::uint8_t* eltPacket, std::size_t size, std::uint32_t kind) {
  if (kind != kMsgGetAddrReply && kind != kMsgRpcReply) return false;
  return size >= kEltHeaderSize + 4 && IsOwnXid(GetBe32(eltPacket + kEltHeaderSize));
}

std::size_t TranslateReceivedDatagram(std::uint8_t* d, std::size_t size, const RndisAddresses& a, Identities& ids,
                                      std::uint8_t* elt, const GetAddrReplyHook& hook) {
  std::size_t ipHeader = size ? (d[0] & 0x0F) * 4u : 0;
  if (size < kIpHeaderSize + kUdpHeaderSize || size > kMaxReceivedDatagram || (d[0] >> 4) != 4 ||
      ipHeader < kIpHeaderSize || size < ipHeader + kUdpHeaderSize) {
    Trace("Gavrel.dll::ReceiveRNDISPacketThread:Error: Dropped short packet of %d bytes\n", static_cast<int>(size));
    return 0;
  }
  std::uint32_t source = GetBe32(&d[12]);
  std::uint32_t dest = GetBe32(&d[16]);
  if (d[9] != 17 || dest != IpValue(a.laptop) ||
      (source != IpValue(a.copyController) && source != IpValue(a.networkController))) {
    Trace("Gavrel.dll::ReceiveRNDISPacketThread: Dropped packet from %s to %s, protocol: %d\n",
          IpText(source).c_str(), IpText(dest).c_str(), d[9]);
    return 0;
  }
  std::uint8_t* udp = &d[ipHeader];
  std::size_t n = size - ipHeader - kUdpHeaderSize;
  std::uint16_t calculated = ComputeUDPChecksum(n, source, dest, udp);
  if (calculated != GetBe16(udp + 6)) {
    Trace("Gavrel.dll::ReceiveRNDISPacketThread:Error: Dropped corrupted UDP Packet\n");
    Trace("Gavrel.dll::ReceiveRNDISPacketThread:Error: Calculated checksum: %x, UDP Header checksum: %x\n",
          calculated, GetBe16(udp + 6));
    return 0;
  }
  std::uint16_t udpSource = GetBe16(udp), udpDest = GetBe16(udp + 2);
  std::uint8_t* payload = udp + kUdpHeaderSize;
  std::uint32_t procedure = 0, block = 0;
  std::uint32_t kind = DecideMessageType(payload, n, udpSource, udpDest, ids, &procedure, &block);
  if (kind == kMsgUnknown || kind == kMsgUdpPacket) {
    Trace("Gavrel.dll::ReceiveRNDISPacketThread:Error: dropped packet as non valid Message Type\n");
    return 0;
  }
  GetAddrReplyResult r = ConvertRPCGetAddrReply(payload, n, kind, a);
  if (hook && r.outcome != GetAddrReplyResult::NotGetAddrReply && r.outcome != GetAddrReplyResult::Refused)
    hook(r, GetBe32(payload));
  if (!r.accepted()) {
    Trace("Gavrel.dll::ReceiveRNDISPacketThread:Dropped UDP Pkt as Universal Address not valid\n");
    return 0;
  }
  Trace("Gavrel.dll::ReceiveRNDISPacketThread: %d bytes rx'ed from address: %s: %s\n", static_cast<int>(size),
        IpText(source).c_str(), GetMessageTypeName(kind, procedure, block).c_str());
  std::memset(elt, 0, kEltHeaderSize + n);
  BuildEltHeader(elt, static_cast<std::uint16_t>(n), ConvertToSessionSourcePort(udpSource),
                 ConvertToSessionDestPort(udpDest), ConvertToNetworkSourceAddress(source, a));
  std::memcpy(elt + kEltHeaderSize, payload, n);
  if (IsUnneededGetDiagServPortReply(elt, kEltHeaderSize + n, kind)) {
    Trace("Gavrel.dll::ReceiveRNDISPacketThread: un-needed GetDiagServPort Reply not queued to SDK\n");
    return 0;
  }
  return kEltHeaderSize + n;
}

}  // namespace gavrel
