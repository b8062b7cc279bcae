/*
 * Reads a comma-separated fault setting and then, frame by frame, decides from seeded random draws
 * whether a frame is dropped, changed, delayed or answered with a close. ParseFaults fills the
 * FaultConfig that a FaultInjector is constructed from; Next edits the frame in place and returns
 * the rest as a Decision for its caller to carry out. One lock covers the generators, the frame
 * count and the closed flag, so concurrent callers draw from a single sequence.
 */
#include "sim/Faults.h"

#include <cstdlib>
#include <sstream>

namespace sim {

namespace {
bool ParseRate(const std::string& text, double* rate) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // The negated range also refuses "nan", which strtod accepts and which fails every comparison.
  if (text.empty() || *end != '\0' || !(v >= 0 && v <= 1)) return false;
  *rate = v;
  return true;
}
bool ParseCount(const std::string& text, uint64_t limit, uint64_t* value) {
  // Ten digits cannot overflow strtoull, and the digit check keeps out a sign, since strtoull
  // would wrap "-1" to a huge number.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *value = std::strtoull(text.c_str(), nullptr, 10);
  return *value <= limit;
}
}  // namespace

// Settings gather in a local copy, so *config is untouched on failure. A repeated key keeps its
// last value; "delay=0.5:200" sets a rate of 0.5 and 200 for delayMs.
bool ParseFaults(const std::string& text, FaultConfig* config, std::string* error) {
  FaultConfig c;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
    uint64_t n = 0;
    bool ok = true;
    if (key == "drop") {
      ok = ParseRate(value, &c.dropRate);
    } else if (key == "corrupt") {
      ok = ParseRate(value, &c.corruptRate);
    } else if (key == "delay") {
      size_t colon = value.find(':');
      ok = colon != std::string::npos && ParseRate(value.substr(0, colon), &c.delayRate) &&
           ParseCount(value.substr(colon + 1), 60000, &n);
      c.delayMs = static_cast<uint32_t>(n);
    } else if (key == "bytes") {
      ok = ParseRate(value, &c.byteRate);
    } else if (key == "seed") {
      ok = ParseCount(value, UINT32_MAX, &n);
      c.seed = static_cast<uint32_t>(n);
    } else if (key == "noping" && eq == std::string::npos) {
      c.silentPings = true;
    } else if (key == "close") {
      ok = ParseCount(value, INT32_MAX, &n);
      c.closeAfter = static_cast<int64_t>(n);
    } else {
      ok = false;
    }
    if (!ok) {
      *error = "bad fault setting \"" + item + "\"";
      return false;
    }
  }
  *config = c;
  return true;
}

FaultInjector::FaultInjector(const FaultConfig& config)
    : config_(config), random_(config.seed), byteRandom_(config.seed ^ 0x5EEDB17Eu) {}

bool FaultInjector::Closed() {
  std::lock_guard<std::mutex> l(lock_);
  return closed_;
}

FaultInjector::Decision FaultInjector::Next(std::vector<uint8_t>& frame) {
  std::lock_guard<std::mutex> l(lock_);
  Decision d;
  // With closeAfter at 3, three frames get through to the draws and the fourth call closes, as
  // does each call after it; a negative value sets no limit.
  if (closed_ || (config_.closeAfter >= 0 && passed_ >= config_.closeAfter)) {
    closed_ = true;
    d.kind = Decision::kClose;
    return d;
  }
  ++passed_;
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  // Every draw is made whatever the rates, so a seed gives one sequence for every setting.
  double drop = chance(random_), corrupt = chance(random_), delay = chance(random_);
  uint32_t at = static_cast<uint32_t>(random_());
  uint8_t mask = static_cast<uint8_t>(1u << (random_() % 8));
  if (drop < config_.dropRate) {
    d.kind = Decision::kDrop;
    return d;
  }
  if (corrupt < config_.corruptRate && !frame.empty()) {
    frame[at % frame.size()] ^= mask;
    d.corrupted = true;
  }
  if (delay < config_.delayRate) {
    d.kind = Decision::kDelay;
    d.delayMs = config_.delayMs;
  }
  if (config_.byteRate > 0) {
    std::vector<uint8_t> kept;
    kept.reserve(frame.size());
    for (uint8_t b : frame) {
      if (chance(byteRandom_) >= config_.byteRate) {
        kept.push_back(b);
        continue;
      }
      ++d.bytesDamaged;
      const uint32_t pick = static_cast<uint32_t>(byteRandom_());
      // An odd pick keeps the byte with one bit flipped, an even one loses it: 5 flips bit 2 (5 >>
      // 1 = 2), while 4 shortens the frame by a byte.
      if (pick & 1) kept.push_back(static_cast<uint8_t>(b ^ (1u << ((pick >> 1) % 8))));
    }
    frame.swap(kept);
  }
  return d;
}

}  // namespace sim
