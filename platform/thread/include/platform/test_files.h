// Reading what a test's processes leave: a file one of them may still be writing, or one of
// /proc/<pid>/ of a process that may end at any moment (its reads then fail with ESRCH, which a
// stream would throw from inside an iterator). Never throws.
#pragma once

#include <fcntl.h>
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

}  // namespace win
