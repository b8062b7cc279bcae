// A thread that waits for a descriptor to become readable and calls back, until destroyed.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <thread>

namespace devices {

class PollThread {
 public:
  PollThread(int fd, std::function<void()> onReadable)
      : fd_(fd), stop_(eventfd(0, EFD_CLOEXEC)), onReadable_(std::move(onReadable)), thread_([this] { Run(); }) {}
  ~PollThread() {
    const std::uint64_t one = 1;
    if (write(stop_, &one, sizeof one) < 0) {
      // The thread cannot be told: it ends with the process.
      thread_.detach();
      return;
    }
    thread_.join();
    close(stop_);
  }
  PollThread(const PollThread&) = delete;
  PollThread& operator=(const PollThread&) = delete;

 private:
  void Run() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (fds[0].revents & POLLIN) onReadable_();
    }
  }
  int fd_;
  int stop_;
  std::function<void()> onReadable_;
  std::thread thread_;
};

}  // namespace devices
