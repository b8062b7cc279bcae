// Where a process's threads run.
#include <dirent.h>
#include <sched.h>

#include <cstdlib>
#include <cstring>

#include "platform/thread.h"

namespace win {

// Pins the caller to the CPU it runs on, so that threads it starts later inherit the mask, then
// each thread listed in /proc/self/task, unless COPIER_CPU_SPREAD is 1; false means nothing was
// pinned.
bool KeepThreadsOnOneCpu() {
  if (const char* spread = std::getenv("COPIER_CPU_SPREAD"); spread != nullptr && std::strcmp(spread, "1") == 0) {
    return false;
  }
  const int cpu = ::sched_getcpu();
  if (cpu < 0) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (::sched_setaffinity(0, sizeof one, &one) != 0) return false;
  // The threads made before this call.
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(tasks)) {
      const int tid = std::atoi(e->d_name);
      // The entries . and .. convert to 0, which would mean the caller.
      if (tid > 0) ::sched_setaffinity(tid, sizeof one, &one);
    }
    ::closedir(tasks);
  }
  return true;
}

}  // namespace win
