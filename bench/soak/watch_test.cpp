// The soak's growth check on stand-in processes sampled every 2 s: a leak is found in a process
// that took a flood as in one that did not, across floods minutes apart and across a program's
// restarts, and a flood's high-water mark or a process's warm-up alone is no leak.
#include "Watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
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
  // 80 s when asked.
  void Run(int until, bool flood) {
    for (; at_ <= until; at_ += 2) {
      if (at_ == 60 && flood) watch_.FloodBegins();
      if (at_ == 80 && flood) watch_.FloodOver();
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
      {102, "HalbrinClient", Leaking},                                        // leaking, no flood
      {103, "TarnelMachSvcs", [](int s) { return 20 * kMiB + Flood(s); }},    // flooded, no leak
      {104, "logview", [](int) { return 5 * kMiB; }},
  };
  Watch watch_{std::filesystem::temp_directory_path().string()};
  Clock::time_point start_ = Clock::now();
  int at_ = 0;
};

TEST_F(WatchTest, ALeakIsFoundInAProcessThatTookAFlood) {
  // Four minutes and a half judged from the 30 s of settling: the one the flood passed by, but not
  // yet the flooded one, judged from 30 s after its flood's end.
  Run(5 * 60 + 10, true);
  EXPECT_EQ(Growing(), std::vector<pid_t>{102});
  // ... and the flooded one once it has its own four minutes, from 110 s.
  Run(6 * 60 + 50, true);
  EXPECT_EQ(Growing(), std::vector<pid_t>{101});
  // The flood's high-water mark alone, and a flat RSS, never.
  Run(12 * 60, true);
  EXPECT_EQ(Growing(), std::vector<pid_t>{});
}

// A run of stand-ins, each living from `from` to `to` seconds of the run (its RSS by its own age),
// and floods of 30 s every 5 minutes from 60 s when asked (the router 10 MiB higher while one lasts).
struct Life {
  pid_t pid;
  const char* program;
  int from, to;
  std::function<long(int age, int floods)> kb;  // `floods`: those it has met so far
};

std::set<std::string> GrowingPrograms(const std::vector<Life>& lives, bool floods, bool across, int until) {
  Watch watch(std::filesystem::temp_directory_path().string());
  watch.JudgeAcrossRestarts(across);
  const Clock::time_point start = Clock::now();
  const auto flooding = [&](int t) { return floods && t >= 60 && (t - 60) % 300 < 30; };
  std::set<std::string> found;
  for (int t = 0; t <= until; t += 2) {
    if (flooding(t) && !flooding(t - 2)) watch.FloodBegins();
    if (!flooding(t) && flooding(t - 2)) watch.FloodOver();
    const int met = floods && t >= 60 ? (t - 60) / 300 + (flooding(t) ? 0 : 1) : 0;
    for (const Life& l : lives)
      if (t >= l.from && t < l.to)
        watch.Record(l.pid, l.program, start + std::chrono::seconds(t),
                     l.kb(t - l.from, met) + (flooding(t) && std::string(l.program) == "TarnelClientLib" ? 10 * kMiB : 0),
                     false);
    // Judged as the soak judges, at each cycle's end.
    if (t % 60 == 0)
      for (const std::string& line : watch.Growing(4)) found.insert(line.substr(0, line.find_first_of(" (")));
  }
  return found;
}

TEST(WatchGrowth, ALeakIsFoundAcrossFloodsAndRestarts) {
  const int kRun = 24 * 60;
  // The flood's high-water mark 3 MiB higher after each flood it met.
  const auto leakAndFloods = [](int age, int floods) { return Leaking(age) + floods * 3 * kMiB; };
  const auto floodsOnly = [](int, int floods) { return 20 * kMiB + floods * 3 * kMiB; };
  // A program restarted every 4 minutes (never the 5.5 minutes one process needs for a verdict).
  const auto restarted = [&](const char* program, std::function<long(int, int)> kb) {
    std::vector<Life> lives;
    for (int i = 0; i * 240 < kRun; ++i) lives.push_back({static_cast<pid_t>(200 + i), program, i * 240, (i + 1) * 240, kb});
    return lives;
  };
  const auto leak = [](int age, int) { return Leaking(age); };
  // Up 4 MiB over its first 100 s (its first job among them), flat after.
  const auto warmUp = [](int age, int) { return 20 * kMiB + 4 * kMiB * std::min(age, 100) / 100; };
  struct Case {
    const char* what;
    std::vector<Life> lives;
    bool floods, across;
    std::set<std::string> growing;
  };
  const std::vector<Case> cases = {
      {"a steady leak, floods 5 minutes apart: in the router they meet and in Tolvi, which they pass by",
       {{1, "TarnelClientLib", 0, kRun, leakAndFloods}, {2, "Tolvi", 0, kRun, leak}},
       true,
       false,
       {"TarnelClientLib", "Tolvi"}},
      {"a flood's high-water mark raised at every flood, and nothing else",
       {{1, "TarnelClientLib", 0, kRun, floodsOnly}, {2, "Tolvi", 0, kRun, [](int, int) { return 44 * kMiB; }}},
       true,
       false,
       {}},
      {"a leak in every life of a program restarted every 4 minutes", restarted("HalbrinClient", leak), false, true,
       {"HalbrinClient"}},
      {"a warm-up in every life of it, flat after", restarted("HalbrinClient", warmUp), false, true, {}},
      {"a leak in every life, its lives not judged together (a sanitizer's tree)", restarted("HalbrinClient", leak),
       false, false, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GrowingPrograms(c.lives, c.floods, c.across, kRun), c.growing) << c.what;
}

}  // namespace
