// The bridge through the real chain (bridge, router, machine services, copier-sim as processes).
//
// PowerSaverQuery/LinkSide: SMServiceLOAValuesV1 for attribute 183 made by machine services' link
//   side alone (the link harness) over USB, one call at a time. copier-sim runs as it does for the
//   chain below (the same step, no record of requests): the two differ only in what lies above the link.
// PowerSaverQuery/Chain: the UI's power-saver-query to its <power-saver> answer through the whole
//   chain over USB, one at a time; its median is also given as a multiple of the link side's.
// PowerSaverQuery/Floor: what the chain cannot go below, measured in the same run: a bare loopback
//   TCP round trip, a bare cross-process object-link call to an object in an apartment, and a bare
//   thread hop (a posted message to a thread waiting in its message loop), times the number of each
//   that a query passes through, plus the link side's median.
// Sessions/16: 16 whole stacks at once (each its own folder, router, ports and serial copier-sim, no
//   record of requests), each UI making mixed requests one after the other; every answer is counted
//   so that none is lost or comes twice. Requests per second over all sessions, and the 99th percentile.
//
// BRIDGE_BENCH_ROUNDS and BRIDGE_BENCH_REQUESTS shrink the runs (a quick check).
#include <benchmark/benchmark.h>


#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Chain.h"
#include "Harness.h"
#include "platform/thread.h"
#include "test_iface.h"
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
double g_chainMedian = 0;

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
    if (!sim.Start(COPIER_SIM, {"--usb", "--tick-ms", std::to_string(chain::Options{}.tickMs), "--catalogue", SIM_CATALOGUE},
                   env, "", out)) {
      state.SkipWithError("copier-sim did not start");
      break;
    }
    chain::WaitUntil([&] { return chain::ReadFile(out).find('\n') != std::string::npos; }, 30000);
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
    chain::Chain c({.link = chain::Link::usb, .simRecord = false, .logViewer = false});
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
    g_chainMedian = median;
    state.counters["median_ms"] = median;
    state.counters["p99_ms"] = Percentile(ms, 0.99);
    if (g_linkSideMedian > 0) state.counters["times_link_side"] = median / g_linkSideMedian;
  }
}

// What a query crosses on its way (the design's path, not counting anything inside the link side):
// the UI's TCP connection once there and back; four object-link deliveries into an apartment (the
// bridge's comm pump to the router, the router to machine services, the answer back the same way),
// two of them counted as bare round trips (each is two socket crossings and the server's hop into
// its apartment), the other two as their apartment hop alone; and the thread hops around them that
// the processes' thread models put in the path: in the bridge, main thread -> session object ->
// session drop -> comm pump and back (the envelope's MachId, asked of the connection information,
// an object of the comm pump) -> comm pump, and comm pump -> session drop -> main thread; in the
// router, client apartment -> router thread -> machine apartment and back; in machine services,
// its apartment -> link thread and back. Hops the floor is not sure of are left out: it stays a
// floor.
constexpr int kTcpRoundTrips = 1;
constexpr int kObjLinkRoundTrips = 2;
constexpr int kThreadHops = 2 + (5 + 2) + 4 + 2;
constexpr int kFloorRounds = 1000;
// Each bare round starts after the threads have waited a while, as they do between a UI's
// requests: back to back, a waiting thread would still be spinning and no hop would cost a wake-up.
constexpr auto kFloorPause = std::chrono::microseconds(300);
constexpr std::size_t kTcpMessageBytes = 256;

bool ReadAll(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Median microseconds of a loopback TCP exchange of kTcpMessageBytes each way with an echoing
// thread (no coalescing on either side); 0 when it cannot be measured.
double TcpRoundTripUs() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    if (listener >= 0) ::close(listener);
    return 0;
  }
  const int one = 1;
  std::thread echo([listener, one] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[kTcpMessageBytes];
    while (ReadAll(fd, buf, sizeof buf) && WriteAll(fd, buf, sizeof buf)) {
    }
    ::close(fd);
  });
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::vector<double> us;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[kTcpMessageBytes] = {};
    for (int i = 0; i < kFloorRounds; ++i) {
      std::this_thread::sleep_for(kFloorPause);
      const auto t0 = Clock::now();
      if (!WriteAll(fd, buf, sizeof buf) || !ReadAll(fd, buf, sizeof buf)) break;
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  ::shutdown(listener, SHUT_RDWR);
  echo.join();
  if (fd >= 0) ::close(fd);
  ::close(listener);
  return us.size() == static_cast<std::size_t>(kFloorRounds) ? Percentile(us, 0.5) : 0;
}

