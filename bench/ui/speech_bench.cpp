// SayText on an idle queue to the first sample in the sink, beside espeak-ng's own time from
// espeak_Synth to its first callback for the same SSML, in the same run.
#include <espeak-ng/speak_lib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "BenchWindow.h"
#include "platform/speech.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 200;
const char* kText = "Tray <EMPH>two</EMPH> holds A4 paper, portrait.";

struct FirstSample : speech::AudioSink {
  std::mutex* m;
  std::condition_variable* cv;
  Clock::time_point* first;
  bool* seen;
  bool Open(int) override { return true; }
  bool Write(const int16_t*, size_t) override {
    std::lock_guard<std::mutex> l(*m);
    if (!*seen) {
      *seen = true;
      *first = Clock::now();
      cv->notify_all();
    }
    return true;
  }
  void Close(bool) override {}
};

Clock::time_point g_directFirst;
std::atomic<bool> g_directSeen{false};
int DirectCallback(short*, int n, espeak_EVENT*) {
  if (n > 0 && !g_directSeen.exchange(true)) g_directFirst = Clock::now();
  return 1;  // enough: stop
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication qapp(argc, argv);
  uibench::Model model;
  std::mutex m;
  std::condition_variable cv;
  Clock::time_point first;
  bool seen = false;
  std::vector<double> queued;
  {
    auto voice = speech::MakeEspeakVoice([&] {
      auto s = std::make_unique<FirstSample>();
      s->m = &m;
      s->cv = &cv;
      s->first = &first;
      s->seen = &seen;
      return s;
    });
    model.speech->SetVoice(voice.get());
    for (int i = 0; i < kRuns; ++i) {
      {
        std::lock_guard<std::mutex> l(m);
        seen = false;
      }
      auto t0 = Clock::now();
      model.speech->SayText(kText, 4, 40, 3, false, 0);
      std::unique_lock<std::mutex> l(m);
      cv.wait(l, [&] { return seen; });
      queued.push_back(uibench::Ms(first - t0));
      l.unlock();
      voice->Purge();
      while (!voice->IsDone()) std::this_thread::yield();
    }
    model.speech->SetVoice(nullptr);
  }
  // espeak-ng alone, on a thread of its own, the same SSML.
  std::string ssml;
  speech::SapiToSsml(kText, ssml);
  std::vector<double> direct;
  std::thread t([&] {
    espeak_SetSynthCallback(&DirectCallback);
    for (int i = 0; i < kRuns; ++i) {
      g_directSeen = false;
      auto t0 = Clock::now();
      espeak_Synth(ssml.c_str(), ssml.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8 | espeakSSML, nullptr,
                   nullptr);
      direct.push_back(uibench::Ms(g_directFirst - t0));
    }
  });
  t.join();
  double qm = uibench::Percentile(queued, 0.5), q99 = uibench::Percentile(queued, 0.99);
  double dm = uibench::Percentile(direct, 0.5), d99 = uibench::Percentile(direct, 0.99);
  std::printf("SayText to first sample: median %.3f ms, p99 %.3f ms (%d runs)\n", qm, q99, kRuns);
  std::printf("espeak_Synth to first callback: median %.3f ms, p99 %.3f ms\n", dm, d99);
  std::printf("added by the queue and the voice: median %.3f ms (goal <= 1), p99 %.3f ms (goal <= 5)\n",
              qm - dm, q99 - d99);
  return 0;
}
