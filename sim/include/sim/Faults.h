// Seeded fault injection on the link: drop, corrupt or delay frames (or bytes), stop answering
// pings, close the link after a number of frames.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace sim {

struct FaultConfig {
  double dropRate = 0;
  double corruptRate = 0;
  double delayRate = 0;
  uint32_t delayMs = 0;
  double byteRate = 0;  // each byte on its own: dropped or one bit flipped, half and half
  uint32_t seed = 1;
  bool silentPings = false;
  int64_t closeAfter = -1;  // frames passed before the link closes; -1 never
};

// "drop=0.1,corrupt=0.05,delay=0.2:50,bytes=0.02,seed=7,noping,close=20"; false (with the reason) on
// a bad text.
bool ParseFaults(const std::string& text, FaultConfig* config, std::string* error);

class FaultInjector {
 public:
  struct Decision {
    enum Kind { kPass, kDrop, kDelay, kClose } kind = kPass;
    uint32_t delayMs = 0;
    bool corrupted = false;  // one byte of the frame was changed
    int bytesDamaged = 0;    // bytes dropped or changed by the byte noise
  };

  explicit FaultInjector(const FaultConfig& config = {});
  // Decides the fate of one frame (or block of bytes) and corrupts it in place when so chosen. The
  // sequence of decisions depends only on the seed and the frames' lengths.
  Decision Next(std::vector<uint8_t>& frame);
  bool AnswerPings() const { return !config_.silentPings; }
  bool Closed();
  const FaultConfig& Config() const { return config_; }

 private:
  FaultConfig config_;
  std::mutex lock_;
  std::mt19937 random_;
  std::mt19937 byteRandom_;  // its own sequence, so byte noise leaves the frame decisions as they were
  int64_t passed_ = 0;
  bool closed_ = false;
};

}  // namespace sim
