// A child process of a test (fork) that stands for another program: it does its work, tells the
// test one line, and keeps what it made (connections, descriptors) until the test lets it go.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace test {

class HeldChild {
 public:
  // work runs in the child; what it returns (without a newline) is its line. What it holds must
  // outlive its return (the child ends with _exit, nothing destroyed).
  explicit HeldChild(const std::function<std::string()>& work) {
    int out[2], in[2];
    if (::pipe(out) != 0) return;
    if (::pipe(in) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::signal(SIGPIPE, SIG_IGN);
      ::close(out[0]);
      ::close(in[1]);
      const std::string said = work() + "\n";
      (void)!::write(out[1], said.data(), said.size());
      char c;
      (void)!::read(in[0], &c, 1);
      ::_exit(0);
    }
    ::close(out[1]);
    ::close(in[0]);
    told_ = out[0];
    go_ = in[1];
  }
  ~HeldChild() { Go(); }
  HeldChild(const HeldChild&) = delete;
  HeldChild& operator=(const HeldChild&) = delete;

  // Its line, once it has done its work; empty when it said nothing.
  std::string Said() {
    std::string text;
    char c;
    while (told_ >= 0 && ::read(told_, &c, 1) == 1 && c != '\n') text += c;
    return text;
  }
  // Lets it go, and waits for its end.
  void Go() {
    if (pid_ <= 0) return;
    (void)!::write(go_, "g", 1);
    ::close(go_);
    ::close(told_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int told_ = -1, go_ = -1;
};

}  // namespace test
