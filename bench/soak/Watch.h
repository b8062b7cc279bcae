// What the soak watches beside the voice: the memory of the run's processes (RSS from /proc), a
// long-lived one's growth among it, the sanitizer reports they write, named to the cycles their
// process lived in, and the logs of the run from a fault on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace soak {

using Clock = std::chrono::steady_clock;

class Watch {
 public:
  // Sanitizer reports are expected as <folder>/report.<pid> (log_path of ASAN_OPTIONS and
  // UBSAN_OPTIONS).
  explicit Watch(std::string reportFolder) : reports_(std::move(reportFolder)) {}

  // Samples the RSS of the programs of the runtime folder, at most once every 2 s.
  void Sample(const std::string& runtimeFolder);
  // One sample of a process: its RSS at `now`, and whether a signal holds it stopped.
  void Record(pid_t pid, const std::string& program, Clock::time_point now, long kb, bool stopped);
  // Names a process that the soak started itself, for its reports.
  void Name(pid_t pid, const std::string& program) { names_[pid] = program; }
  // The process takes a flood: its heap's high-water mark after one is no leak, so what it grew
  // before and during the flood is not judged; once the flood is over (FloodOver) it settles
  // again, as at its start, and its growth is judged from there.
  void Flooded(pid_t pid);
  void FloodOver();
  // The cycle now running: each process sampled is noted as living in it.
  void SetCycle(int cycle) { cycle_ = cycle; }
  // Each process whose RSS went past twice its settled RSS and the slack since the last call, once.
  std::vector<std::string> OverBound(int slackMb);
  // Each process that has lived settled for at least kGrowthMinutes (since its last flood, if it
  // took one) whose lowest RSS of each minute rose in most minutes, by `growthMb` in all: a leak
  // that a process living long shows, once.
  static constexpr int kGrowthMinutes = 4;
  std::vector<std::string> Growing(int growthMb);
  // The reports written since the last call, each once it is complete: "program pid (the cycles it
  // lived in): its error".
  std::vector<std::string> NewReports();
  // Whether a report is still being written (no summary yet, changed within 10 s).
  bool ReportPending() const;
  // RSS per program: the processes seen, the settled and highest RSS, and the longest-lived one's.
  std::string Figures() const;

 private:
  struct Process {
    std::string program;
    Clock::time_point first, last, grownFrom;
    Clock::duration ran{};  // sampled time not stopped (a fault's SIGSTOP holds a process's start)
    long settledKb = -1, maxKb = 0, lastKb = 0;
    bool over = false, growing = false;
    // Growth is judged from the first sample once it has run this long: half a minute after its
    // start, or after its last flood's end; never while a flood is on.
    Clock::duration growthAfter = kSettle;
    bool flooding = false, afterFlood = false;
    std::vector<long> minuteLowKb;  // the lowest RSS of each minute since `grownFrom`
  };
  static constexpr Clock::duration kSettle = std::chrono::seconds(30);
  std::string Cycles(pid_t pid) const;
  std::string reports_;
  Clock::time_point sampled_{};
  std::map<pid_t, Process> seen_;
  std::map<pid_t, std::string> names_;
  std::map<pid_t, std::pair<int, int>>
      cycles_;  // the first and last cycle each process was seen in
  std::set<std::string> reported_;
  int cycle_ = 0;
};

// Sizes of the files of a folder (not its subfolders): where the logs of a fault begin.
using Marks = std::map<std::string, std::uintmax_t>;
Marks Mark(const std::string& folder);
// Copies each file of the folder, from its mark on (whole when it is new or was begun again), to
// `to`.
void Keep(const std::string& folder, const Marks& marks, const std::string& to);

}  // namespace soak
