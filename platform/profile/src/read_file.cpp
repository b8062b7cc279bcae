/*
 * Loads a file's contents into a string by two routes. One appends whatever fopen can read to the
 * caller's text; the other clears the text first, takes only a regular file up to a byte limit,
 * and can hand back a reason for refusal.
 */
#include "platform/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace win {

bool ReadWholeFile(const std::string& fileName, std::string& text) {
  FILE* f = std::fopen(fileName.c_str(), "rb");
  if (!f) return false;
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  const bool ok = !std::ferror(f);
  // fclose may change errno, so the value left by the read is put back for a caller that looks at
  // it after false.
  const int error = errno;
  std::fclose(f);
  errno = error;
  return ok;
}

bool ReadRegularFile(const std::string& fileName, std::size_t limit, std::string& text, std::string* problem) {
  text.clear();
  std::string why;
  // Non-blocking: opening a FIFO must not wait for a writer.
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st{};
  if (fd < 0) {
    why = std::string("cannot open it: ") + std::strerror(errno);
  } else if (::fstat(fd, &st) != 0) {
    why = std::string("cannot read it: ") + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "it is not a regular file";
  } else if (static_cast<unsigned long long>(st.st_size) > limit) {
    why = "it is larger than " + std::to_string(limit) + " bytes";
  } else {
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = std::string("cannot read it: ") + std::strerror(errno);
        break;
      }
      if (n == 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
      // The size from fstat is only a snapshot, so the limit is checked again after each chunk.
      if (text.size() > limit) {  // grew while read
        why = "it is larger than " + std::to_string(limit) + " bytes";
        break;
      }
    }
  }
  if (fd >= 0) ::close(fd);
  if (why.empty()) return true;
  // Drops a partial read, so a failure leaves text empty.
  text.clear();
  if (problem) *problem = why;
  return false;
}

}  // namespace win
