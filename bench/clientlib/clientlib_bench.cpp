// "SMListStatusesV1" to copier-sim over USB, one round trip at a time: through the router (this
// process a client with its channel and its manager advised, as the bridge is), against the same
// request sent straight to the machine-services document by machsvcs-harness, which plays the
// router's objects itself. Reported: the median and p95 of each, and router / direct at the median
// (goal at most 1.3), and how many of the router's answers were errors (0 expected). Beside them,
// measured in the same run, the floors the router's path is made of: one thread hop to a thread
// that idles between hops (as each of the router's threads does between requests), its sender
// going on working a little (as each hand-off's sender does, with its reply or its call), and one
// bare call into the router's client apartment and back, each after an idle pause.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "SimProcess.h"
#include "clientlib/TarnelClientLibP.h"
#include "xmlutil/XmlScanner.h"

using namespace win;
using namespace tarnel;

namespace {

constexpr int kRoundTrips = 2000;
constexpr int kFloorSamples = 1000;
// About the time each thread of the chain idles between two requests, and what a sender does
// after its hand-off.
constexpr auto kIdlePause = std::chrono::microseconds(800);
constexpr auto kSenderGoesOn = std::chrono::microseconds(20);
constexpr UINT kHop = WM_USER + 1;
const std::string kParameters = "<clientId>1</clientId><maxItemsReturned>10</maxItemsReturned>";
const std::string kBin = COPIER_BIN_DIR;

bool PumpUntil(const std::function<bool()>& cond, int seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MsgWaitForMultipleObjects(0, nullptr, false, 20, QS_ALLINPUT);
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
  }
  return true;
}

class DocSink final : public ComObject<IKivoXmlNotifyP, IID_IKivoXmlNotifyP> {
 public:
  HRESULT XmlNotify(const Bstr& message, std::int32_t) override {
    if (!message) return S_OK;
    last = *message;
    if (message->find("<TarnelLvl1Info>") != std::string::npos) {
      ++answers;
      if (message->find("<TarnelResponse") == std::string::npos) ++errors;
    }
    if (message->find(">connection_complete<") != std::string::npos) ++complete;
    if (message->find(">shutdown_complete<") != std::string::npos) ++shutdown;
    return S_OK;
  }
  std::atomic<int> answers{0}, errors{0}, complete{0}, shutdown{0};
  std::string last;  // the last document, for a failure's message
};

class StatusSink final : public ComObject<IDispatch, IID_IDispatch, DIID_IMachConnMgrNotifyP> {
 public:
  HRESULT Invoke(DISPID, WORD, DISPPARAMS*, VARIANT*) override {
    ++count;
    return S_OK;
  }
  std::atomic<int> count{0};
};

std::string Request(int transaction) {
  return "<TarnelDoc>\n\t<TarnelLvl1Info><ThreadID>0x00000001</ThreadID><transId>" + std::to_string(transaction) +
         "</transId></TarnelLvl1Info>\n\t<TarnelRequest xmlns:kivoreq = \"SMListStatusesV1.xsd\">\n"
         "\t\t<kivoreq:RequestType>SMListStatusesV1</kivoreq:RequestType>\n"
         "\t\t<kivoreq:ParameterList>" + kParameters + "</kivoreq:ParameterList>\n\t</TarnelRequest>\n</TarnelDoc>\n";
}

std::string Register(const std::string& type) {
  return "<TarnelDoc>\n\t<TarnelNotifyRequest>\n\t\t<kivoreq:RequestType>RegisterForNotify</kivoreq:RequestType>\n"
         "\t\t<kivoreq:ParameterList array = \"true\"><value>" +
         type + "</value></kivoreq:ParameterList>\n\t</TarnelNotifyRequest>\n</TarnelDoc>\n";
}

