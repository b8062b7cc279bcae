/*
 * Resolves /proc/self/exe and drops the last path component; a failed lookup gives ".", a program
 * in the root "/".
 */
#include "platform/module_path.h"

#include <unistd.h>

#include <climits>

namespace win {

std::string ModuleDirectory() {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<size_t>(n));
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
}

}  // namespace win
