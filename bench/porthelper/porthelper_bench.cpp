// The port helper's view of a device change, as a client process sees it: from a device record
// appearing or going (the fake device source) to the first USBDeviceAvailable answer that shows
// it, over alternating events (median and p95). References: one USBDeviceAvailable round trip,
// and one direct ProcessUSBDeviceChange (the enumeration the notifier runs).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "ClientProcess.h"
#include "ZindleFolder.h"
#include "ZindleDlgAutoProxy.h"
#include "porthelper/ZindleP.h"

using namespace win;
namespace fs = std::filesystem;

namespace {

constexpr const char* kCopierPath = "/dev/bus/usb/004/002";
constexpr int kEvents = 200;

long long Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// The helper's folder, with a class table that names the program.
struct Setting : ZindleFolder {
  Setting() {
    std::ofstream(dir / "classes.tab") << kZindleProgId << " " << GuidToString(CLSID_ZindleP) << " " << ZINDLE_PROGRAM
                                       << " multiple\n";
    setenv("OBJLINK_CLASS_TABLE", (dir / "classes.tab").c_str(), 1);
  }
  void Copier(bool present) { ZindleFolder::Copier(kCopierPath, present); }
};

void BM_DeviceChangeSeenByClient(benchmark::State& state) {
  Setting s;
  ClientProcess client;
  if (!client.Start(TEST_CLIENT, {"watch", kCopierPath}) || client.ReadLine().rfind("ready", 0) != 0 ||
      client.ReadLine().rfind("0 ", 0) != 0) {
    state.SkipWithError("the client or the helper did not start");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    ms.clear();
    for (int i = 0; i < kEvents; ++i) {
      const bool present = i % 2 == 0;
      const long long t0 = Now();
      s.Copier(present);
      const std::string line = client.ReadLine();
      if (line.size() < 3 || line[0] != (present ? '1' : '0')) {
        state.SkipWithError(("unexpected client line: " + line).c_str());
        return;
      }
      ms.push_back(static_cast<double>(std::stoll(line.substr(2)) - t0) / 1e6);
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[ms.size() * 95 / 100];
  state.counters["events"] = static_cast<double>(ms.size());
}
BENCHMARK(BM_DeviceChangeSeenByClient)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_USBDeviceAvailableRoundTrip(benchmark::State& state) {
  Setting s;
  CoInitialize();
  RegisterZindleInterfaces();
  ComPtr<IDispatch> z;
  if (FAILED(CoCreateInstance(CLSID_ZindleP, nullptr, CLSCTX_LOCAL_SERVER, DIID_IZindleP, z.OutVoid()))) {
    state.SkipWithError("the helper did not start");
    return;
  }
  DISPPARAMS none;
  VARIANT r;
  z->Invoke(DISPID_InitializeServer, DISPATCH_METHOD, &none, &r);
  z->Invoke(DISPID_EnumCommunicationPorts, DISPATCH_METHOD, &none, &r);
  DISPPARAMS path{{VARIANT::Text(kCopierPath)}};
  for (auto _ : state) z->Invoke(DISPID_USBDeviceAvailable, DISPATCH_METHOD, &path, &r);
}
BENCHMARK(BM_USBDeviceAvailableRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_ProcessUSBDeviceChangeDirect(benchmark::State& state) {
  Setting s;
  s.Copier(true);
  CoInitialize();
  auto* object = new CZindleDlgAutoProxy;
  object->InitializeServer();
  for (auto _ : state) object->ProcessUSBDeviceChange(false);
  object->Release();
}
BENCHMARK(BM_ProcessUSBDeviceChangeDirect)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