const char kConnInfo[] =
    "<TarnelDoc>\n<kivoConxInfo:ConnectionInfo xmlns:kivoConxInfo=\"ConnectionInfo.xsd\"><machine><TALMO>1</TALMO>"
    "</machine><type><usb/></type><sessionOptions><mode><NonDiagnosticsSession>0</NonDiagnosticsSession></mode>"
    "<configReadOnConnect>true</configReadOnConnect></sessionOptions></kivoConxInfo:ConnectionInfo>\n</TarnelDoc>\n";

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// copier-sim on USB and machine services' settings in a private folder, for both paths.
struct Setting {
  std::string dir;
  SimProcess sim;
  bool ok = false;
  Setting() {
    char pattern[] = "/tmp/clientlib-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir = pattern;
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    ::setenv("COPIER_USB_DIR", dir.c_str(), 1);
    ::setenv("COPIER_SETTINGS_DIR", dir.c_str(), 1);
    std::ofstream(dir + "/classes.tab") << kServiceProgId << " {51D3ACCF-659B-4BFB-AB34-3F5FEE0DC902} " << kBin
                                        << "/TarnelClientLib multiple\n"
                                        << kMachSvcsDocProgId << " {F5A59C0A-1FD9-4AD9-936B-566A009B9B9C} " << kBin
                                        << "/TarnelMachSvcs single\n";
    ::setenv("OBJLINK_CLASS_TABLE", (dir + "/classes.tab").c_str(), 1);
    std::ofstream(dir + "/ports.ini") << "[Ports]\nCOM1=/dev/null\n";
    std::ofstream(dir + "/registry.ini") << "[Software\\BREVANT TOLVI Applications\\TOLVI]\nPath=" << kBin
                                         << "/config.xml\n";
    std::string device;
    ok = sim.Start(kBin + "/copier-sim", {"--usb"}, &device);
  }
  ~Setting() {
    sim.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The harness's own round trips ("rtt <microseconds>" lines).
std::vector<double> Direct() {
  std::vector<double> us;
  const std::string cmd = kBin + "/machsvcs-harness --usb --times --repeat " + std::to_string(kRoundTrips) +
                          " --request 'SMListStatusesV1=" + kParameters + "' 2>/dev/null";
  FILE* out = ::popen(cmd.c_str(), "r");
  if (out == nullptr) return us;
  std::string line;
  for (int c; (c = std::fgetc(out)) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    if (line.rfind("rtt ", 0) == 0) us.push_back(std::atof(line.c_str() + 4));
    line.clear();
  }
  if (::pclose(out) != 0) us.clear();
  return us;
}

double MicrosSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count();
}

// One posted message to a thread idle in GetMessage: from the post to its handler.
std::vector<double> IdleThreadHops() {
  std::vector<double> us;
  us.reserve(kFloorSamples);
  HANDLE ready = CreateEvent(false, false), got = CreateEvent(false, false);
  DWORD id = 0;
  HANDLE thread = CreateThread(
      [&]() -> DWORD {
        MSG msg;
        PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
        SetEvent(ready);
        while (GetMessage(&msg, nullptr, 0, 0) > 0) {
          if (msg.message != kHop) continue;
          const auto* sent = reinterpret_cast<const std::chrono::steady_clock::time_point*>(msg.lParam);
          us.push_back(MicrosSince(*sent));
          SetEvent(got);
        }
        return 0;
      },
      0, &id);
  if (thread != nullptr && WaitForSingleObject(ready, 10000) == WAIT_OBJECT_0) {
    for (int i = 0; i < kFloorSamples; ++i) {
      std::this_thread::sleep_for(kIdlePause);
      const auto sent = std::chrono::steady_clock::now();
      const bool posted = PostThreadMessage(id, kHop, 0, reinterpret_cast<LPARAM>(&sent));
      while (std::chrono::steady_clock::now() - sent < kSenderGoesOn) {
      }
      if (!posted || WaitForSingleObject(got, 10000) != WAIT_OBJECT_0) {
        us.clear();
        break;
      }
    }
    PostThreadMessage(id, WM_QUIT, 0, 0);
    WaitForSingleObject(thread, 10000);
  }
  if (thread != nullptr) CloseHandle(thread);
  CloseHandle(ready);
  CloseHandle(got);
  return us;
}

// A bare call into the router's client apartment and back: a text that is no document, refused
// by the channel without routing.
std::vector<double> IdleObjLinkCalls(IKivoXmlNotifyP* send) {
  std::vector<double> us;
  us.reserve(kFloorSamples);
  const Bstr nothing(std::string("<Bench/>"));
  for (int i = 0; i < kFloorSamples; ++i) {
    std::this_thread::sleep_for(kIdlePause);
    const auto sent = std::chrono::steady_clock::now();
    if (send->XmlNotify(nothing, 0) != E_INVALIDARG) return {};
    us.push_back(MicrosSince(sent));
  }
  return us;
}

// The same through the router, this process the client; *calls gets the bare calls.
std::vector<double> ThroughRouter(int* errors, std::vector<double>* calls) {
  std::vector<double> us;
  ComPtr<IUnknown> unk, channel, manager;
  ComPtr<IKivoXmlServiceP> service;
  ComPtr<IKivoXmlNotifyP> send;
  ComPtr<IMachConnMgrP> mgr;
  auto docs = ComPtr<DocSink>::Adopt(new DocSink);
  auto status = ComPtr<StatusSink>::Adopt(new StatusSink);
  std::uint32_t c1 = 0, c2 = 0;
  if (FAILED(CoCreateInstance(CLSID_TarnelClientLibP, nullptr, CLSCTX_ALL, IID_IUnknown, unk.OutVoid())) ||
      FAILED(unk.As(IID_IKivoXmlServiceP, &service)) || FAILED(service->GetClientInterface(channel.Out())) ||
      FAILED(channel.As(IID_IKivoXmlNotifyP, &send)) ||
      !AfxConnectionAdvise(channel.get(), IID_IKivoXmlNotifyP, docs.get(), true, &c1) ||
      FAILED(service->GetConnMgrInterface(manager.Out())) || FAILED(manager.As(IID_IMachConnMgrP, &mgr)) ||
      !AfxConnectionAdvise(manager.get(), DIID_IMachConnMgrNotifyP, static_cast<IDispatch*>(status.get()), true, &c2))
  {
    std::fprintf(stderr, "bench_clientlib: the router's objects are not there\n");
    return us;
  }
  send->XmlNotify(Bstr(Register("ConnectionStatus")), 0);
  Bstr ret;
  const HRESULT opened = mgr->OpenMachConnection(Bstr(kConnInfo), &ret);
  if (FAILED(opened) || !PumpUntil([&] { return docs->complete > 0; })) {
    std::fprintf(stderr, "bench_clientlib: the machine did not connect (%d, %d statuses)\n", static_cast<int>(opened),
                 status->count.load());
  } else {
    for (int i = 1; i <= kRoundTrips; ++i) {
      const int before = docs->answers;
      const auto sent = std::chrono::steady_clock::now();
      const HRESULT hr = send->XmlNotify(Bstr(Request(i)), 0);
      if (FAILED(hr) || !PumpUntil([&] { return docs->answers > before; })) {
        std::fprintf(stderr, "bench_clientlib: request %d not answered (%d): %s\n", i, static_cast<int>(hr),
                     docs->last.c_str());
        us.clear();
        break;
      }
      us.push_back(static_cast<double>(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent).count()));
    }
    if (!us.empty()) *calls = IdleObjLinkCalls(send.get());
  }
  *errors = docs->errors;
  mgr->CloseMachConnection(Bstr("12345678"));
  PumpUntil([&] { return docs->shutdown > 0; }, 30);
  send.Reset();
  mgr.Reset();
  channel.Reset();
  manager.Reset();
  service.Reset();
  unk.Reset();
  return us;
}