// Median microseconds of a call with a 1 KB text to the object-link test server (its object on
// the server's main thread, an apartment) and its answer; 0 when it cannot be measured. The server
// runs in a runtime folder of its own; the environment is put back afterwards.
double ObjLinkRoundTripUs() {
  using namespace win;
  testobj::RegisterTestInterfaces();
  CoInitialize();
  char tmpl[] = "/tmp/bridge-floor-XXXXXX";
  if (!::mkdtemp(tmpl)) return 0;
  const std::string dir = tmpl;
  auto saved = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto runtime = saved("XDG_RUNTIME_DIR"), table = saved("OBJLINK_CLASS_TABLE");
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  std::ofstream(dir + "/classes.tab") << "Test.Multi " << GuidToString(testobj::CLSID_TestMulti) << " "
                                      << OBJLINK_TEST_SERVER << " multiple\n";
  ::setenv("OBJLINK_CLASS_TABLE", (dir + "/classes.tab").c_str(), 1);
  std::vector<double> us;
  std::int32_t pid = 0;
  {
    ComPtr<testobj::ITestObj> obj;
    if (SUCCEEDED(CoCreateInstance(testobj::CLSID_TestMulti, nullptr, CLSCTX_LOCAL_SERVER, testobj::IID_ITestObj,
                                   obj.OutVoid()))) {
      obj->GetPid(&pid);
      const Bstr text(std::string(1024, 'x'));
      Bstr back;
      for (int i = 0; i < kFloorRounds; ++i) {
        std::this_thread::sleep_for(kFloorPause);
        const auto t0 = Clock::now();
        if (obj->Echo(text, &back) != S_OK) break;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }
  }
  if (pid > 0) ::kill(pid, SIGKILL);
  std::filesystem::remove_all(dir);
  auto restore = [](const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  };
  restore("XDG_RUNTIME_DIR", runtime);
  restore("OBJLINK_CLASS_TABLE", table);
  return us.size() == static_cast<std::size_t>(kFloorRounds) ? Percentile(us, 0.5) : 0;
}

// Median microseconds of one posted message from a thread to another waiting in its message
// loop (half of a posted ping and its posted answer); 0 when it cannot be measured.
double ThreadHopUs() {
  using namespace win;
  constexpr UINT kPing = WM_USER + 1;
  MSG msg;
  PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
  const DWORD self = GetCurrentThreadId();
  HANDLE ready = CreateEvent(true, false);
  DWORD peer = 0;
  HANDLE thread = CreateThread(
      [ready, self]() -> DWORD {
        MSG m;
        PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
        SetEvent(ready);
        while (GetMessage(&m, nullptr, 0, 0) > 0) {
          if (m.message == kPing) PostThreadMessage(self, kPing, m.wParam, 0);
        }
        return 0;
      },
      0, &peer);
  std::vector<double> us;
  if (thread && WaitForSingleObject(ready, 10000) == WAIT_OBJECT_0) {
    for (int i = 0; i < kFloorRounds; ++i) {
      std::this_thread::sleep_for(kFloorPause);
      const auto t0 = Clock::now();
      if (!PostThreadMessage(peer, kPing, static_cast<WPARAM>(i), 0) || GetMessage(&msg, nullptr, 0, 0) <= 0 ||
          msg.message != kPing) {
        break;
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / 2);
    }
    PostThreadMessage(peer, WM_QUIT, 0, 0);
    WaitForSingleObject(thread, 10000);
  }
  if (thread) CloseHandle(thread);
  CloseHandle(ready);
  return us.size() == static_cast<std::size_t>(kFloorRounds) ? Percentile(us, 0.5) : 0;
}

void Floor(benchmark::State& state) {
  for (auto _ : state) {
    const double tcp = TcpRoundTripUs(), objlink = ObjLinkRoundTripUs(), hop = ThreadHopUs();
    if (tcp == 0 || objlink == 0 || hop == 0) {
      state.SkipWithError("a bare round trip could not be measured");
      break;
    }
    const double floorMs =
        g_linkSideMedian + (kTcpRoundTrips * tcp + kObjLinkRoundTrips * objlink + kThreadHops * hop) / 1000;
    state.SetIterationTime(floorMs / 1000);
    state.counters["tcp_round_trip_us"] = tcp;
    state.counters["objlink_round_trip_us"] = objlink;
    state.counters["thread_hop_us"] = hop;
    state.counters["floor_ms"] = floorMs;
    if (g_linkSideMedian > 0) state.counters["floor_times_link_side"] = floorMs / g_linkSideMedian;
    if (g_chainMedian > 0) {
      state.counters["chain_over_floor_ms"] = g_chainMedian - floorMs;
      state.counters["chain_times_floor"] = g_chainMedian / floorMs;
    }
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
      chains.push_back(std::make_unique<chain::Chain>(chain::Options{.simArgs = {}, .simRecord = false, .logViewer = false}));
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
BENCHMARK(Floor)->Name("PowerSaverQuery/Floor")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Sessions)->Name("Sessions")->Arg(16)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
