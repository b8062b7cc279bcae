// The serial link of the simulated copier: a link stack over the serial ELT driver, pseudo-
// terminals, and the relay between the PC's terminal and the driver's (throttling, faults).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/DriverBase.h"
#include "link/Network.h"
#include "link/RpcApmtLink.h"
#include "link/SerialDriver.h"
#include "link/TaskThread.h"
#include "link/Transport.h"
#include "sim/Faults.h"
#include "sim/LinkStack.h"
#include "sim/Traffic.h"

namespace devlink {
class CVoskSerialDriver;
}

namespace sim {

// The serial ELT driver as the network driver (id 1) of a stack.
class SerialLinkEnd : public devlink::IRpcApmtLink {
 public:
  explicit SerialLinkEnd(devlink::NetworkDriverList* list);
  ~SerialLinkEnd() override;

  // Opens "COM <port>" (mapped to a device by the port settings file).
  bool Open(int port);
  void Close();
  // Opens the port again when the driver's threads have ended (it pings out while no peer is on
  // the line), as the driver box does; true when the driver runs.
  bool KeepAlive(int port);
  bool CommOk() const { return commOk_.load(); }
  // Every commLoss the driver reported (one comes with each open, before the link is up).
  uint64_t CommLosses() const { return commLosses_.load(); }

  void SetNetwork(devlink::Network* network);

  bool PostBlockInFromDriver(const uint8_t* bytes, uint32_t length) override;
  bool PostDriverStatus(int32_t kind, int32_t value) override;
  bool CheckDBStatus(int32_t) override { return true; }

 private:
  // Hands a frame to the serial driver on the session thread (the network driver's transmit).
  bool Transmit(const uint8_t* frame, uint16_t length, int32_t id);

  std::atomic<devlink::Network*> network_{nullptr};
  devlink::SerialDriver net_;  // the stack's network driver
  devlink::CDriverBoxSupport support_;
  std::unique_ptr<devlink::CVoskSerialDriver> driver_;
  std::mutex lock_;
  std::atomic<bool> commOk_{false};
  std::atomic<uint64_t> commLosses_{0};
  devlink::TaskThread session_;  // last member: stopped first
};

// One side's stack over the serial link.
using SerialStack = LinkStack<SerialLinkEnd>;

// A pseudo-terminal: the master's descriptor and the terminal's path. The terminal is kept open
// (raw, never read) so the master works before and between the peer's opens.
struct Pty {
  Pty() = default;
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  bool Open(std::string* error);
  void Close();
  int master = -1;
  int keeper = -1;
  std::string path;
};

// Writes the port settings file that maps "COM <port>" to a device path.
bool WritePortSettings(const std::string& file, int port, const std::string& devicePath, std::string* error);

// Copies the bytes between two pseudo-terminal masters frame by frame (ELT framing), one thread
// per direction, applying the fault injection and, when set, a rate limit of bytes per second in
// each direction: a frame reaches the far end when its last byte would have crossed the line.
class Relay {
 public:
  Relay(int pcMaster, int deviceMaster, const FaultConfig& faults, uint32_t bytesPerSecond);
  ~Relay();
  void Start();
  // Ends both directions (joins the threads; not from a relay thread).
  void Stop();
  // Asks for the link to close (any thread); the owner then stops the relay and hangs up.
  void RequestClose();
  bool Closed() const { return closed_.load(); }
  uint64_t FramesToPc() const { return framesToPc_.load(); }
  // Every frame passed on is recorded there (set before Start).
  void SetTrafficLog(TrafficLog* log) { traffic_ = log; }

 private:
  void Run(int from, int to, bool towardPc);
  void Emit(int to, bool towardPc, std::vector<uint8_t> frame, std::chrono::steady_clock::time_point& nextFree);

  int pcMaster_, deviceMaster_;
  FaultInjector faults_;
  uint32_t bytesPerSecond_;
  TrafficLog* traffic_ = nullptr;
  int wake_[2] = {-1, -1};
  std::atomic<bool> closed_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> framesToPc_{0};
  std::thread toDevice_, toPc_;
};

// The PC's end of the line: its terminal, the relay to the copier's terminal and the symbolic link
// that names it. Hung up when the link is lost (the link removed); brought back on a new terminal
// (the link made again).
class PcLine {
 public:
  PcLine(int deviceMaster, const FaultConfig& faults, uint32_t bytesPerSecond, TrafficLog* traffic,
         std::string linkPath);
  ~PcLine();
  PcLine(const PcLine&) = delete;
  PcLine& operator=(const PcLine&) = delete;

  // A new terminal and relay (and the link pointed at it); false with the reason.
  bool Open(std::string* error);
  // Asks for the line to go (any thread, also the relay's); the owner then calls HangUp.
  void RequestClose();
  bool CloseRequested();
  // The relay ends and the PC's terminal closes: the PC sees the line hung up.
  void HangUp();
  bool IsUp();
  std::string Path();

 private:
  std::mutex lock_;
  int deviceMaster_;
  FaultConfig faults_;
  uint32_t bytesPerSecond_;
  TrafficLog* traffic_;
  std::string linkPath_;
  Pty pty_;
  std::unique_ptr<Relay> relay_;
};

}  // namespace sim
