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
#include "jobwords.h"
#include "Watch.h"
#include "linkreturn.h"

namespace soak {

extern volatile sig_atomic_t g_stop;  // SIGINT or SIGTERM came
using benchsettings::LoadAverage;     // /proc/loadavg's first three

// What a word of Tolvi's claims of the job, or of the copier.
using jobwords::Claim;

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
  // Each reading of its jobs on the copier running now, and on the last switched off that had one
  // (its last reading taken with its steps held, just before `offAt`).
  std::vector<jobwords::Reading> readings, offReadings;
  double offAt = -1;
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

// The moment a fault is aimed at, read from copier-sim's state of the cycle's job: as it was sent
// (on its way to the copier), at its first count, at a count while it prints, at its last count,
// or between jobs (once the copier ended it). The counts are the copier's copies made.
enum class Aim { sent, firstCount, printing, lastCount, between };
inline bool OnJob(Aim aim) {
  return aim == Aim::firstCount || aim == Aim::printing || aim == Aim::lastCount;
}
const char* Name(Aim aim);

// The cycle's faults, chosen before its job (whose length follows from them).
struct Plan {
  const Fault* registration = nullptr;  // struck with the first, lifted with the cycle's last lift
  const Fault* first = nullptr;
  Aim firstAim = Aim::sent;
  const Fault* second = nullptr;
  bool combined = false;  // the second within the first's time, else after its lift
  Aim secondAim = Aim::between;
};

// What copier-sim was doing at a strike: its steps held, the job read, then the fault begun.
struct Struck {
  bool held = false;    // "steps hold" taken: the state below is the copier's at the strike
  bool making = false;  // the copier was making the cycle's job: started, not ended
  std::string state;    // as printed ("job 3 marking, 5 of 200 made")
};

struct Injected {
  int number = 0;
  int cycle = 0;
  double at = 0;
  std::string kind;  // the fault's name
  std::string what;
  Aim aim = Aim::sent;
  bool second = false;    // it came after another of its cycle
  bool combined = false;  // it came while another of its cycle was in effect
  std::string with;       // combined: the fault it came with
  bool met = false;       // the copier was making the cycle's job when it struck (copier-sim's own)
  std::string copier;     // what the copier was doing then
  bool losesLink = false, cutsNothing = false;
  // It cut the chain's news (it did something and is not one that cuts nothing); `blocks`: nothing
  // of the copier's passes while it lasts (the copier off, the link down, a program stopped).
  bool cuts = false, blocks = false;
  double lifted = -1;     // on the soak's clock; -1 while it lasts
  double recovered = -1;  // seconds from the lift to the job's end and "ready"; -1 when not
};

// A word of the job's, as heard (`at` on the soak's clock).
using Said = jobwords::Heard;

class Soak {
 public:
  explicit Soak(Settings s)
      : s_(std::move(s)),
        random_(s_.seed),
        watch_(s_.out + "/sanitizer"),
        injector_(
            random_, watch_, [this](int ms) { Pause(ms); }, [this] { CopierGoesOff(); }) {
    // Each process of an AddressSanitizer tree fills its quarantine anew: its growth over a short
    // life is no leak.
#if !defined(__SANITIZE_ADDRESS__)
    watch_.JudgeAcrossRestarts(true);
#endif
  }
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
  // The cycle's faults and their aims: about half of each kind's strikes aimed at a moment of
  // the job the copier makes, more while its share of strikes that met one is behind.
  Plan PlanFaults();
  Aim ChooseAim(const Fault& fault, bool second);
  // The copies of the cycle's job: long enough for the planned faults to meet it.
  int Copies(const Plan& plan);
  // Strikes the cycle's faults on the job, one and perhaps a second (after it, or with it), each
  // at its aim's moment. False when Tolvi was killed.
  bool Faults(const Plan& plan, std::unique_ptr<Active>* registration, Clock::time_point* lifted,
              std::string* trouble);
  // Waits for the aim's moment of the copier's job, read from copier-sim every 20 ms: the counts
  // from the copier's first one, or (`fromNow`) from the one after its count now, once the fault
  // has its program to act on; `betweenMs`: up to how long after the job's end. False when the
  // moment cannot come (the copier ended the job, never makes it, is off) or `limit` passed first.
  bool WaitMoment(const Fault& fault, Aim aim, bool fromNow, Clock::time_point limit,
                  int betweenMs);
  // copier-sim's steps held and its job read: the state the strike of the fault that follows
  // meets.
  Struck Hold(const Fault& fault);
  // The steps going on after the strike (not for a copier switched off by it).
  void Go(const Struck& struck, const Fault& last, std::string* trouble);
  // Begins a fault at the held moment, noted and printed.
  std::unique_ptr<Active> Begin(const Fault& fault, Aim aim, bool second, const Fault* with,
                                const Struck& struck, std::string* trouble);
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
  // copier-sim's newest job now, when it is the cycle's (made since the job was sent), noted in
  // the record; false when the copier has none of it (not yet made, or it is off).
  bool CopierJob(linkreturn::SimJob* job);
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
  bool Ready() const;
  std::string Missing() const;  // the programs of the chain not running
  bool ChainRunning();          // Missing() is empty, read at most every 500 ms
  std::string StillRunning() const;
  std::string LastWords() const;
  // Whether a fault of the cycle that loses the copier came while the job was on its way or
  // running there, before the word said at `at`.
  bool LostWhileRunning(double at) const;
  // The figures of the faults: each, the share of each kind's that met a job the copier was
  // making, the combinations, the time back; what fell short of the share.
  std::vector<std::string> FaultFigures();

  Settings s_;
  std::mt19937_64 random_;
  Watch watch_;
  Injector injector_;
  std::unique_ptr<e2e::Run> run_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point checked_{}, polled_{};
  size_t listened_ = 0;    // the utterances printed from
  jobwords::VoiceClock voice_;  // the voice's clock on the soak's
  bool running_ = false;
  int runs_ = 0, jobs_ = 0, broken_ = 0, cycles_ = 0;
  std::unique_ptr<Job> job_;  // the cycle's job, while it is followed
  size_t cycleFaults_ = 0;    // the first of injected_ of the cycle
  std::vector<Injected> injected_;
  std::vector<std::string> brokenList_;
  std::vector<std::string> untrue_;  // faults the soak records otherwise than they happened
};

}  // namespace soak
