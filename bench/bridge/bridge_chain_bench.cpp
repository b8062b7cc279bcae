// The bridge through the real chain (bridge, router, machine services, copier-sim as processes).
//
// PowerSaverQuery/LinkSide: SMServiceLOAValuesV1 for attribute 183 made by machine services' link
//   side alone (the link harness) over USB, one call at a time.
// PowerSaverQuery/Chain: the UI's power-saver-query to its <power-saver> answer through the whole
//   chain over USB, one at a time; its median is also given as a multiple of the link side's.
// Sessions/16: 16 whole stacks at once (each its own folder, router, ports and serial copier-sim),
//   each UI making mixed requests one after the other; every answer is counted so that none is
//   lost or comes twice. Requests per second over all sessions, and the 99th percentile.
//
// BRIDGE_BENCH_ROUNDS and BRIDGE_BENCH_REQUESTS shrink the runs (a quick check).
#include <benchmark/benchmark.h>


#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Chain.h"
#include "Harness.h"
#include "usb_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

int Setting(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

const int kRounds = Setting("BRIDGE_BENCH_ROUNDS", 100);
const int kRequests = Setting("BRIDGE_BENCH_REQUESTS", 500);

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

using chain::Count;
using Ui = chain::UiSocket;

double g_linkSideMedian = 0;

void LinkSide(benchmark::State& state) {
  if (usbtest::kDeviceFolder.path.empty()) {
    state.SkipWithError("cannot make a folder");
    return;
  }
  for (auto _ : state) {
    chain::Program sim;
    const std::string out = usbtest::kDeviceFolder.path + "/sim.out";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    if (!sim.Start(COPIER_SIM, {"--usb", "--catalogue", SIM_CATALOGUE}, env, "", out)) {
      state.SkipWithError("copier-sim did not start");
      break;
    }
    for (int i = 0; i < 600 && chain::ReadFile(out).find('\n') == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    linkharness::Options o;
    o.link = linkharness::Link::usb;
    o.catalogue = SIM_CATALOGUE;
    o.codecLibrary = LINK_CODECS;
    o.calls = {{"SMServiceLOAValuesV1", "00000001 000000b7"}};  // the attribute list [183]
    o.repeat = static_cast<uint32_t>(kRounds);
    std::ostringstream log;
    linkharness::Report report;
    std::string error;
    if (!linkharness::Run(o, log, &report, &error)) {
      state.SkipWithError(("the harness failed: " + error).c_str());
      break;
    }
    std::vector<double> ms;
    for (const linkharness::CallResult& r : report.calls) {
      if (r.ok) ms.push_back(r.seconds * 1000);
    }
    if (ms.size() != report.calls.size()) {
      state.SkipWithError("a call failed");
      break;
    }
    g_linkSideMedian = Percentile(ms, 0.5);
    state.SetIterationTime(Percentile(ms, 0.5) / 1000);
    state.counters["median_ms"] = g_linkSideMedian;
    state.counters["p99_ms"] = Percentile(ms, 0.99);
    state.counters["calls"] = static_cast<double>(ms.size());
  }
}

void ThroughChain(benchmark::State& state) {
  for (auto _ : state) {
    chain::Chain c({.link = chain::Link::usb, .logViewer = false});
    std::string error;
    Ui ui;
    if (!c.Start(&error) || !ui.Connect(c.Port(), 60000) || !ui.WaitCount("status='ready'", 1, 120000)) {
      state.SkipWithError(("the chain did not start: " + error).c_str());
      break;
    }
    ui.Drain(1000);  // the connection's own messages
    std::vector<double> ms;
    for (int i = 0; i < kRounds; ++i) {
      const auto start = Clock::now();
      if (!ui.Send({"power-saver-query"}) || !ui.WaitCount("<power-saver>", static_cast<size_t>(i + 1), 60000)) break;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    if (ms.size() != static_cast<size_t>(kRounds)) {
      state.SkipWithError("a query was not answered");
      break;
    }
    const double median = Percentile(ms, 0.5);
    state.SetIterationTime(median / 1000);
    state.counters["median_ms"] = median;
    state.counters["p99_ms"] = Percentile(ms, 0.99);
    if (g_linkSideMedian > 0) state.counters["times_link_side"] = median / g_linkSideMedian;
  }
}

// One session's requests, one at a time; each kind's answer counted.
struct Kind {
  std::vector<std::string> request;
  std::string answer;
};

void Sessions(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  const std::vector<Kind> kinds = {{{"Ping"}, "<Ping!/>"},
                                   {{"power-saver-query"}, "<power-saver>"},
                                   {{"triplea-account", "1111"}, "accountNumber='11'"},
                                   {{"paper-tray-config", "9", "216", "279", "0", "0"}, "Invalid tray number"}};
  for (auto _ : state) {
    std::vector<std::unique_ptr<chain::Chain>> chains;
    std::vector<std::unique_ptr<Ui>> uis;
    std::string error;
    for (int s = 0; s < sessions && error.empty(); ++s) {
      chains.push_back(std::make_unique<chain::Chain>(chain::Options{.logViewer = false}));
      uis.push_back(std::make_unique<Ui>());
      if (!chains.back()->Start(&error)) break;
    }
    for (int s = 0; s < sessions && error.empty(); ++s) {
      if (!uis[s]->Connect(chains[s]->Port(), 60000) || !uis[s]->WaitCount("status='ready'", 1, 180000))
        error = "session " + std::to_string(s) + " did not come up";
    }
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    for (auto& ui : uis) ui->Drain(1000);
    std::vector<std::vector<double>> latencies(sessions);
    std::vector<std::string> failures(sessions);
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int s = 0; s < sessions; ++s) {
      threads.emplace_back([&, s] {
        std::vector<size_t> sent(kinds.size(), 0);
        for (int i = 0; i < kRequests; ++i) {
          const size_t k = static_cast<size_t>(i) % kinds.size();
          const auto t0 = Clock::now();
          if (!uis[s]->Send(kinds[k].request) || !uis[s]->WaitCount(kinds[k].answer, ++sent[k], 60000)) {
            failures[s] = "request " + std::to_string(i) + " (" + kinds[k].request[0] + ") lost";
            return;
          }
          latencies[s].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        uis[s]->Drain(500);  // an answer that came twice would show now
        for (size_t k = 0; k < kinds.size(); ++k) {
          if (Count(uis[s]->Received(), kinds[k].answer) != sent[k]) failures[s] = kinds[k].answer + " answered twice";
        }
      });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count() - 0.5;
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    for (const std::string& f : failures) {
      if (!f.empty()) error = f;
    }
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(seconds);
    state.counters["requests"] = static_cast<double>(all.size());
    state.counters["requests_per_second"] = static_cast<double>(all.size()) / seconds;
    state.counters["p99_ms"] = Percentile(all, 0.99);
    state.counters["median_ms"] = Percentile(all, 0.5);
  }
}

}  // namespace

BENCHMARK(LinkSide)->Name("PowerSaverQuery/LinkSide")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ThroughChain)->Name("PowerSaverQuery/Chain")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Sessions)->Name("Sessions")->Arg(16)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
