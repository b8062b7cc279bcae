// A copy job over the serial link throttled to 19200 baud: the UI's copy-job request through the
// bridge, router and machine services to copier-sim (its steps short enough that the line bounds
// the job), from the request sent to "completed" received, against the line time of the frames
// that crossed the line meanwhile (copier-sim's traffic record). Goal: at most 1.10 times. Also
// the frames and the device requests of the job.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "Chain.h"
#include "sim/Traffic.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kGoal = 1.10;
constexpr int kLimitMs = 600000;

const char* const kJob =
    "<?xml version='1.0' encoding='UTF-8' ?>\n<client-request request-type='copy-job'>\n    <copy-job>\n"
    "        <basic-copy quantity='2' stock-tray='auto' platen='0'>\n            <output collated='true' />\n"
    "            <plex from='1' to='1' rotate-side-two='false' />\n        </basic-copy>\n    </copy-job>\n"
    "</client-request>\n";

int Fail(const char* what, const chain::Chain& c) {
  std::fprintf(stderr, "copyjob_bench: %s\n%s", what, c.Logs().c_str());
  return 1;
}

}  // namespace

int main() {
  // copier-sim runs in the chain's folder: the traffic file is written there.
  chain::Chain c({.simArgs = {"--baud", "19200", "--traffic", "traffic.txt"}, .tickMs = 5, .logViewer = false});
  std::string error;
  if (!c.Start(&error)) return Fail(error.c_str(), c);
  chain::UiSocket ui;
  if (!ui.Connect(c.Port(), kLimitMs) || !ui.WaitCount("status='ready'", 1, kLimitMs))
    return Fail("the bridge never said ready", c);
  ui.Drain(1000);  // the connection's own messages
  const size_t requestsBefore = chain::Count(c.SimRecord(), "<Request seq=");
  const size_t completedBefore = chain::Count(ui.Received(), "status='completed'");
  const auto t0 = Clock::now();
  if (!ui.SendBytes(std::string(kJob) + '\0', kLimitMs) ||
      !ui.WaitCount("status='completed'", completedBefore + 1, kLimitMs)) return Fail("the job did not complete", c);
  const auto t1 = Clock::now();
  const size_t requests = chain::Count(c.SimRecord(), "<Request seq=") - requestsBefore;
  std::vector<sim::FrameRecord> frames;
  if (!sim::ReadTraffic(c.Folder() + "/traffic.txt", &frames, &error)) return Fail(error.c_str(), c);
  const sim::LineUse u = sim::MeasureLine(frames, sim::SteadyNs(t0), sim::SteadyNs(t1));
  const double elapsed = std::chrono::duration<double>(t1 - t0).count();
  const double ratio = u.busySeconds > 0 ? elapsed / u.busySeconds : 0;
  std::printf("copy job of 2 copies over the serial link at 19200 baud, copier steps of 5 ms\n");
  std::printf("  %zu device requests; %llu frames (%llu acks) to the copier, %llu frames (%llu acks) to the PC, "
              "%llu pings\n",
              requests, static_cast<unsigned long long>(u.frames[0]), static_cast<unsigned long long>(u.acks[0]),
              static_cast<unsigned long long>(u.frames[1]), static_cast<unsigned long long>(u.acks[1]),
              static_cast<unsigned long long>(u.pings));
  std::printf("  request to completed: %.3f s = %.3f x the line time of its frames (%.3f s) (goal <= %.2f): %s\n",
              elapsed, ratio, u.busySeconds, kGoal, ratio > 0 && ratio <= kGoal ? "met" : "MISSED");
  c.Stop();
  return 0;
}
