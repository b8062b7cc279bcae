#include "CpuPlacement.h"

#include <dirent.h>
#include <sched.h>

#include <cstdlib>

namespace {
cpu_set_t g_started;       // the CPUs allowed when the program started
cpu_set_t g_one;           // the one its threads keep to
bool g_placed = false;     // set once, by the main thread before the others serve anything

void PlaceEveryThread() {
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(tasks)) {
      const int tid = std::atoi(e->d_name);
      if (tid > 0) ::sched_setaffinity(tid, sizeof g_one, &g_one);
    }
    ::closedir(tasks);
  }
}
}  // namespace

void KeepThreadsOnOneCpu() {
  const int cpu = ::sched_getcpu();
  if (cpu < 0 || ::sched_getaffinity(0, sizeof g_started, &g_started) != 0) return;
  CPU_ZERO(&g_one);
  CPU_SET(cpu, &g_one);
  if (::sched_setaffinity(0, sizeof g_one, &g_one) != 0) return;
  g_placed = true;
  PlaceEveryThread();
}

ProcessesStartedHereRunAnywhere::ProcessesStartedHereRunAnywhere() {
  widened_ = g_placed && ::sched_setaffinity(0, sizeof g_started, &g_started) == 0;
}

ProcessesStartedHereRunAnywhere::~ProcessesStartedHereRunAnywhere() {
  // This thread and any it made meanwhile (a connection's reader) come back to the one CPU.
  if (widened_) PlaceEveryThread();
}
