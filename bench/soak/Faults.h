// The faults of the soak, each injected and lifted on a run: the copier switched off and on, its
// link dropped and restored, a program of the chain killed or stopped and let go on, router clients
// that flood or stall, a CPU hog, and a long job with a hog on the CPUs the chain is held to.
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
#include "Watch.h"

namespace soak {

enum class Kind { copierOff, linkDown, kill, stop, flood, stall, cpuHog, load };

struct Fault {
  const char* name;
  Kind kind;
  const char* program = nullptr;  // kill, stop: the program's process name
  // It cuts no link of the chain (other router clients, the load, the log viewer): a job beside it
  // must complete.
  bool cutsNothing = false;
};
const std::vector<Fault>& AllFaults();

// Every thread of the processes held to the CPUs ("2,3"); the masks they had, to give back.
using Affinity = std::vector<std::pair<pid_t, cpu_set_t>>;
Affinity HoldTo(const std::vector<pid_t>& pids, const std::string& cpus);
void Release(const Affinity& before);

class Injector {
 public:
  // `pause` waits the given ms, watching the run meanwhile.
  Injector(std::mt19937_64& random, Watch& watch, std::function<void(int)> pause)
      : random_(random), watch_(watch), pause_(std::move(pause)) {}
  ~Injector();

  int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  // Injects the fault and lifts it; what was done ("stop-router 4.2 s"). `trouble` says what the
  // soak could not do (copier-sim would not start again, a control command refused). `jobOver`
  // tells the load when the copier's job has ended.
  std::string Inject(const Fault& fault, e2e::Run& run, const std::function<bool()>& jobOver, std::string* trouble);
  // A CPU hog beside the next fault: started here, ended by EndHog.
  std::string StartHog();
  void EndHog();
  // "" once every flood client has accounted for each of its requests once (answered, or failed
  // with an error answer) within the limit; else what it did not.
  std::string FloodAccounted(int limitMs);

 private:
  std::string Signal(const Fault& fault, e2e::Run& run, std::string* trouble);
  std::string Flood(e2e::Run& run);
  std::string Stall(e2e::Run& run);
  std::string Load(e2e::Run& run, const std::function<bool()>& jobOver, std::string* trouble);

  std::mt19937_64& random_;
  Watch& watch_;
  std::function<void(int)> pause_;
  std::vector<std::unique_ptr<TestProcess>> flood_;
  std::unique_ptr<TestProcess> heavy_;  // a flood client with many more requests (routerdrv)
  std::unique_ptr<TestProcess> hog_;
  int hogMs_ = 0;
};

}  // namespace soak
