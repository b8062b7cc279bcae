// The frames that crossed the simulated line, one record each, kept in a file for a reader in
// another process (a benchmark), and what a stretch of them cost in line time.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

enum class FrameKind : char { Data = 'D', Ack = 'A', Nack = 'N', Ping = 'P' };

struct FrameRecord {
  int64_t startNs = 0;  // first byte on the line (steady clock, shared by the processes of a host)
  int64_t endNs = 0;    // last byte at the far end
  bool towardPc = false;
  FrameKind kind = FrameKind::Data;
  uint32_t bytes = 0;
};

FrameKind KindOf(uint8_t flag);

// Lines "<startNs> <endNs> <pc|copier> <D|A|N|P> <bytes>", written as the frames go.
class TrafficLog {
 public:
  ~TrafficLog();
  bool Open(const std::string& path, std::string* error);
  bool IsOpen() const { return file_ != nullptr; }
  void Add(const FrameRecord& r);

 private:
  std::mutex lock_;
  std::FILE* file_ = nullptr;
};

// The records of a traffic file; false when it cannot be read or holds a malformed line.
bool ReadTraffic(const std::string& path, std::vector<FrameRecord>* records, std::string* error);

int64_t SteadyNs(std::chrono::steady_clock::time_point t);

// The line time of the data frames and their acknowledgements that started within [fromNs, toNs].
struct LineUse {
  uint64_t bytes[2] = {0, 0};  // [0] toward the copier, [1] toward the PC
  uint64_t frames[2] = {0, 0};
  uint64_t acks[2] = {0, 0};   // acknowledgements and refusals among the frames
  uint64_t pings = 0;          // not counted in the line time
  double sumSeconds = 0;       // every frame's own time, both directions added
  double busySeconds = 0;      // time with a frame on the line in either direction (overlap once)
};
LineUse MeasureLine(const std::vector<FrameRecord>& records, int64_t fromNs, int64_t toNs);

}  // namespace sim
