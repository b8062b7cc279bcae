// Calls per second over USB against the simulated copier: the router's stand-in through machine
// services (machsvcs-harness -> TarnelMachSvcs -> copier-sim) against the link harness's direct
// calls of the same call, in the same run. A burst of 200 at once (goal: machine services reach
// 0.8 of the direct rate) and 100 one at a time (reported). The link's start is left out on both
// sides: the direct side counts the calls' own times, machine services the request steps' times.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Harness.h"
#include "SimProcess.h"
#include "usb_folder.h"

namespace {

constexpr const char* kCall = "SMGetSWVersionV1";

// Seconds the direct calls took: a burst of count, or count calls one at a time; answered is how
// many came back with a decoded reply (a burst's failed calls are counted, not hidden).
bool Direct(bool burst, uint32_t count, double* seconds, uint32_t* answered, std::string* error) {
  SimProcess sim;
  std::string first;
  if (!sim.Start(COPIER_SIM, {"--usb", "--catalogue", SIM_CATALOGUE}, &first)) {
    *error = "copier-sim did not start";
    return false;
  }
  linkharness::Options o;
  o.link = linkharness::Link::usb;
  o.catalogue = SIM_CATALOGUE;
  o.codecLibrary = LINK_CODECS;
  if (burst) {
    o.calls = {linkharness::ParseCall(kCall)};
    o.burstCall = linkharness::ParseCall(kCall);
    o.burstCount = count;
  } else {
    o.calls = {linkharness::ParseCall(kCall)};
    o.repeat = count;
  }
  std::ostringstream out;
  linkharness::Report report;
  const bool ok = linkharness::Run(o, out, &report, error);
  if (burst) {
    *answered = report.burst.answered;
    *seconds = static_cast<double>(report.burst.endNs - report.burst.startNs) / 1e9;
    return *answered > 0 && *seconds > 0;
  }
  if (!ok) return false;
  *answered = count;
  {
    *seconds = 0;
    for (const linkharness::CallResult& r : report.calls) *seconds += r.seconds;
  }
  return true;
}

// Seconds machine services took for the request steps: one burst of count, or count steps.
bool ThroughMachineServices(bool burst, uint32_t count, double* seconds, uint32_t* answered, std::string* error) {
  SimProcess sim;
  std::string first;
  if (!sim.Start(COPIER_SIM, {"--usb", "--catalogue", SIM_CATALOGUE}, &first)) {
    *error = "copier-sim did not start";
    return false;
  }
  char pattern[] = "/tmp/calls-bench-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  std::string command = std::string(MACHSVCS_HARNESS) + " --usb --timing --timeout-ms 300000";
  if (burst) {
    command += std::string(" --request ") + kCall + " --burst " + std::to_string(count);
  } else {
    for (uint32_t i = 0; i < count; ++i) command += std::string(" --request ") + kCall;
  }
  command += " > " + dir + "/out 2> " + dir + "/err";
  int status = std::system(command.c_str());
  std::ifstream err(dir + "/err");
  std::string line;
  *seconds = 0;
  uint32_t steps = 0;
  while (std::getline(err, line)) {
    unsigned copies = 0;
    long long ns = 0;
    if (std::sscanf(line.c_str(), "machsvcs-harness: timing SMGetSWVersionV1 %u %lld", &copies, &ns) == 2) {
      *seconds += static_cast<double>(ns) / 1e9;
      ++steps;
    }
  }
  // Answers with the call's reply, not an error.
  std::stringstream out;
  out << std::ifstream(dir + "/out").rdbuf();
  const std::string text = out.str(), reply = "<kivores:ResponseType>ExternalVersionStruct</kivores:ResponseType>";
  *answered = 0;
  for (size_t at = text.find(reply); at != std::string::npos; at = text.find(reply, at + 1)) ++*answered;
  std::filesystem::remove_all(dir);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || steps != (burst ? 1u : count)) {
    *error = "machsvcs-harness did not answer every request";
    return false;
  }
  return true;
}

void Calls(benchmark::State& state, bool burst) {
  if (usbtest::kDeviceFolder.path.empty()) {
    state.SkipWithError("cannot make a folder");
    return;
  }
  const uint32_t count = burst ? 200 : 100;
  for (auto _ : state) {
    double direct = 0, through = 0;
    uint32_t answered = 0, answeredThrough = 0;
    std::string error;
    if (!Direct(burst, count, &direct, &answered, &error) ||
        !ThroughMachineServices(burst, count, &through, &answeredThrough, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(through);
    state.counters["machsvcs_calls_per_second"] = answeredThrough / through;
    state.counters["machsvcs_failed"] = count - answeredThrough;
    state.counters["direct_calls_per_second"] = answered / direct;
    state.counters["direct_failed"] = count - answered;
    state.counters["ratio"] = (answeredThrough / through) / (answered / direct);  // machine services' rate over the direct rate
  }
}

}  // namespace

BENCHMARK_CAPTURE(Calls, UsbBurst200, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Calls, UsbOneAtATime100, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
