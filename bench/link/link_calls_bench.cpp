// Calls per second through machine services' side of the link (the link harness: session
// controller, driver box, link driver) against the simulated copier as a process, over the serial
// link without throttling (a pseudo-terminal), the USB device's socket and RNDIS datagrams on the
// loopback range. Each run makes the harness's default calls kRounds times, one at a time; the
// time is the sum of the calls' times (the link's start is left out).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Harness.h"
#include "SimProcess.h"
#include "usb_folder.h"

namespace {

constexpr uint32_t kRounds = 100;


void Calls(benchmark::State& state, linkharness::Link link) {
  if (link == linkharness::Link::rndis && !RawSocketsPermitted()) {
    state.SkipWithError("RNDIS skipped: raw IPv4/UDP sockets need root or CAP_NET_RAW");
    return;
  }
  if (usbtest::kDeviceFolder.path.empty()) {
    state.SkipWithError("cannot make a folder");
    return;
  }
  const char* flag = link == linkharness::Link::serial ? "--serial" : link == linkharness::Link::usb ? "--usb" : "--rndis";
  for (auto _ : state) {
    SimProcess sim;
    std::string first;
    if (!sim.Start(COPIER_SIM, {flag, "--catalogue", SIM_CATALOGUE}, &first)) {
      state.SkipWithError("copier-sim did not start");
      break;
    }
    linkharness::Options o;
    o.link = link;
    o.devicePath = link == linkharness::Link::serial ? first : std::string();
    o.catalogue = SIM_CATALOGUE;
    o.codecLibrary = LINK_CODECS;
    o.repeat = kRounds;
    std::ostringstream out;
    linkharness::Report report;
    const std::vector<linkharness::CallResult>& results = report.calls;
    std::string error;
    if (!linkharness::Run(o, out, &report, &error)) {
      state.SkipWithError(("the harness failed: " + error).c_str());
      break;
    }
    double seconds = 0;
    for (const linkharness::CallResult& r : results) seconds += r.seconds;
    state.SetIterationTime(seconds);
    state.counters["calls"] = static_cast<double>(results.size());
    state.counters["calls_per_second"] = static_cast<double>(results.size()) / seconds;
    state.counters["us_per_call"] = seconds * 1e6 / static_cast<double>(results.size());
  }
}

}  // namespace

BENCHMARK_CAPTURE(Calls, SerialUnthrottled, linkharness::Link::serial)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Calls, Usb, linkharness::Link::usb)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Calls, Rndis, linkharness::Link::rndis)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
