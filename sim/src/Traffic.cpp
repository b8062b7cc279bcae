/*
 * Logs serial frames as text lines, reads such a log back and measures how busy the line was in a
 * time window. Each line holds start and end in steady-clock nanoseconds, "pc" or "copier" as
 * direction, a kind letter and the byte count; TrafficLog::Add and ReadTraffic must agree on this
 * layout.
 */
#include "sim/Traffic.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <fstream>
#include <sstream>

#include "link/SerialLinkDriver.h"

namespace sim {

FrameKind KindOf(uint8_t flag) {
  switch (flag & devlink::elt::kTypeMask) {
    case devlink::elt::kTypeData: return FrameKind::Data;
    case devlink::elt::kTypeAck: return FrameKind::Ack;
    case devlink::elt::kTypeNack: return FrameKind::Nack;
    default: return FrameKind::Ping;
  }
}

int64_t SteadyNs(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

TrafficLog::~TrafficLog() {
  if (file_ != nullptr) std::fclose(file_);
}

// Starts the file afresh. If it cannot be opened, file_ is null and Add does nothing.
bool TrafficLog::Open(const std::string& path, std::string* error) {
  std::lock_guard<std::mutex> l(lock_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) *error = "cannot write " + path + ": " + std::strerror(errno);
  return file_ != nullptr;
}

void TrafficLog::Add(const FrameRecord& r) {
  std::lock_guard<std::mutex> l(lock_);
  if (file_ == nullptr) return;
  std::fprintf(file_, "%" PRId64 " %" PRId64 " %s %c %u\n", r.startNs, r.endNs, r.towardPc ? "pc" : "copier",
               static_cast<char>(r.kind), r.bytes);
  std::fflush(file_);  // a reader may look at any time
}

// Stops at the first malformed line, blank ones included; the records of the lines before it stay
// in the output.
bool ReadTraffic(const std::string& path, std::vector<FrameRecord>* records, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::string line;
  for (size_t n = 1; std::getline(in, line); ++n) {
    std::istringstream s(line);
    FrameRecord r;
    std::string direction;
    char kind = 0;
    if (!(s >> r.startNs >> r.endNs >> direction >> kind >> r.bytes) || (direction != "pc" && direction != "copier") ||
        std::strchr("DANP", kind) == nullptr || r.endNs < r.startNs) {
      *error = path + ": line " + std::to_string(n) + " is not a frame record";
      return false;
    }
    r.towardPc = direction == "pc";
    r.kind = static_cast<FrameKind>(kind);
    records->push_back(r);
  }
  return true;
}

// A frame belongs to the window if it starts there, both limits included, and then counts in full
// even if it ends later.
LineUse MeasureLine(const std::vector<FrameRecord>& records, int64_t fromNs, int64_t toNs) {
  LineUse u;
  std::vector<std::pair<int64_t, int64_t>> spans;
  for (const FrameRecord& r : records) {
    if (r.startNs < fromNs || r.startNs > toNs) continue;
    // Pings are only counted; they add nothing to frames, bytes or times.
    if (r.kind == FrameKind::Ping) {
      ++u.pings;
      continue;
    }
    const int d = r.towardPc ? 1 : 0;
    u.bytes[d] += r.bytes;
    ++u.frames[d];
    // Negative acknowledgements count here too.
    if (r.kind != FrameKind::Data) ++u.acks[d];
    u.sumSeconds += static_cast<double>(r.endNs - r.startNs) / 1e9;
    spans.emplace_back(r.startNs, r.endNs);
  }
  // Sorted by start, so overlapping spans of the two directions can be merged in one pass. Spans
  // 0-10, 5-12 and 20-25 add up to 22 in sumSeconds but 17 in busySeconds, since 0-12 counts once.
  std::sort(spans.begin(), spans.end());
  int64_t busyNs = 0, from = 0, to = 0;
  bool open = false;
  for (const auto& [s, e] : spans) {
    if (open && s <= to) {
      to = std::max(to, e);
      continue;
    }
    if (open) busyNs += to - from;
    from = s;
    to = e;
    open = true;
  }
  // The last span has no successor to close it in the loop.
  if (open) busyNs += to - from;
  u.busySeconds = static_cast<double>(busyNs) / 1e9;
  return u;
}

}  // namespace sim
