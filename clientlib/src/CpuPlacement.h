// Where the router's threads run. Every document passes from one of them to the next (reader,
// client apartment, router thread, machine apartment and back): kept on one CPU, each hand-off
// wakes a thread on a CPU that is awake, several times sooner than one on an idle CPU.
#pragma once

// Puts every thread of the process on the CPU the caller runs on; threads made later inherit it
// from their maker. The CPUs allowed before are kept for the processes the router starts.
void KeepThreadsOnOneCpu();

// While it lives, the calling thread may run on the CPUs the program was started with, so a
// process started meanwhile (machine services) is placed by the system, not on the router's CPU.
class ProcessesStartedHereRunAnywhere {
 public:
  ProcessesStartedHereRunAnywhere();
  ~ProcessesStartedHereRunAnywhere();
  ProcessesStartedHereRunAnywhere(const ProcessesStartedHereRunAnywhere&) = delete;
  ProcessesStartedHereRunAnywhere& operator=(const ProcessesStartedHereRunAnywhere&) = delete;

 private:
  bool widened_ = false;
};
