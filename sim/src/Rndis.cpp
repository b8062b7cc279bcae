/*
 * Carries packets between a PacketLinkEnd and the PC as UDP datagrams on a raw socket. A receiver
 * thread reads datagrams, applies the fault decisions, has FromPc check and rebuild them as ELT
 * packets and hands these to the link. In the other direction the link's carrier calls Send, where
 * ToPc joins fragments into one datagram before the faults apply. Ports, program numbers and
 * rpcbind answers are translated on the way. Start opens the socket and starts the thread; Stop
 * detaches the carrier, wakes and joins the thread and closes the descriptors.
 */
#include "sim/Rndis.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "Translate.h"
#include "common/Logger.h"
#include "link/Rpc.h"
#include "link/RpcMessages.h"
#include "link/Transport.h"

namespace sim {

using gavrel::GetBe16;
using gavrel::GetBe32;
using gavrel::PutBe16;
using gavrel::PutBe32;

namespace {

constexpr size_t kIpHeader = gavrel::kIpHeaderSize;
constexpr size_t kUdpHeader = gavrel::kUdpHeaderSize;
constexpr size_t kEltHeader = gavrel::kEltHeaderSize;
constexpr size_t kLargestDatagram = gavrel::kMaxReceivedDatagram;  // what the PC takes, IP header included
constexpr uint32_t kFirstDeviceProgram = 0x20000000, kLastDeviceProgram = 0x200003FF;
constexpr uint8_t kProtocolUdp = 17;

void Log(const std::string& text, const uint8_t* bytes = nullptr, size_t size = 0) {
  PostLogMessage(LOG_TYPE_ERROR, "copier-sim rndis : " + text,
                 bytes != nullptr ? devlink::HexDump(bytes, std::min<size_t>(size, 64)) : std::string());
}

// The PC's ports: its rpcbind is UDP 50000, the others come and go as they are.
uint16_t PcPortFromUdp(uint16_t port) { return port == gavrel::kRpcbindUdpPort ? gavrel::kRpcbindEltPort : port; }
uint16_t PcPortToUdp(uint16_t port) { return port == gavrel::kRpcbindEltPort ? gavrel::kRpcbindUdpPort : port; }
// The copier's own ports follow the link's destination rule both ways.
uint16_t OwnPortFromUdp(uint16_t port) { return gavrel::ConvertToSessionDestPort(port); }
uint16_t OwnPortToUdp(uint16_t port) { return gavrel::ConvertToUDPDestPort(port); }

// The 24 bytes are the six leading words of an RPC call: transaction id, message type, RPC version
// (2), program, program version and procedure. The callers rely on this size when they read the
// words at offsets 12 and 20.
bool IsCall(const uint8_t* p, size_t n) { return n >= 24 && GetBe32(p + 4) == devlink::kRpcMsgCall && GetBe32(p + 8) == 2; }

}  // namespace

// Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so "0x10" gives 16 and "010"
// gives 8. The output is written only on success.
bool ParseProgramOffset(const std::string& text, uint32_t* offset) {
  // strtoull accepts a minus sign and wraps the value round, so it is refused here.
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old error would look
  // like a bad number.
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (*end != '\0' || errno != 0 || v > 0xFFFFFFFFull) return false;
  *offset = static_cast<uint32_t>(v);
  return true;
}

RndisLink::RndisLink(PacketLinkEnd& link, const RndisSettings& settings, const FaultConfig& faults)
    : link_(link),
      settings_(settings),
      pcIp_(gavrel::IpValue(settings.pc)),
      copyIp_(gavrel::IpValue(settings.copyController)),
      faults_(faults) {
  link_.SetCarrier([this](std::vector<uint8_t> packet) { Send(std::move(packet)); });
}

RndisLink::~RndisLink() { Stop(); }

bool RndisLink::Start(std::string* error) {
  // A raw UDP socket delivers datagrams with their IP header but has the kernel add that header on
  // sending. That is why FromPc parses from the IP header while ToPc builds from the UDP header
  // on.
  socket_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
  if (socket_ < 0) {
    *error = std::string("cannot open a raw UDP socket (needs root or CAP_NET_RAW): ") + std::strerror(errno);
    return false;
  }
  // Binding limits reception to datagrams for this address and makes it the source of those sent,
  // which must agree with the copyIp_ used in ToPc's checksum.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(copyIp_);
  if (::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    *error = "cannot bind the raw socket to " + settings_.copyController + ": " + std::strerror(errno);
    // Called after the message is built, since closing descriptors may change errno.
    Stop();
    return false;
  }
  receiver_ = std::thread([this] { ReceiveMain(); });
  return true;
}

void RndisLink::Stop() {
  // Detached first, so the link has no carrier to call when the socket closes.
  link_.SetCarrier(nullptr);
  if (receiver_.joinable()) {
    // The receiver polls without a time limit; this byte is what ends its wait.
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
    receiver_.join();
  }
  // The -1 marks keep a second Stop, such as the destructor's, from closing a descriptor number
  // that has been reused.
  for (int* fd : {&socket_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void RndisLink::ReceiveMain() {
  // 65535 bytes is the largest IPv4 packet, so recv does not cut one short.
  std::vector<uint8_t> buffer(65535);
  for (;;) {
    pollfd p[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the socket, so waiting traffic cannot delay Stop.
    if (p[1].revents != 0) return;
    ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      Log(std::string("receive failed: ") + std::strerror(errno));
      return;
    }
    // Datagrams are still read and thrown away, so they do not pile up in the socket; the thread
    // stays until Stop.
    if (closed_) continue;
    std::vector<uint8_t> datagram(buffer.begin(), buffer.begin() + n);
    if (datagram.size() > kIpHeader) {
      // Faults hit the UDP part: a corrupted datagram fails its checksum here.
      std::vector<uint8_t> udp(datagram.begin() + kIpHeader, datagram.end());
      FaultInjector::Decision d = faults_.Next(udp);
      if (d.kind == FaultInjector::Decision::kClose) {
        RequestClose();
        continue;
      }
      if (d.kind == FaultInjector::Decision::kDrop) continue;
      // Sleeping on the receiver thread holds up the datagrams behind this one too, so their order
      // is kept.
      if (d.kind == FaultInjector::Decision::kDelay) std::this_thread::sleep_for(std::chrono::milliseconds(d.delayMs));
      // The bytes go back over the old ones, so this relies on the injector leaving the length
      // unchanged.
      std::copy(udp.begin(), udp.end(), datagram.begin() + kIpHeader);
    }
    std::vector<uint8_t> packet = FromPc(datagram.data(), datagram.size());
    if (packet.empty()) continue;
    link_.Received(std::move(packet));
  }
}

// Removes the controller's offset: with offset 0x10, program 0x20000015 becomes 0x20000005. The
// first comparison guards against unsigned wrap: with offset 0xE0000000, program 0 would otherwise
// give 0x20000000 and pass as a device program.
uint32_t RndisLink::DeviceProgram(uint32_t program) const {
  const uint32_t p = program - settings_.programOffset;
  return program >= settings_.programOffset && p >= kFirstDeviceProgram && p <= kLastDeviceProgram ? p : 0;
}

// Takes a datagram with its IP header and returns an ELT packet, or an empty vector when the
// datagram is dropped.
std::vector<uint8_t> RndisLink::FromPc(const uint8_t* d, size_t size) {
  if (size < kIpHeader + kUdpHeader) {
    Log("datagram shorter than its headers: dropped", d, size);
    return {};
  }
  const uint32_t source = GetBe32(d + 12);
  if (d[9] != kProtocolUdp || source != pcIp_) return {};  // not the PC's: other traffic on the address
  // The low four bits count the IP header in 4-byte words, so 0x45 means 20 bytes. The fixed
  // offsets below hold only for a header without options.
  if ((d[0] & 0x0F) * 4u != kIpHeader) {
    Log("datagram with IP options: dropped", d, size);
    return {};
  }
  const uint8_t* udp = d + kIpHeader;
  const size_t n = size - kIpHeader - kUdpHeader;
  // The UDP length field counts its own 8-byte header, so a 100-byte payload must announce 108.
  if (GetBe16(udp + 4) != n + kUdpHeader) {
    Log("datagram whose UDP length does not match its size: dropped", d, size);
    return {};
  }
  const uint16_t sum = GetBe16(udp + 6);
  // In UDP over IPv4 a zero checksum means that the sender computed none, so there is nothing to
  // compare.
  if (sum != 0 && sum != gavrel::ComputeUDPChecksum(n, source, GetBe32(d + 16), udp)) {
    Log("datagram with a bad checksum: dropped", d, size);
    return {};
  }
  if (n == 0) {
    Log("empty datagram: dropped");
    return {};
  }
  const uint16_t udpSource = GetBe16(udp), udpDest = GetBe16(udp + 2);
  std::vector<uint8_t> packet(kEltHeader + n);
  gavrel::BuildEltHeader(packet.data(), static_cast<uint16_t>(n), PcPortFromUdp(udpSource), OwnPortFromUdp(udpDest),
                         devlink::NET_ADDR_PC);
  // Bytes 2 and 3 hold the destination, the field ToPc checks for the PC's address in packets
  // going the other way.
  PutBe16(&packet[2], devlink::NET_ADDR_COPY_CONTROLLER);
  uint8_t* payload = packet.data() + kEltHeader;
  std::memcpy(payload, udp + kUdpHeader, n);
  // Program numbers arrive with this controller's offset; a number outside its range is no program
  // of this copier (0).
  if (IsCall(payload, n)) {
    // A call to rpcbind keeps its own program number; the one to translate is the program asked
    // about. It is the first argument, at offset 40 when credentials and verifier are empty: 24
    // bytes of call header and two 8-byte fields.
    if (udpDest == gavrel::kRpcbindUdpPort) {
      if (n >= 44 && GetBe32(payload + 20) == devlink::kRpcbindGetAddr) PutBe32(payload + 40, DeviceProgram(GetBe32(payload + 40)));
    } else {
      PutBe32(payload + 12, DeviceProgram(GetBe32(payload + 12)));
    }
  }
  return packet;
}

// Returns a UDP datagram without IP header. An empty result means that the packet was dropped or
// that more fragments of its message must come first.
std::vector<uint8_t> RndisLink::ToPc(const std::vector<uint8_t>& packet) {
  if (packet.size() < kEltHeader || GetBe16(&packet[2]) != devlink::NET_ADDR_PC) {
    Log("packet not for the PC: dropped", packet.data(), packet.size());
    return {};
  }
  const uint16_t ownPort = GetBe16(&packet[16]), pcPort = GetBe16(&packet[18]);
  // The datagram carries a whole message: fragments are gathered first.
  const uint32_t key = uint32_t{ownPort} << 16 | pcPort;
  // A message in a single packet finds no earlier part; the lookup then makes an empty entry,
  // which the erase removes again.
  std::vector<uint8_t> payload = std::move(fragments_[key]);
  fragments_.erase(key);
  payload.insert(payload.end(), packet.begin() + kEltHeader, packet.end());
  if (packet[14] == devlink::kTransportTypeFragment) {
    fragments_[key] = std::move(payload);
    return {};
  }
  // GETADDR answers name the port in the standard form, as the UDP port at this controller; an
  // unregistered program (port 0) has an empty address.
  std::string address;
  // An accepted reply with an empty verifier has 24 bytes before its result. The address string
  // follows as a length at offset 24 and text from 28.
  if (ownPort == devlink::kRpcbindPort && payload.size() >= 28 && GetBe32(&payload[4]) == devlink::kRpcMsgReply &&
      devlink::DecodeUniversalAddress(&payload[24], payload.size() - 24, &address) && !address.empty()) {
    // The standard form ends in the port's high and low bytes: port 50000 becomes ".195.80", as
    // 195 * 256 + 80 = 50000.
    const uint16_t eltPort = devlink::ParseUniversalAddress(address.c_str()), port = OwnPortToUdp(eltPort);
    std::string text = eltPort == 0 ? std::string()
                                    : settings_.copyController + "." + std::to_string(port >> 8) + "." +
                                          std::to_string(port & 0xFF);
    payload.resize(28);
    PutBe32(&payload[24], static_cast<uint32_t>(text.size()));
    payload.insert(payload.end(), text.begin(), text.end());
    // XDR pads strings with zeros to a multiple of four: 13 characters get 3 bytes, 12 get none.
    payload.resize(payload.size() + (4 - text.size() % 4) % 4, 0);
  }
  if (kIpHeader + kUdpHeader + payload.size() > kLargestDatagram) {
    Log("message too long for a datagram: dropped", payload.data(), payload.size());
    return {};
  }
  std::vector<uint8_t> udp(kUdpHeader + payload.size());
  PutBe16(&udp[0], OwnPortToUdp(ownPort));
  PutBe16(&udp[2], PcPortToUdp(pcPort));
  PutBe16(&udp[4], static_cast<uint16_t>(udp.size()));
  std::copy(payload.begin(), payload.end(), udp.begin() + kUdpHeader);
  // Comes last because the checksum covers the ports, length and payload filled in above, as well
  // as both IP addresses.
  PutBe16(&udp[6], gavrel::ComputeUDPChecksum(payload.size(), copyIp_, pcIp_, udp.data()));
  return udp;
}

void RndisLink::Send(std::vector<uint8_t> packet) {
  if (closed_ || socket_ < 0) return;
  std::vector<uint8_t> udp = ToPc(packet);
  if (udp.empty()) return;
  FaultInjector::Decision d = faults_.Next(udp);  // a corrupted datagram fails its checksum at the PC
  if (d.kind == FaultInjector::Decision::kClose) {
    RequestClose();
    return;
  }
  if (d.kind == FaultInjector::Decision::kDrop) return;
  if (d.kind == FaultInjector::Decision::kDelay) std::this_thread::sleep_for(std::chrono::milliseconds(d.delayMs));
  // The port stays zero: on a raw socket the ports are those already written in the UDP header.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(pcIp_);
  if (::sendto(socket_, udp.data(), udp.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
    Log(std::string("send failed: ") + std::strerror(errno));
}

}  // namespace sim
