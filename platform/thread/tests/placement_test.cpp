// KeepThreadsOnOneCpu: every thread of the process, made before or after, on one CPU, unless the
// environment says to leave the process spread. Each case runs in a child process of its own,
// since it changes where the whole process runs.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/thread.h"

namespace win {
namespace {

cpu_set_t CpusOf(pid_t tid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ::sched_getaffinity(tid, sizeof set, &set);
  return set;
}

pid_t ThisTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// 0 when the threads made before and after the call and the caller all keep to the same one CPU
// (spread == false), or all keep the CPUs the process had (spread == true); a code saying what
// went wrong otherwise.
int PlaceAndCheck(bool spread) {
  const cpu_set_t started = CpusOf(0);
  std::atomic<pid_t> earlierTid{0};
  std::atomic<bool> stop{false};
  std::thread earlier([&] {
    earlierTid = ThisTid();
    while (!stop) std::this_thread::yield();
  });
  while (earlierTid == 0) std::this_thread::yield();
  const bool placed = KeepThreadsOnOneCpu();
  if (placed == spread) return 1;
  const cpu_set_t mine = CpusOf(0), theirs = CpusOf(earlierTid);
  stop = true;
  earlier.join();
  if (!CPU_EQUAL(&mine, &theirs)) return 2;
  if (spread) return CPU_EQUAL(&mine, &started) ? 0 : 3;
  if (CPU_COUNT(&mine) != 1) return 4;
  // A thread made after the call inherits the one CPU.
  cpu_set_t afterSet;
  CPU_ZERO(&afterSet);
  std::thread again([&] { afterSet = CpusOf(0); });
  again.join();
  return CPU_EQUAL(&afterSet, &mine) ? 0 : 5;
}

class ThreadPlacement : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ThreadPlacement, EveryThreadKeepsToOneCpu) {
  EXPECT_EXIT(
      {
        ::unsetenv("COPIER_CPU_SPREAD");
        std::_Exit(PlaceAndCheck(false));
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ThreadPlacement, TheEnvironmentCanLeaveTheProcessSpread) {
  EXPECT_EXIT(
      {
        ::setenv("COPIER_CPU_SPREAD", "1", 1);
        std::_Exit(PlaceAndCheck(true));
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace win
