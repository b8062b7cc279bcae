/*
 * Ends the process when a thread outlasts its time limit: the reason goes to standard error and
 * the log, the logger gets a last chance to deliver, and the exit runs no destructors.
 */
#include "common/ThreadEnd.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/Logger.h"

namespace common {

void AwaitThreadOrEndProcess(win::HANDLE thread, win::DWORD limitMs, const char* what, int exitCode) {
  if (thread == nullptr || win::WaitForSingleObject(thread, limitMs) == win::WAIT_OBJECT_0) return;
  const std::string why = std::string(what) + " did not end within " + std::to_string(limitMs) +
                          " ms: the program ends at once, freeing nothing it may still use";
  EndProcessNow(why.c_str(), exitCode);
}

void EndProcessNow(const char* why, int exitCode) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why);
  PostLogMessage(LOG_TYPE_ERROR, why, nullptr);
  // Bounded: the logger may have ended already, or be the thread that hangs.
  ShutdownLogging();
  // _exit does not flush stdio buffers, so they are written out here.
  std::fflush(nullptr);
  ::_exit(exitCode);
}

}  // namespace common
