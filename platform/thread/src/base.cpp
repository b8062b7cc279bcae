// Errors, tick count, sleeping, thread ids and per-thread state, debugger output.
#include <poll.h>
#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal.h"
#include "platform/test_time.h"

namespace win {
namespace detail {

Waker::Waker() = default;

Waker::~Waker() {
  if (const int fd = fd_.load(); fd >= 0) ::close(fd);
}

namespace {

long Futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value, const timespec* timeout) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, timeout, nullptr, 0);
}

}  // namespace

void Waker::Wake() {
  // The count goes up before the state is read, and the owner sets its state before it reads the
  // count for the last time: either the owner sees the wake or this sees the owner asleep.
  count_.fetch_add(1, std::memory_order_seq_cst);
  const int state = state_.load(std::memory_order_seq_cst);
  if (state == kRunning) return;
  if (state == kOnFutex) {
    wokenAt_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    Futex(&count_, FUTEX_WAKE_PRIVATE, 1, nullptr);
    return;
  }
  // In ppoll: on its eventfd, or, without one, it looks for the count again soon by itself.
  const int fd = fd_.load(std::memory_order_seq_cst);
  if (fd < 0) return;
  const std::uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(fd, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

void Waker::Learn(Clock::duration wokenAfter) {
  lastWakes_[1] = lastWakes_[0];
  lastWakes_[0] = wokenAfter;
  const Clock::duration longest = std::max(lastWakes_[0], lastWakes_[1]);
  spinBudget_ = longest > kMaxSpin ? Clock::duration::zero()
                                   : std::clamp<Clock::duration>(2 * longest, std::chrono::microseconds(1), kMaxSpin);
}

bool Waker::Spin(std::uint32_t seen, Clock::time_point until) {
  const Clock::time_point start = Clock::now();
  spinStart_ = start;
  if (spinBudget_ == Clock::duration::zero()) return count_.load(std::memory_order_acquire) != seen;
  const Clock::time_point end = std::min(until, start + spinBudget_);
  for (;;) {
    for (int i = 0; i < 8; ++i) {
      if (count_.load(std::memory_order_acquire) != seen) {
        Learn(Clock::now() - start);
        return true;
      }
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (Clock::now() >= end) return false;
  }
}

bool Waker::Block(std::uint32_t seen, pollfd* fds, std::size_t count, const timespec* timeout) {
  if (count == 1) {
    // Only wakes to wait for: the futex on the count.
    wokenAt_.store(0, std::memory_order_relaxed);
    state_.store(kOnFutex, std::memory_order_seq_cst);
    if (count_.load(std::memory_order_seq_cst) == seen) Futex(&count_, FUTEX_WAIT_PRIVATE, seen, timeout);
    state_.store(kRunning, std::memory_order_relaxed);
    // How soon the wake came after the wait began (not counting the time to be scheduled again)
    // tunes the next spins.
    if (count_.load(std::memory_order_acquire) != seen) {
      const Clock::rep at = wokenAt_.load(std::memory_order_relaxed);
      const Clock::time_point wokenAt = at != 0 ? Clock::time_point(Clock::duration(at)) : Clock::now();
      Learn(std::max(wokenAt - spinStart_, Clock::duration::zero()));
    } else {
      Learn(Clock::duration::max());
    }
    return false;
  }
  // The eventfd is made the first time the owner also watches descriptors. Without one (none is
  // left) the wait looks for a wake every few milliseconds instead.
  int fd = fd_.load(std::memory_order_relaxed);
  if (fd < 0) {
    fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd >= 0) {
      fd_.store(fd, std::memory_order_seq_cst);
    } else if (!toldNoFd_) {
      toldNoFd_ = true;
      std::perror("platform_thread: eventfd (waits on descriptors look for wakes every 10 ms)");
    }
  }
  timespec shortWait{0, 10000000};
  if (fd < 0 && (timeout == nullptr || timeout->tv_sec > 0 || timeout->tv_nsec > shortWait.tv_nsec))
    timeout = &shortWait;
  state_.store(kInPoll, std::memory_order_seq_cst);
  int n = 0;
  bool polled = false;
  if (count_.load(std::memory_order_seq_cst) == seen) {
    fds[0].fd = fd;
    fds[0].events = POLLIN;
    fds[0].revents = 0;
    n = ::ppoll(fds, count, timeout, nullptr);
    polled = true;
  }
  state_.store(kRunning, std::memory_order_relaxed);
  if (n > 0 && fd >= 0 && (fds[0].revents & POLLIN)) {
    std::uint64_t drained;
    while (::read(fd, &drained, sizeof drained) < 0 && errno == EINTR) {
    }
  }
  return n >= 0 && polled;
}

namespace {

constexpr DWORD kFirstThreadId = 1000;
std::atomic<DWORD> g_nextThreadId{kFirstThreadId};
thread_local DWORD t_threadId = 0;
thread_local DWORD t_lastError = ERROR_SUCCESS;
thread_local ThreadState* t_state = nullptr;

// Ends the thread's state when the thread ends without EndThreadState (threads not made by
// CreateThread).
struct StateReaper {
  ~StateReaper() { EndThreadState(); }
};
thread_local StateReaper t_reaper;

std::atomic<DWORD> g_tickOffset{0};
std::atomic<DWORD> g_timeoutDivisor{1};

struct DebugState {
  std::mutex lock;
  std::string memory;
};
DebugState& Debug() {
  static auto* d = new DebugState;  // outlives threads still writing at exit
  return *d;
}
std::atomic<DebugSink> g_debugSink{DebugSink::Off};

}  // namespace

DWORD NewThreadId() {
  DWORD id;
  do {
    id = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
  } while (id == 0);
  return id;
}

void SetThreadIdOfNewThread(DWORD id) { t_threadId = id; }

ThreadState& Self() {
  if (t_state == nullptr) {
    t_state = new ThreadState;
    t_state->id = GetCurrentThreadId();
    (void)&t_reaper;  // make sure the reaper exists in this thread
  }
  return *t_state;
}

void EndThreadState() {
  ThreadState* state = t_state;
  if (state == nullptr) return;
  EndQueue(*state);
  AbandonMutexes(*state);
  t_state = nullptr;
  delete state;
}

DWORD TickOf(Clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return static_cast<DWORD>(static_cast<std::uint64_t>(ms)) + g_tickOffset.load(std::memory_order_relaxed);
}

void DebugLine(const char* format, ...) {
  if (g_debugSink.load(std::memory_order_relaxed) == DebugSink::Off) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text - 1, format, args);
  va_end(args);
  std::string line(text);
  line += '\n';
  OutputDebugString(line.c_str());
}

}  // namespace detail

