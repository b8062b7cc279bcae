// The RNDIS link of the simulated copier: the copy controller as a small IP host on the loopback
// range. A raw UDP socket bound to its address carries the ELT packets of a stack as datagrams:
// rpcbind on UDP port 50000, its own ports below 0x4000 as UDP ports from 0xC000, the PC's ports as
// they come; device programs registered with a program offset; GETADDR answers in the standard
// universal-address form.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/Faults.h"
#include "sim/PacketLink.h"

namespace sim {

struct RndisSettings {
  std::string pc = "127.0.0.10";
  std::string copyController = "127.0.0.11";
  uint32_t programOffset = 0x10000000;  // added to the device programs' numbers on this link
};

// "0x10000000", "0" ...: false for anything else than a 32-bit number.
bool ParseProgramOffset(const std::string& text, uint32_t* offset);

class RndisLink {
 public:
  RndisLink(PacketLinkEnd& link, const RndisSettings& settings, const FaultConfig& faults);
  ~RndisLink();
  RndisLink(const RndisLink&) = delete;
  RndisLink& operator=(const RndisLink&) = delete;

  // Opens and binds the raw socket (root or CAP_NET_RAW) and starts receiving.
  bool Start(std::string* error);
  // Ends the traffic (not from the link's session thread).
  void Stop();
  // The copier falls silent: nothing more is received or sent (any thread).
  void RequestClose() { closed_ = true; }
  // It answers again.
  void Reopen() { closed_ = false; }
  bool Closed() const { return closed_.load(); }

  // One IPv4 datagram from the raw socket; the ELT packet for the stack, or empty when it is
  // dropped (with a log record).
  std::vector<uint8_t> FromPc(const uint8_t* datagram, size_t size);
  // One ELT packet of the stack; the UDP part (header and payload) to send, or empty.
  std::vector<uint8_t> ToPc(const std::vector<uint8_t>& packet);

 private:
  void ReceiveMain();
  void Send(std::vector<uint8_t> packet);
  uint32_t DeviceProgram(uint32_t program) const;

  PacketLinkEnd& link_;
  RndisSettings settings_;
  uint32_t pcIp_, copyIp_;
  FaultInjector faults_;
  int socket_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> closed_{false};
  std::map<uint32_t, std::vector<uint8_t>> fragments_;  // session thread: by ports
  std::thread receiver_;
};

}  // namespace sim
