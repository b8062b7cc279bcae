// Runs machsvcs-harness as a process and keeps what it printed.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct HarnessRun {
  int code = -1;
  std::string out, err;
};

// Runs the harness with the arguments (a time-out only stops a hung run).
inline HarnessRun Harness(const std::vector<std::string>& args) {
  char pattern[] = "/tmp/harness-test-XXXXXX";
  std::string dir = mkdtemp(pattern);
  std::string command = "timeout 300 " + std::string(MACHSVCS_HARNESS);
  for (const std::string& a : args) command += " '" + a + "'";
  command += " > " + dir + "/out 2> " + dir + "/err";
  HarnessRun r;
  int status = std::system(command.c_str());
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::stringstream out, err;
  out << std::ifstream(dir + "/out").rdbuf();
  err << std::ifstream(dir + "/err").rdbuf();
  r.out = out.str();
  r.err = err.str();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  // TarnelMachSvcs writes to the harness's error output: no sanitizer report in either.
  EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
  return r;
}

inline size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace
