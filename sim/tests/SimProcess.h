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
#include <string>
#include <thread>
#include <vector>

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
  SimProcess() = default;
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;
  ~SimProcess() { Stop(); }

  // False when it printed no first line (with exitCode: waits for it to end and gives its code).
  bool Start(const std::string& program, const std::vector<std::string>& args, std::string* firstLine,
             int* exitCode = nullptr) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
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
      return false;
    }
    std::string line;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      ssize_t n = ::read(out[0], &c, 1);
      if (n <= 0 || c == '\n') break;
      line += c;
    }
    ::close(out[0]);
    *firstLine = line;
    if (exitCode != nullptr) *exitCode = Wait(20000);
    return !line.empty();
  }
  // The exit code, or -1 when it did not end in time.
  int Wait(int limitMs) {
    if (pid_ < 0) return -1;
    for (int waited = 0; waited < limitMs; waited += 10) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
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
  pid_t pid_ = -1;
};
