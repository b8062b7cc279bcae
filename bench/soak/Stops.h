// The stops (SIGSTOP) the soak's faults hold on each process, nested: a process that two faults
// stop at once goes on (SIGCONT) only when the last of them is lifted, so each fault's stop lasts
// the whole time it is recorded with.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <utility>

namespace soak {

class Stops {
 public:
  // `signal` sends a signal to a process (kill(2) unless a test gives its own); true when sent.
  explicit Stops(std::function<bool(pid_t, int)> signal = [](pid_t pid, int sig) { return ::kill(pid, sig) == 0; })
      : signal_(std::move(signal)) {}

  // Stops the process (again, when a fault holds it already): false when it could not be signalled.
  bool Stop(pid_t pid) {
    if (!signal_(pid, SIGSTOP)) return false;
    ++held_[pid];
    return true;
  }
  // One fault's stop of it is lifted: it goes on once none holds it.
  void Resume(pid_t pid) {
    const auto it = held_.find(pid);
    if (it == held_.end()) return;
    if (--it->second > 0) return;
    held_.erase(it);
    signal_(pid, SIGCONT);
  }
  // How many faults hold it stopped.
  int Held(pid_t pid) const {
    const auto it = held_.find(pid);
    return it == held_.end() ? 0 : it->second;
  }

 private:
  std::function<bool(pid_t, int)> signal_;
  std::map<pid_t, int> held_;
};

}  // namespace soak