DWORD GetLastError() { return detail::t_lastError; }
void SetLastError(DWORD error) { detail::t_lastError = error; }

DWORD GetTickCount() {
  // steady_clock is CLOCK_MONOTONIC on Linux.
  return detail::TickOf(detail::Clock::now());
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

DWORD GetCurrentThreadId() {
  if (detail::t_threadId == 0) detail::t_threadId = detail::NewThreadId();
  return detail::t_threadId;
}

void SetDebugSink(DebugSink sink) { detail::g_debugSink.store(sink); }
DebugSink GetDebugSink() { return detail::g_debugSink.load(); }

void OutputDebugString(const char* text) {
  if (text == nullptr) return;
  switch (detail::g_debugSink.load(std::memory_order_relaxed)) {
    case DebugSink::Off:
      return;
    case DebugSink::Stderr:
      std::fputs(text, stderr);
      return;
    case DebugSink::Memory: {
      auto& d = detail::Debug();
      std::lock_guard<std::mutex> hold(d.lock);
      d.memory += text;
      return;
    }
  }
}

std::string TakeDebugOutput() {
  auto& d = detail::Debug();
  std::lock_guard<std::mutex> hold(d.lock);
  std::string out;
  out.swap(d.memory);
  return out;
}

void SetTickCountOffsetForTesting(DWORD offset) { detail::g_tickOffset.store(offset); }

void SetTimeoutDivisorForTesting(DWORD divisor) { detail::g_timeoutDivisor.store(divisor == 0 ? 1 : divisor); }

int TestTimeScale() { return COPIER_TEST_TIME_SCALE; }

DWORD ScaledTimeout(DWORD ms) {
  if (ms == INFINITE || ms == 0) return ms;
  const DWORD scaled = ms / detail::g_timeoutDivisor.load(std::memory_order_relaxed);
  return scaled == 0 ? 1 : scaled;
}

}  // namespace win
