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
  // A flood begins: the processes that take it (the router and machine services, those started
  // while it lasts too) are not judged for growth from here until they have run half a minute
  // after its end (FloodOver): their heap's high-water mark after one is no leak. Their growth
  // before and after that window is judged together, never the rise across it.
  void FloodBegins();
  void FloodOver();
  // Whether a program's processes started one after another are judged together: each one's growth
  // added up over its life (a leak in a program the faults restart before a verdict of its own).
  // Not where each new process grows anew by a sanitizer's quarantine filling.
  void JudgeAcrossRestarts(bool across) { acrossRestarts_ = across; }
  // The cycle now running: each process sampled is noted as living in it.
  void SetCycle(int cycle) { cycle_ = cycle; }
  // "" when every sample of the process from `from` to `to` (half a second in from each end) found
  // it stopped: a stop of it recorded as lasting that long is what it went through; else how far
  // into that time it was found running.
  std::string StoppedThrough(pid_t pid, Clock::time_point from, Clock::time_point to) const;
  // Each process whose RSS went past twice its settled RSS and the slack since the last call, once.
  std::vector<std::string> OverBound(int slackMb);
  // Each process that has lived settled for at least kGrowthMinutes (outside its floods' windows)
  // whose lowest RSS of each minute rose in three minutes of four or more, by `growthMb` in all: a
  // leak that a process living long shows, once; and, across restarts, each program whose
  // processes together show it.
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
  // A stretch of a process's life judged for growth: the lowest RSS of each minute from `from`.
  struct Stretch {
    Clock::time_point from;
    std::vector<long> minuteLowKb;
  };
  struct Process {
    std::string program;
    Clock::time_point first, last;
    Clock::duration ran{};  // sampled time not stopped (a fault's SIGSTOP holds a process's start)
    long settledKb = -1, maxKb = 0, lastKb = 0;
    bool over = false, growing = false;
    // Growth is sampled once it has run this long: half a minute after its start, or after its
    // last flood's end; never while a flood is on. Each time it begins again, a new stretch.
    Clock::duration growthAfter = kSettle;
    bool flooding = false, inStretch = false;
    int floods = 0;
    std::vector<Stretch> stretches;
    std::vector<Clock::time_point> runningAt;  // the samples that found it running
  };
  // Growth within stretches, added up: the minutes compared, those that rose, and the rise.
  struct Growth {
    int compared = 0, rose = 0;
    long grownKb = 0;
    void Add(const Stretch& s, size_t fromMinute);
    bool Judged() const { return compared >= kGrowthMinutes - 1; }
    bool Leaks(int growthMb) const {
      return Judged() && 4 * rose >= 3 * compared && grownKb >= growthMb * 1024L;
    }
  };
  static constexpr Clock::duration kSettle = std::chrono::seconds(30);
  static bool TakesFloods(const std::string& program);
  std::string Cycles(pid_t pid) const;
  bool acrossRestarts_ = false, floodOn_ = false;
  std::set<std::string> programsGrowing_;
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
