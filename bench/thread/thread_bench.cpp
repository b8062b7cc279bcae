// Message throughput and round trips of platform_thread between two threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "platform/thread.h"

namespace {

using namespace win;

constexpr DWORD kHangMs = 10000;
constexpr UINT kWork = WM_USER + 1;
constexpr UINT kBatchEnd = WM_USER + 2;

// A thread running a GetMessage loop; setup runs on it before the constructor returns.
class Loop {
 public:
  explicit Loop(std::function<void()> setup) {
    HANDLE ready = CreateEvent(false, false);
    thread_ = CreateThread(
        [ready, setup = std::move(setup)]() -> DWORD {
          MSG msg;
          PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
          setup();
          SetEvent(ready);
          while (GetMessage(&msg, nullptr, 0, 0) > 0) DispatchMessage(&msg);
          return 0;
        },
        0, &id_);
    WaitForSingleObject(ready, kHangMs);
    CloseHandle(ready);
  }
  ~Loop() {
    PostThreadMessage(id_, WM_QUIT, 0, 0);
    WaitForSingleObject(thread_, kHangMs);
    CloseHandle(thread_);
  }
  DWORD id() const { return id_; }

 private:
  HANDLE thread_ = nullptr;
  DWORD id_ = 0;
};

// Posted thread messages per second from one thread to another (the consumer dispatches each
// to its thread handler).
void BM_PostThreadMessage(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  HANDLE batchDone = CreateEvent(false, false);
  std::int64_t received = 0;
  Loop consumer([&] {
    SetThreadMessageHandler([&](const MSG& m) -> LRESULT {
      if (m.message == kWork) {
        ++received;
      } else if (m.message == kBatchEnd) {
        SetEvent(batchDone);
      }
      return 0;
    });
  });
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      if (!PostThreadMessage(consumer.id(), kWork, static_cast<WPARAM>(i), 0)) state.SkipWithError("post failed");
    }
    PostThreadMessage(consumer.id(), kBatchEnd, 0, 0);
    WaitForSingleObject(batchDone, kHangMs);
  }
  state.SetItemsProcessed(state.iterations() * batch);
  if (received != state.iterations() * batch) state.SkipWithError("messages lost");
  CloseHandle(batchDone);
}
BENCHMARK(BM_PostThreadMessage)->Arg(10000)->UseRealTime();

// SendMessage from one thread to a window of another; reports the median and 99th percentile.
void BM_SendMessageRoundTrip(benchmark::State& state) {
  HWND target = nullptr;
  Loop owner([&] {
    target = CreateWindow("bench", nullptr, [](HWND, UINT msg, WPARAM wParam, LPARAM) -> LRESULT {
      return msg == kWork ? static_cast<LRESULT>(wParam) + 1 : 0;
    });
  });
  std::vector<double> micros;
  micros.reserve(1 << 20);
  WPARAM n = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const LRESULT r = SendMessage(target, kWork, n, 0);
    const auto end = std::chrono::steady_clock::now();
    if (r != static_cast<LRESULT>(n) + 1) state.SkipWithError("wrong answer");
    ++n;
    if (micros.size() < micros.capacity()) micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
}
BENCHMARK(BM_SendMessageRoundTrip)->UseRealTime();

// An auto-reset event ping-pong between two threads (one round trip per iteration).
void BM_EventPingPong(benchmark::State& state) {
  HANDLE ping = CreateEvent(false, false);
  HANDLE pong = CreateEvent(false, false);
  std::atomic<bool> stop{false};
  HANDLE t = CreateThread([&]() -> DWORD {
    while (WaitForSingleObject(ping, kHangMs) == WAIT_OBJECT_0 && !stop) SetEvent(pong);
    return 0;
  });
  for (auto _ : state) {
    SetEvent(ping);
    WaitForSingleObject(pong, kHangMs);
  }
  stop = true;
  SetEvent(ping);
  WaitForSingleObject(t, kHangMs);
  for (HANDLE h : {t, ping, pong}) CloseHandle(h);
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
