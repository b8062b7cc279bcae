// Message throughput and round trips of platform_thread between two threads, and the cost of a
// chain of hand-offs between threads that idle in between.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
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

// A chain of hand-offs as a router's threads make them: each of three threads, idle in
// GetMessage since the last request, posts the request on to the next and then goes on working
// for a while (a reply, bookkeeping); the last answers the requester. One iteration is one
// request after an idle pause; reported: the median time per hop. The threads run where the
// system puts them, all on one CPU, or each on a CPU of its own (a wake-up that must first wake
// an idle CPU costs far more than one on a busy CPU, on a virtual machine most of all).
enum Placement { kAnyCpu, kOneCpu, kOwnCpus };

// Keeps the calling thread to one CPU of the process: the index-th (wrapping).
void PinToCpu(int index) {
  cpu_set_t all;
  if (sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) == 0) return;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpus[static_cast<std::size_t>(index) % cpus.size()], &one);
  sched_setaffinity(0, sizeof one, &one);
}

void BM_IdleChainHops(benchmark::State& state) {
  constexpr int kStages = 3;
  const auto goesOn = std::chrono::microseconds(state.range(0));
  const auto placement = static_cast<Placement>(state.range(1));
  using Clock = std::chrono::steady_clock;
  auto place = [placement](int index) {
    if (placement == kOneCpu) PinToCpu(0);
    if (placement == kOwnCpus) PinToCpu(index);
  };
  HANDLE answered = CreateEvent(false, false);
  std::vector<std::unique_ptr<Loop>> stages(kStages);
  std::vector<DWORD> ids(kStages, 0);
  for (int i = kStages - 1; i >= 0; --i) {
    stages[i] = std::make_unique<Loop>([&, i] {
      place(i + 1);
      SetThreadMessageHandler([&, i](const MSG& m) -> LRESULT {
        if (m.message != kWork) return 0;
        if (i + 1 == kStages) {
          SetEvent(answered);
        } else {
          PostThreadMessage(ids[i + 1], kWork, 0, 0);
        }
        const auto until = Clock::now() + goesOn;
        while (Clock::now() < until) {
        }
        return 0;
      });
    });
    ids[i] = stages[i]->id();
  }
  cpu_set_t mine;
  const bool restore = sched_getaffinity(0, sizeof mine, &mine) == 0;
  place(0);
  std::vector<double> micros;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(800));
    state.ResumeTiming();
    const auto start = Clock::now();
    PostThreadMessage(ids[0], kWork, 0, 0);
    if (WaitForSingleObject(answered, kHangMs) != WAIT_OBJECT_0) state.SkipWithError("no answer");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / (kStages + 1));
  }
  if (restore) sched_setaffinity(0, sizeof mine, &mine);
  stages.clear();
  CloseHandle(answered);
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    state.counters["hop_median_us"] = micros[micros.size() / 2];
    state.counters["hop_p90_us"] = micros[micros.size() * 9 / 10];
  }
}
BENCHMARK(BM_IdleChainHops)
    ->ArgNames({"goes_on_us", "placement"})
    ->ArgsProduct({{0, 20}, {kAnyCpu, kOneCpu, kOwnCpus}})
    ->Iterations(2000)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
