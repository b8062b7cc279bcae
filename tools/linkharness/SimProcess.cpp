/*
 * Starts a child program with its standard output on a pipe, watches that output for a
 * pseudo-terminal path and keeps the path for the caller. The constructor does the whole start-up
 * and reports no failure itself: an empty path is the only sign. The destructor ends the child and
 * reaps it.
 */
#include "SimProcess.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>

namespace linkharness {

SimProcess::SimProcess(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{program, "--serial"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails; _exit ends the forked copy without running the parent's exit
    // handlers or flushing its buffers twice.
    _exit(127);
  }
  // With the parent's write end closed, read returns 0 once the child's output ends, which stops
  // the wait early.
  close(out[1]);
  out_ = out[0];
  if (pid_ < 0) return;
  // Its first lines name the pseudo-terminal.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string text;
  std::smatch m;
  static const std::regex pts("/dev/pts/[0-9]+");
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (std::regex_search(text, m, pts)) {
      pty_ = m.str();
      break;
    }
  }
}

SimProcess::~SimProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(50000);
    // The child gets about 5 s (100 waits of 50 ms) to end. If the loop already reaped it, this
    // waitpid returns -1 rather than 0, so no SIGKILL goes to a stale pid.
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (out_ >= 0) close(out_);
}

}  // namespace linkharness
