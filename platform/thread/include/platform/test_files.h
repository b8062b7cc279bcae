// Reading what a test's processes leave: a file one of them may still be writing, or one of
// /proc/<pid>/ of a process that may end at any moment (its reads then fail with ESRCH, which a
// stream would throw from inside an iterator). Never throws.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace win {

// The file's bytes, as far as they could be read: "" when it cannot be opened. `whole` (when
// given) tells whether the read reached the end of the file.
inline std::string ReadWhole(const std::string& path, bool* whole = nullptr) {
  std::string text;
  if (whole != nullptr) *whole = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0 && whole != nullptr) *whole = true;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Whether the process at /proc/<pid> (procDir) has entry ("NAME=value") whole in its
// environment, read to its end.
inline bool EnvironmentHolds(const std::string& procDir, const std::string& entry) {
  bool whole = false;
  const std::string environment = '\0' + ReadWhole(procDir + "/environ", &whole);
  return whole && environment.find('\0' + entry + '\0') != std::string::npos;
}

// Signals pid only while its environment holds entry (such as the test's own runtime folder):
// a pid noted earlier may have ended, and its number gone to another program since, perhaps
// another test's. False when it was not signalled.
inline bool SignalIfStillOurs(pid_t pid, int sig, const std::string& entry) {
  return pid > 0 && EnvironmentHolds("/proc/" + std::to_string(pid), entry) &&
         ::kill(pid, sig) == 0;
}

}  // namespace win
