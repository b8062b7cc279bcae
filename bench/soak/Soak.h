// The soak's run of cycles (soak_bench.cpp): a job typed at Tolvi's keyboard, the faults that meet
// it (SoakFaults.cpp), and the checks of what the user heard against what the copier did.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Faults.h"
#include "Run.h"
#include "benchsettings.h"
#include "Watch.h"
#include "linkreturn.h"

namespace soak {

extern volatile sig_atomic_t g_stop;  // SIGINT or SIGTERM came
using benchsettings::LoadAverage;     // /proc/loadavg's first three

// What a word of Tolvi's claims of the job, or of the copier.
enum class Claim {
  none,
  sent,
  completed,
  completedWithErrors,
  notCompleted,
  copierError,
  unknown,
  lost,
  ready
};

struct Settings {
  int minutes = 5;
  unsigned long long seed = 0;
  chain::Link link = chain::Link::serial;
  int tickMs = 200;
  int boundS = 120;
  int rssSlackMb = 64;
  int growthMb = 4;
  std::vector<Fault> faults;
  std::string out;
};

// What copier-sim holds of the cycle's job: the jobs it made after the job was sent, on the copier
// running now and on those switched off (as they stood).
struct CopierRecord {
  int before = 0;  // the newest job of the copier running now before the job (0: none)
  std::map<int, linkreturn::SimJob> seen;  // by id, on the copier running now
  std::vector<linkreturn::SimJob> off;     // on copiers switched off since
  double createdAt = -1, endedAt = -1;     // on the soak's clock, when first seen
  std::vector<linkreturn::SimJob> All() const {
    std::vector<linkreturn::SimJob> all = off;
    for (const auto& [id, job] : seen) all.push_back(job);
    return all;
  }
};

// A job typed at the keyboard.
struct Job {
  int number = 0;
  size_t sent = 0;  // the utterance that said it was sent
  int copies = 0;
  int tray = 0;  // 0: automatic
  double at = 0;
  CopierRecord copier;
};

struct Injected {
  int number = 0;
  int cycle = 0;
  double at = 0;
  std::string what;
  bool second = false;    // it came after another of its cycle
  bool combined = false;  // it came while another of its cycle was in effect
  bool hit = false;       // the job was running (or on its way to the copier) when it came
  bool losesLink = false, cutsNothing = false;
  double recovered = -1;  // seconds from the lift to the job's end and "ready"; -1 when not
};

// A word of the job's, as heard.
struct Said {
  size_t index;
  Claim claim;
  std::string text;
  bool purged;
  double at;  // on the soak's clock
};

class Soak {
 public:
  explicit Soak(Settings s)
      : s_(std::move(s)),
        random_(s_.seed),
        watch_(s_.out + "/sanitizer"),
        injector_(
            random_, watch_, [this](int ms) { Pause(ms); }, [this] { CopierGoesOff(); }) {}
  int Main();

 private:
  double Now() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
  void Say(const char* format, ...) __attribute__((format(printf, 2, 3)));
  std::string At(double t) const;
  void Pause(int ms);
  // Watches the run: its memory, the copier's jobs, and prints each job and connection word as
  // Tolvi says it.
  void Sample();
  bool WaitFor(const std::function<bool()>& done, int limitMs);

  bool StartRun();
  // Closes Tolvi (or, when it is gone, waits for the chain to end by itself); what was left
  // running.
  std::string EndRun(bool close);
  void Cycle();
  // Injects the cycle's faults on the job, one and perhaps a second (after it, or with it).
  // False when Tolvi was killed.
  bool Faults(const Fault* first, Clock::time_point* lifted, std::string* trouble);
  // Waits for the fault's moment: at once (the job's start), while the job runs, or after its end.
  void Moment(int kind);
  // Begins a fault, noted and printed.
  std::unique_ptr<Active> Begin(const Fault& fault, bool second, bool combined,
                                std::string* trouble);
  void Lift(Active& active, std::string* trouble);
  // After the faults are lifted: the job's end true, the chain ready, memory bounded.
  void Verify(bool tolviGone, const Marks& marks, Clock::time_point lifted);
  // What Tolvi said of the job against the copier's record: "" when true, else why not.
  std::string Judge();
  // The sanitizer reports of the cycle, once those being written are complete.
  void Reports(const Marks& marks);
  void Broken(const std::string& what, const Marks& marks);

  // Reads the copier's jobs made since the job was sent (at most every 500 ms unless `now`).
  void PollCopier(bool now = false);
  // Before the copier is switched off: what it holds of the job, as it stands.
  void CopierGoesOff();
  // The copier's job has ended (or will never: it was switched off with it, or never made and the
  // job's end was said).
  bool JobOver() const;
  bool JobRunning() const { return !JobOver(); }
  // The copier running now holds the job past its making (a job left in preprocessing by a
  // session that ended never runs).
  bool Held() const;
  // The copies still to make by the copier's record (the whole job when it has none).
  int CopiesLeft() const;

  // The words about the job after it was sent.
  std::vector<Said> JobWords() const;
  // The last word that ends the job and was heard to its end (index -1 when none).
  const Said* EndWord(const std::vector<Said>& words) const;
  bool Ready() const;
  std::string Missing() const;  // the programs of the chain not running
  bool ChainRunning();          // Missing() is empty, read at most every 500 ms
  std::string StillRunning() const;
  std::string LastWords() const;
  // Whether a fault of the cycle that loses the copier came while the job was on its way or
  // running there, before the word said at `at`.
  bool LostWhileRunning(double at) const;

  Settings s_;
  std::mt19937_64 random_;
  Watch watch_;
  Injector injector_;
  std::unique_ptr<e2e::Run> run_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point checked_{}, polled_{};
  size_t listened_ = 0;    // the utterances printed from
  double voiceStart_ = 0;  // the voice's clock's start on the soak's
  bool running_ = false;
  int runs_ = 0, jobs_ = 0, broken_ = 0, cycles_ = 0;
  std::unique_ptr<Job> job_;  // the cycle's job, while it is followed
  size_t cycleFaults_ = 0;    // the first of injected_ of the cycle
  std::vector<Injected> injected_;
  std::vector<std::string> brokenList_;
};

}  // namespace soak
