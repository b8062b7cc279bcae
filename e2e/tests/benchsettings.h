// What the end-to-end benchmarks share: a setting from the arguments or the environment, and the
// load average printed beside their figures.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace benchsettings {

// "--name value" from the arguments, else the environment's variable, else "".
inline std::string Setting(int argc, char** argv, const std::string& name, const char* variable) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == "--" + name) return argv[i + 1];
  const char* v = std::getenv(variable);
  return v ? v : "";
}

// The load average of the last 1, 5 and 15 minutes.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace benchsettings
