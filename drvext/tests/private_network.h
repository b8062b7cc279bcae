// The RNDIS tests' own network: before main, the test program moves into a network namespace of
// its own with its own loopback, so that two runs on one machine (or a simulator left running)
// never share the loopback addresses 127.0.0.10-12. Every thread and process it starts later
// inherits it. Include this in the test program's own source only.
#pragma once

#include <dirent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace rndistest {

inline int CountThreads() {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// Empty when the private loopback is ready, else why the RNDIS tests cannot run here.
inline std::string EnterPrivateNetwork() {
  // A namespace belongs to a thread: only a process that has one thread moves whole.
  if (CountThreads() != 1) return "no private network namespace: threads were already running";
  if (::unshare(CLONE_NEWNET) != 0)
    return std::string("no private network namespace (needs root or CAP_SYS_ADMIN): ") + std::strerror(errno);
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &lo) == 0;
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
  up = up && ::ioctl(s, SIOCSIFFLAGS, &lo) == 0;
  const std::string why = up ? "" : std::string("the private loopback does not come up: ") + std::strerror(errno);
  if (s >= 0) ::close(s);
  if (!why.empty()) return why;
  int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
  if (raw < 0) return "raw IPv4/UDP sockets are not permitted here (needs root or CAP_NET_RAW)";
  ::close(raw);
  return "";
}

inline const std::string kUnavailable = EnterPrivateNetwork();

}  // namespace rndistest

// Skips the test, with the reason, when the private loopback is not there.
#define REQUIRE_PRIVATE_LOOPBACK()           \
  if (!rndistest::kUnavailable.empty())      \
  GTEST_SKIP() << rndistest::kUnavailable
