// A small copier on the loopback range for the RNDIS link: a raw UDP socket bound to the copy
// controller's address, an rpcbind on UDP 50000 answering GETADDR from its program table, and
// a handler for other calls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fake {

using Bytes = std::vector<std::uint8_t>;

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

}  // namespace fake
