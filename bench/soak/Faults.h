// The faults of the soak, each begun and later lifted on a run: the copier switched off and on, its
// link dropped and restored, a program of the chain killed, or stopped and let go on (a freeze:
// past the bridge's command wait), router clients that flood or stall, a CPU hog, a long job with a
// hog on the CPUs the chain is held to, and the copier failing the session's event registrations.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ProcessUtil.h"
#include "Run.h"
#include "Stops.h"
#include "Watch.h"

namespace soak {

enum class Kind { copierOff, linkDown, kill, stop, flood, stall, cpuHog, load, registration };

struct Fault {
  const char* name;
  Kind kind;
  const char* program = nullptr;  // kill, stop: the program's process name
  // It cuts no link of the chain (other router clients, the load, the log viewer, a registration
  // the copier fails): a job beside it must complete, and be said complete.
  bool cutsNothing = false;
  // The PC really loses the copier (the link, the copier, or a program of the chain that holds the
  // way to it): only then may Tolvi say that a job's end is not known.
  bool losesLink = false;
  // How long it lasts from its strike (0: at once, as a kill, a flood, or the load, which lasts
  // until the job's end).
  int minMs = 0, maxMs = 0;
};
const std::vector<Fault>& AllFaults();
// The faults that leave every program of the chain running and its memory as a leak leaves it
// ("--faults alive").
bool LeavesTheChain(const Fault& fault);

// Every thread of the processes held to the CPUs ("2,3"); the masks they had, to give back.
using Affinity = std::vector<std::pair<pid_t, cpu_set_t>>;
Affinity HoldTo(const std::vector<pid_t>& pids, const std::string& cpus);
void Release(const Affinity& before);

// A fault begun and not yet lifted.
struct Active {
  const Fault* fault = nullptr;
  int number = 0;    // the soak's number of it
  std::string what;  // what was done, as printed ("stop-router (1234) 4.2 s")
  bool done = true;  // false: nothing was done (no such program was running)
  int ms =
      0;  // how long it lasts from its begin (0: at once, as a kill; the load: until the job's end)
  pid_t pid = 0;                         // stop: the process stopped
  std::string call;                      // registration: the call the copier fails
  std::unique_ptr<TestProcess> process;  // stall: the slow client; cpu-hog, load: the hog
  Affinity held;                         // load: the masks to give back
};

class Injector {
 public:
  // `pause` waits the given ms, watching the run meanwhile; `beforeCopierOff` runs just before the
  // copier is switched off (its steps held), to read what it holds.
  Injector(std::mt19937_64& random, Watch& watch, std::function<void(int)> pause,
           std::function<void()> beforeCopierOff)
      : random_(random),
        watch_(watch),
        pause_(std::move(pause)),
        beforeCopierOff_(std::move(beforeCopierOff)) {}
  ~Injector();

  int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  // What a fault needs before its moment, so that its strike is one quick act: a flood's clients
  // started and attached to the router, a stall's client ready (nothing for the other kinds).
  void Prepare(const Fault& fault, e2e::Run& run);
  // Whether the fault has something to act on now: a kill's or stop's program runs. The processes
  // found are those its strike signals (while still of the run), so that the strike itself, with
  // the copier's steps held, does not search /proc again.
  bool Ready(const Fault& fault, e2e::Run& run);
  // Finds them, unless found already.
  void Locate(const Fault& fault, e2e::Run& run) {
    if (located_ != &fault) Ready(fault, run);
  }
  // Begins the fault; `trouble` says what the soak could not do (a control command refused).
  std::unique_ptr<Active> Begin(const Fault& fault, e2e::Run& run, std::string* trouble);
  // Lifts it (the copier started again, the link up, the program let go on ...); adds to `trouble`.
  void Lift(Active& active, e2e::Run& run, std::string* trouble);
  // A CPU hog beside the next faults: started here, ended by EndHog.
  std::string StartHog();
  void EndHog();
  // "" once every flood client has accounted for each of its requests once (answered, or failed
  // with an error answer) within the limit; else what it did not.
  std::string FloodAccounted(int limitMs);

 private:
  std::string Signal(const Fault& fault, e2e::Run& run, Active& active, std::string* trouble);
  static std::vector<pid_t> Programs(const Fault& fault, e2e::Run& run);
  void PrepareFlood(e2e::Run& run);
  std::string Flood(Active& active);
  void PrepareStall(e2e::Run& run);
  std::string Stall(Active& active);
  std::string Load(e2e::Run& run, Active& active, std::string* trouble);
  std::unique_ptr<TestProcess> Hog(int workers, int ms);

  std::mt19937_64& random_;
  Watch& watch_;
  std::function<void(int)> pause_;
  std::function<void()> beforeCopierOff_;
  std::vector<std::unique_ptr<TestProcess>> flood_;
  std::unique_ptr<TestProcess> heavy_;  // a flood client with many more requests (routerdrv)
  int heavyRequests_ = 0;
  bool floodReady_ = false;                   // the clients prepared, not yet told to go
  std::unique_ptr<TestProcess> stallClient_;  // prepared, not yet registered
  int stallDelayMs_ = 0;
  Stops stops_;  // nested: two stops of one process at once end with the last one's lift
  const Fault* located_ = nullptr;  // the kill or stop whose processes were found last
  std::vector<pid_t> pids_;
  std::unique_ptr<TestProcess> hog_;  // beside the faults
  int hogMs_ = 0;
};

}  // namespace soak
