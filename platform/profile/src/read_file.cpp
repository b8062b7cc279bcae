#include "platform/read_file.h"

#include <cerrno>
#include <cstdio>

namespace win {

bool ReadWholeFile(const std::string& fileName, std::string& text) {
  FILE* f = std::fopen(fileName.c_str(), "rb");
  if (!f) return false;
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  const bool ok = !std::ferror(f);
  const int error = errno;
  std::fclose(f);
  errno = error;
  return ok;
}

}  // namespace win
