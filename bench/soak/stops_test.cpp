// Two stops of one process at once: it goes on only at the last one's lift, so each stop lasts the
// time it is recorded with; and the check that a stop recorded is what the process went through,
// on the samples of its state.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Stops.h"
#include "Watch.h"

namespace {

using soak::Clock;

// A fault's stop of a process, from its strike to its lift, in seconds of the run.
struct Stop {
  pid_t pid;
  int from, to;
};

// The signals the faults send, each at its second of the run, from the strikes and lifts in turn.
std::vector<std::pair<int, std::string>> Signals(const std::vector<Stop>& stops) {
  std::vector<std::pair<int, std::string>> sent;
  int now = 0;
  soak::Stops book([&](pid_t pid, int sig) {
    sent.push_back({now, std::to_string(pid) + (sig == SIGSTOP ? " stop" : sig == SIGCONT ? " go on" : " ?")});
    return true;
  });
  for (int t = 0; t <= 60; ++t) {
    now = t;
    for (const Stop& s : stops)
      if (s.to == t) book.Resume(s.pid);
    for (const Stop& s : stops)
      if (s.from == t) book.Stop(s.pid);
  }
  return sent;
}

TEST(SoakStops, TwoStopsOfOneProcessAtOnceEndWithTheLast) {
  struct Case {
    const char* what;
    std::vector<Stop> stops;
    std::vector<std::pair<int, std::string>> sent;
  };
  const std::vector<Case> cases = {
      {"a freeze of 21 s with a stop of 4 s within it", {{7, 0, 21}, {7, 3, 7}}, {{0, "7 stop"}, {3, "7 stop"}, {21, "7 go on"}}},
      {"the second outlasting the first", {{7, 0, 10}, {7, 5, 15}}, {{0, "7 stop"}, {5, "7 stop"}, {15, "7 go on"}}},
      {"one after the other", {{7, 0, 5}, {7, 5, 9}}, {{0, "7 stop"}, {5, "7 go on"}, {5, "7 stop"}, {9, "7 go on"}}},
      {"two processes", {{7, 0, 10}, {8, 2, 4}}, {{0, "7 stop"}, {2, "8 stop"}, {4, "8 go on"}, {10, "7 go on"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Signals(c.stops), c.sent) << c.what;
}

// The soak records a stop from 0 to 21.6 s of a process sampled every 2 s; the samples found it
// stopped up to `ranFrom` seconds, running after.
TEST(SoakStops, AStopRecordedIsWhatTheProcessWentThrough) {
  struct Case {
    const char* what;
    double ranFrom;
    bool untrue;
  };
  const std::vector<Case> cases = {
      {"stopped throughout", 22, false},
      {"running from 7.6 s: the first of two stops lifted it", 7.6, true},
      {"running only at the last sample before the lift", 21.2, false},
  };
  for (const Case& c : cases) {
    soak::Watch watch(std::filesystem::temp_directory_path().string());
    const Clock::time_point start = Clock::now();
    const auto at = [&](double s) {
      return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    for (double t = -4; t <= 30; t += 2)
      watch.Record(42, "TarnelClientLib", at(t), 30 * 1024, t >= 0 && t < c.ranFrom);
    const std::string ran = watch.StoppedThrough(42, at(0), at(21.6));
    EXPECT_EQ(!ran.empty(), c.untrue) << c.what << ": " << ran;
  }
}

}  // namespace
