// copier-sim as a process of a test or a benchmark: started with its arguments, its first line of
// output read (the link it serves), always stopped by the destructor.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/test_files.h"
#include "platform/test_time.h"

extern char** environ;

// True when this process may open raw IPv4/UDP sockets, as the RNDIS link needs on both sides.
inline bool RawSocketsPermitted() {
  int s = ::socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
  if (s < 0) return false;
  ::close(s);
  return true;
}

class SimProcess {
 public:
  // How long a start may take to print its first line: a guard against a hang only, long enough
  // for a machine loaded far beyond its cores.
  static constexpr int kStartLimitMs = 180000;

  SimProcess() = default;
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;
  ~SimProcess() {
    Stop();
    PassOnErrors();
    if (!errorFile_.empty()) ::unlink(errorFile_.c_str());
  }

  // False when it printed no first line (with exitCode: waits for it to end and gives its code);
  // Why() then says what became of it. Its error output goes to a file of its own (Errors()).
  bool Start(const std::string& program, const std::vector<std::string>& args, std::string* firstLine,
             int* exitCode = nullptr) {
    why_.clear();
    PassOnErrors();
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      why_ = "no pipe for " + program;
      return false;
    }
    if (errorFile_.empty()) {
      char name[] = "/tmp/sim-process-XXXXXX";
      const int fd = ::mkstemp(name);
      if (fd >= 0) {
        ::close(fd);
        errorFile_ = name;
      }
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (!errorFile_.empty()) posix_spawn_file_actions_addopen(&actions, 2, errorFile_.c_str(), O_WRONLY | O_APPEND, 0);
    program_ = program;
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      pid_ = -1;
      why_ = "cannot start " + program;
      return false;
    }
    std::string line;
    bool ended = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(win::TestLimit(kStartLimitMs));
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      ssize_t n = ::read(out[0], &c, 1);
      ended = n <= 0;
      if (n <= 0 || c == '\n') break;
      line += c;
    }
    ::close(out[0]);
    *firstLine = line;
    if (exitCode != nullptr) *exitCode = Wait(20000);
    if (line.empty()) {
      int code = exitCode != nullptr ? *exitCode : -1;
      if (code < 0 && ended) code = Wait(20000);
      why_ = program + (code >= 0 ? " ended with exit status " + std::to_string(code) + " before its first line"
                                  : " printed no line within " + std::to_string(kStartLimitMs / 1000) + " s") +
             "; its error output:\n" + Errors();
    }
    return !line.empty();
  }
  // What became of a start that failed.
  const std::string& Why() const { return why_; }
  // What the program wrote to its error output so far.
  std::string Errors() const { return errorFile_.empty() ? std::string() : win::ReadWhole(errorFile_); }
  // The exit code, or -1 when it did not end in time.
  int Wait(int limitMs) {
    if (pid_ < 0) return -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  int Stop() {
    if (pid_ < 0) return 0;
    kill(pid_, SIGTERM);
    int code = Wait(10000);
    if (code < 0 && pid_ > 0) {
      kill(pid_, SIGKILL);
      code = Wait(10000);
    }
    return code;
  }

 private:
  // What an earlier run wrote to its error output goes on to the test's (a sanitizer's report).
  void PassOnErrors() {
    const std::string errors = Errors();
    if (errors.empty()) return;
    std::fprintf(stderr, "---- error output of %s ----\n%s", program_.c_str(), errors.c_str());
    if (errors.back() != '\n') std::fputc('\n', stderr);
    if (::truncate(errorFile_.c_str(), 0) != 0) std::fprintf(stderr, "(not emptied)\n");
  }

  pid_t pid_ = -1;
  std::string program_, why_, errorFile_;
};
