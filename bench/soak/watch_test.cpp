// The soak's growth check on stand-in processes sampled every 2 s: a leak is found in a process
// that took a flood as in one that did not, and a flood's high-water mark alone is no leak.
#include "Watch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using soak::Clock;
using soak::Watch;

// A stand-in: its program, and its RSS in KiB at each second of its life.
struct StandIn {
  pid_t pid;
  const char* program;
  std::function<long(int s)> kb;
};

constexpr long kMiB = 1024;
// Rises by 1.5 MiB a minute from 20 MiB.
long Leaking(int s) { return 20 * kMiB + 3 * kMiB * s / 120; }
// Takes a flood's requests from 60 s to 80 s: up to 10 MiB more on the way, its heap's high-water
// mark 8 MiB above where it stood after.
long Flood(int s) { return s < 60 ? 0 : s < 80 ? (s - 60) * kMiB / 2 : 8 * kMiB; }

class WatchTest : public ::testing::Test {
 protected:
  // Every stand-in sampled every 2 s from the start up to `until` seconds; the flood from 60 to
  // 80 s for those named.
  void Run(int until, const std::vector<pid_t>& flooded) {
    for (; at_ <= until; at_ += 2) {
      if (at_ == 60)
        for (pid_t pid : flooded) watch_.Flooded(pid);
      if (at_ == 80 && !flooded.empty()) watch_.FloodOver();
      for (const StandIn& p : standIns_)
        watch_.Record(p.pid, p.program, start_ + std::chrono::seconds(at_), p.kb(at_), false);
    }
  }
  std::vector<pid_t> Growing() {
    std::vector<pid_t> pids;
    for (const std::string& line : watch_.Growing(4))
      pids.push_back(std::stoi(line.substr(line.find(' ') + 1)));
    return pids;
  }

  const std::vector<StandIn> standIns_ = {
      {101, "TarnelClientLib", [](int s) { return Leaking(s) + Flood(s); }},  // flooded, leaking
      {102, "TarnelMachSvcs", Leaking},                                       // leaking
      {103, "HalbrinClient", [](int s) { return 20 * kMiB + Flood(s); }},     // flooded, no leak
      {104, "logview", [](int) { return 5 * kMiB; }},
  };
  Watch watch_{std::filesystem::temp_directory_path().string()};
  Clock::time_point start_ = Clock::now();
  int at_ = 0;
};

TEST_F(WatchTest, ALeakIsFoundInAProcessThatTookAFlood) {
  // Four minutes and a half judged from the 30 s of settling: the one not flooded, but not yet the
  // flooded one, judged from 30 s after its flood's end.
  Run(5 * 60 + 10, {101, 103});
  EXPECT_EQ(Growing(), std::vector<pid_t>{102});
  // ... and the flooded one once it has its own four minutes, from 108 s.
  Run(6 * 60 + 50, {101, 103});
  EXPECT_EQ(Growing(), std::vector<pid_t>{101});
  // The flood's high-water mark alone, and a flat RSS, never.
  Run(12 * 60, {101, 103});
  EXPECT_EQ(Growing(), std::vector<pid_t>{});
}

}  // namespace
