// Errors, tick count, sleeping, thread ids and per-thread state, debugger output.
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal.h"

namespace win {
namespace detail {

Waker::Waker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) {
    std::perror("platform_thread: eventfd");
    std::abort();
  }
}

Waker::~Waker() { ::close(fd_); }

void Waker::Wake() {
  count_.fetch_add(1, std::memory_order_seq_cst);
  if (!blocked_.load(std::memory_order_seq_cst)) return;
  const std::uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(fd_, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

bool Waker::Spin(std::uint32_t seen, Clock::time_point until) const {
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (count_.load(std::memory_order_acquire) != seen) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (Clock::now() >= until) return false;
  }
}

int Waker::Block(std::uint32_t seen, pollfd* fds, std::size_t count, const timespec* timeout) {
  blocked_.store(true, std::memory_order_seq_cst);
  int n = 0;
  if (count_.load(std::memory_order_seq_cst) == seen) {
    fds[0].fd = fd_;
    fds[0].events = POLLIN;
    fds[0].revents = 0;
    n = ::ppoll(fds, count, timeout, nullptr);
  }
  blocked_.store(false, std::memory_order_relaxed);
  if (n > 0 && (fds[0].revents & POLLIN)) {
    std::uint64_t drained;
    while (::read(fd_, &drained, sizeof drained) < 0 && errno == EINTR) {
    }
  }
  return n;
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

DWORD ScaledTimeout(DWORD ms) {
  if (ms == INFINITE || ms == 0) return ms;
  const DWORD scaled = ms / detail::g_timeoutDivisor.load(std::memory_order_relaxed);
  return scaled == 0 ? 1 : scaled;
}

}  // namespace win
