// Programs of a process test: started with their own environment and working folder, standard
// input and output on pipes, always stopped by the destructor.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/test_files.h"
#include "platform/test_time.h"

class TestProcess {
 public:
  TestProcess() = default;
  TestProcess(const TestProcess&) = delete;
  TestProcess& operator=(const TestProcess&) = delete;
  ~TestProcess() { Stop(); }

  // env: the whole environment ("NAME=value"); cwd: the working folder.
  bool Start(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& cwd) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    for (std::string& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  // Reads standard output until it holds the text (or the limit passes).
  bool WaitOutput(const std::string& text, int limitMs = 120000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(win::TestLimit(limitMs));
    while (output_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (!ReadSome(100)) return output_.find(text) != std::string::npos;
    }
    return true;
  }
  void Write(const std::string& line) {
    const std::string l = line + "\n";
    [[maybe_unused]] ssize_t n = write(in_, l.data(), l.size());
  }
  // Waits for the end of the process; its exit code, or -1 when it did not end in time.
  int Wait(int limitMs = 120000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(win::TestLimit(limitMs));
    while (pid_ > 0) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        // What is there already: a process it started (a router) may hold the pipe open.
        while (ReadReady()) {
        }
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      ReadSome(20);
    }
    return exit_;
  }
  void Kill() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    Wait(30000);
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (Wait(10000) < 0) Kill();
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    in_ = out_ = -1;
  }
  const std::string& Output() const { return output_; }
  pid_t Pid() const { return pid_; }

 private:
  bool ReadReady() {
    pollfd p{out_, POLLIN, 0};
    return out_ >= 0 && poll(&p, 1, 0) > 0 && ReadSome(0);
  }
  bool ReadSome(int waitMs) {
    if (out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return true;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int exit_ = -1;
  std::string output_;
};

// What each thread of a live process is doing, as a debugger reads it (the innermost frames of
// each thread): for a failure where a process did not end. Empty where no debugger is installed.
inline std::string StacksOf(pid_t pid, int frames = 14) {
  if (access("/usr/bin/gdb", X_OK) != 0) return "";
  const std::string command = "timeout 120 /usr/bin/gdb -batch -nx -p " + std::to_string(pid) +
                              " -ex 'set print frame-arguments none' -ex 'thread apply all bt " +
                              std::to_string(frames) + "' 2>/dev/null";
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return "";
  std::string stacks, line;
  char buf[1024];
  while (fgets(buf, sizeof buf, out) != nullptr) {
    line += buf;
    if (line.empty() || line.back() != '\n') continue;
    // The threads and their frames; the debugger's own chatter left out.
    if (line.starts_with("Thread ") || line.starts_with("#"))
      stacks += line.size() > 300 ? line.substr(0, 299) + "\n" : line;
    line.clear();
  }
  pclose(out);
  return stacks;
}

// A live process: its id, its parent's and its program's file name.
struct LiveProcess {
  pid_t pid = 0, parent = 0;
  std::string program;
};

// Every live process (zombies left out) whose environment holds the entry ("NAME=value"). A
// process that ends while it is looked at is left out.
inline std::vector<LiveProcess> ProcessesWith(const std::string& entry) {
  namespace fs = std::filesystem;
  std::vector<LiveProcess> found;
  std::error_code ec;
  for (fs::directory_iterator e("/proc", ec), end; !ec && e != end; e.increment(ec)) {
    const pid_t pid = std::atoi(e->path().filename().c_str());
    if (pid <= 0 || !win::EnvironmentHolds(e->path().string(), entry)) continue;
    // "pid (name) state parent ...": a zombie has ended.
    const std::string stat = win::ReadWhole(e->path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size() || stat[close + 2] == 'Z') continue;
    std::error_code linkError;
    const fs::path exe = fs::read_symlink(e->path() / "exe", linkError);
    if (linkError) continue;
    found.push_back({pid, static_cast<pid_t>(std::atoi(stat.c_str() + close + 4)), exe.filename().string()});
  }
  return found;
}
