// What the chain benches share: the router's and machine services' memory figures, and a copy job
// through the bridge timed to its completion.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "Chain.h"

namespace chainload {

// A process's memory figure in MB from its status ("VmHWM:" its peak, "VmRSS:" its resident), or -1.
inline long StatusMb(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::size_t n = std::strlen(field);
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n) / 1024;
  }
  return -1;
}
inline long PeakRssMb(pid_t pid) { return StatusMb(pid, "VmHWM:"); }

// The CPU time a process has used (user and system) in seconds, or -1.
inline double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = all.rfind(')');
  if (close == std::string::npos) return -1;
  // After the name: state, then 10 fields before utime and stime.
  unsigned long utime = 0, stime = 0;
  if (std::sscanf(all.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
    return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The router's and machine services' memory: at the start, their peaks, and after the clients left.
struct Memory {
  pid_t router = -1, machine = -1;
  long routerStart = -1, machineStart = -1, routerPeak = -1, machinePeak = -1, routerAfter = -1, machineAfter = -1;
  double routerCpuStart = -1, routerCpu = -1;  // seconds: at the start, and used since then
  static constexpr int kAfterLeavingS = 15;
  static constexpr long kPeakGoalMb = 256, kBackGoalMb = 64;

  void Start(pid_t r, pid_t m) {
    router = r;
    machine = m;
    routerStart = StatusMb(r, "VmRSS:");
    machineStart = StatusMb(m, "VmRSS:");
    routerCpuStart = CpuSeconds(r);
  }
  void Peaks() {
    routerPeak = PeakRssMb(router);
    machinePeak = PeakRssMb(machine);
    const double now = CpuSeconds(router);
    if (now >= 0 && routerCpuStart >= 0) routerCpu = now - routerCpuStart;
  }
  void After() {
    routerAfter = StatusMb(router, "VmRSS:");
    machineAfter = StatusMb(machine, "VmRSS:");
  }
  bool PeaksMet() const { return routerPeak >= 0 && machinePeak >= 0 && routerPeak < kPeakGoalMb && machinePeak < kPeakGoalMb; }
  bool BackMet() const {
    return routerAfter >= 0 && machineAfter >= 0 && routerAfter - routerStart <= kBackGoalMb &&
           machineAfter - machineStart <= kBackGoalMb;
  }
  void Print(bool left) const {
    std::printf("  peak resident memory: router %ld MB, machine services %ld MB\n", routerPeak, machinePeak);
    if (!left) return;
    std::printf("  resident memory at the start and %d s after they left: router %ld -> %ld MB, machine services %ld -> %ld MB\n",
                kAfterLeavingS, routerStart, routerAfter, machineStart, machineAfter);
    std::printf("  memory goal (peaks under %ld MB, each back within %ld MB of its start): %s\n", kPeakGoalMb,
                kBackGoalMb, PeaksMet() && BackMet() ? "met" : "NOT met");
  }
};

inline const char* const kJob =
    "<?xml version='1.0' encoding='UTF-8' ?>\n<client-request request-type='copy-job'>\n    <copy-job>\n"
    "        <basic-copy quantity='2' stock-tray='auto' platen='0'>\n            <output collated='true' />\n"
    "            <plex from='1' to='1' rotate-side-two='false' />\n        </basic-copy>\n    </copy-job>\n"
    "</client-request>\n";

inline std::string CopyJob(int copies) {
  std::string job = kJob;
  const std::string two = "quantity='2'";
  job.replace(job.find(two), two.size(), "quantity='" + std::to_string(copies) + "'");
  return job;
}

// One copy job's time to its completion in seconds, or -1.
inline double TimeJob(chain::UiSocket& ui, int copies, int limitMs) {
  ui.Drain(1000);  // the last job's late statuses
  const std::size_t before = chain::Count(ui.Received(), "status='completed'");
  const auto t0 = std::chrono::steady_clock::now();
  if (!ui.SendBytes(CopyJob(copies) + '\0', limitMs)) return -1;
  if (!ui.WaitCount("status='completed'", before + 1, limitMs)) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

inline int Fail(const char* what, const chain::Chain& c) {
  std::fprintf(stderr, "bench: %s\n%s", what, c.Logs().c_str());
  return 1;
}

}  // namespace chainload
