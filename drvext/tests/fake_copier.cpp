#include "fake_copier.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace fake {

namespace {

std::uint32_t Ip(const std::string& text) {
  in_addr a{};
  ::inet_pton(AF_INET, text.c_str(), &a);
  return ntohl(a.s_addr);
}

}  // namespace

bool RawSocketsPermitted() {
  int s = ::socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
  if (s < 0) return false;
  ::close(s);
  return true;
}

// RFC 768 checksum over the pseudo header and the whole UDP part (its checksum field as zero).
std::uint16_t Checksum(std::uint32_t source, std::uint32_t dest, const std::uint8_t* udp, std::size_t size) {
  Bytes copy(udp, udp + size);
  copy[6] = copy[7] = 0;
  if (size & 1) copy.push_back(0);
  std::uint32_t sum = (source >> 16) + (source & 0xFFFF) + (dest >> 16) + (dest & 0xFFFF) + 17 +
                      static_cast<std::uint32_t>(size);
  for (std::size_t i = 0; i < copy.size(); i += 2) sum += Be16(&copy[i]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

Copier::Copier(std::string address, std::string pc) : address_(std::move(address)), pc_(std::move(pc)) {}

Copier::~Copier() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (sock_ >= 0) ::close(sock_);
}

bool Copier::Start() {
  sock_ = ::socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
  if (sock_ < 0) return false;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(Ip(address_));
  if (::bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void Copier::Register(std::uint32_t program, std::uint16_t port) {
  std::lock_guard<std::mutex> g(lock_);
  programs_[program] = port;
}

void Copier::SetCallHandler(CallHandler h) {
  std::lock_guard<std::mutex> g(lock_);
  handler_ = std::move(h);
}

std::vector<Copier::Datagram> Copier::Received() {
  std::lock_guard<std::mutex> g(lock_);
  return received_;
}

bool Copier::WaitFor(const std::function<bool(const std::vector<Datagram>&)>& pred, int timeoutMs) {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return pred(received_); });
}

void Copier::Run() {
  std::uint8_t buf[65536];
  while (!stop_) {
    pollfd p{sock_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(sock_, buf, sizeof(buf), 0);
    if (n < 28) continue;
    std::size_t ihl = (buf[0] & 0x0F) * 4u;
    if (Be32(buf + 12) != Ip(pc_) || static_cast<std::size_t>(n) < ihl + 8) continue;
    const std::uint8_t* udp = buf + ihl;
    std::size_t size = static_cast<std::size_t>(n) - ihl;
    if (Checksum(Ip(pc_), Ip(address_), udp, size) != Be16(udp + 6) || Be16(udp + 4) != size) {
      ++bad_;
      continue;
    }
    Datagram d{Be16(udp), Be16(udp + 2), Bytes(udp + 8, udp + size)};
    {
      std::lock_guard<std::mutex> g(lock_);
      received_.push_back(d);
    }
    changed_.notify_all();
    Answer(d);
  }
}

void Copier::Answer(const Datagram& d) {
  if (d.dest == 50000) {
    // rpcbind: GETADDR (version 3, procedure 3); r_prog at 40.
    if (d.payload.size() < 44 || Be32(&d.payload[16]) != 3 || Be32(&d.payload[20]) != 3) return;
    if (rpcbind_ == Rpcbind::Silent) return;
    std::string uaddr;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = programs_.find(Be32(&d.payload[40]));
      if (it != programs_.end() && rpcbind_ == Rpcbind::Answer)
        uaddr = address_ + "." + std::to_string(it->second >> 8) + "." + std::to_string(it->second & 0xFF);
    }
    Bytes reply(28 + ((uaddr.size() + 3) & ~std::size_t{3}), 0);
    std::memcpy(reply.data(), d.payload.data(), 4);
    Put32(&reply[4], 1);
    Put32(&reply[24], static_cast<std::uint32_t>(uaddr.size()));
    std::memcpy(&reply[28], uaddr.data(), uaddr.size());
    Send(50000, d.source, reply);
    return;
  }
  CallHandler h;
  {
    std::lock_guard<std::mutex> g(lock_);
    h = handler_;
  }
  if (!h) return;
  if (auto reply = h(d)) Send(d.dest, d.source, *reply);
}

bool Copier::Send(std::uint16_t source, std::uint16_t dest, const Bytes& payload, Sum sum) {
  Bytes udp(8 + payload.size());
  Put16(&udp[0], source);
  Put16(&udp[2], dest);
  Put16(&udp[4], static_cast<std::uint16_t>(udp.size()));
  std::memcpy(&udp[8], payload.data(), payload.size());
  std::uint16_t c = Checksum(Ip(address_), Ip(pc_), udp.data(), udp.size());
  switch (sum) {
    case Sum::Good: break;
    case Sum::Zero: c = 0; break;
    case Sum::AllOnesForZero: c = c == 0 ? 0xFFFF : c; break;
    case Sum::Bad: c = static_cast<std::uint16_t>(c ^ 0x0100); break;
  }
  Put16(&udp[6], c);
  return SendRaw(udp);
}

bool Copier::SendRaw(const Bytes& udpPart) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(Ip(pc_));
  return ::sendto(sock_, udpPart.data(), udpPart.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
         static_cast<ssize_t>(udpPart.size());
}

}  // namespace fake