void BM_ListStatusesRoundTrip(benchmark::State& state) {
  Setting s;
  if (!s.ok) {
    state.SkipWithError("copier-sim did not start on USB");
    return;
  }
  CoInitialize();
  RegisterTarnelInterfaces();
  std::vector<double> direct, routed, calls, hops;
  int errors = 0;
  for (auto _ : state) {
    direct = Direct();
    routed = ThroughRouter(&errors, &calls);
    hops = IdleThreadHops();
  }
  if (direct.size() != kRoundTrips || routed.size() != kRoundTrips) {
    const std::string why = "round trips answered: direct " + std::to_string(direct.size()) + ", through the router " +
                            std::to_string(routed.size()) + " of " + std::to_string(kRoundTrips);
    state.SkipWithError(why.c_str());
    return;
  }
  const double d = Percentile(direct, 0.5), r = Percentile(routed, 0.5);
  state.counters["direct_median_us"] = d;
  state.counters["direct_p95_us"] = Percentile(direct, 0.95);
  state.counters["router_median_us"] = r;
  state.counters["router_p95_us"] = Percentile(routed, 0.95);
  state.counters["router_to_direct"] = d > 0 ? r / d : 0;
  state.counters["router_error_answers"] = errors;
  state.counters["floor_thread_hop_median_us"] = Percentile(hops, 0.5);
  state.counters["floor_objlink_call_median_us"] = Percentile(calls, 0.5);
}
BENCHMARK(BM_ListStatusesRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
