// Internals shared by the parts of platform_thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/thread.h"

struct pollfd;
struct timespec;

namespace win::detail {

using Clock = std::chrono::steady_clock;

// Wakes one thread out of its wait, kept alive by whoever may still wake it. Every Wake counts;
// a thread that is running or spinning is woken without a system call. The owner sleeps on a
// futex on the count, or in ppoll on an eventfd (made at its first such wait) when it also
// watches descriptors.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void Wake();
  // Owner: the count to compare against before going to sleep.
  std::uint32_t Count() const { return count_.load(std::memory_order_acquire); }
  // Owner: spins for a wake since seen, no longer than until nor than recent waits suggest a
  // wake is near; true when woken.
  bool Spin(std::uint32_t seen, Clock::time_point until);
  // Owner: blocks unless woken since seen; fds[1..count) are descriptors to watch as well
  // (fds[0] is the waker's own slot). True when their revents are the answer of a ppoll made.
  bool Block(std::uint32_t seen, struct pollfd* fds, std::size_t count, const struct timespec* timeout);
  int fd() const { return fd_.load(std::memory_order_relaxed); }

 private:
  enum State : int { kRunning, kOnFutex, kInPoll };  // how the owner waits
  std::atomic<int> fd_{-1};
  bool toldNoFd_ = false;  // owner only
  std::atomic<std::uint32_t> count_{0};
  std::atomic<int> state_{kRunning};
  void Learn(Clock::duration wokenAfter);
  // Set by a Wake that found the owner asleep: when it came (steady clock ticks).
  std::atomic<Clock::rep> wokenAt_{0};
  // Owner only: when the current wait began to spin, how soon the last two waits were woken, and
  // how long the next spin may last.
  Clock::time_point spinStart_{};
  Clock::duration lastWakes_[2]{Clock::duration::max(), Clock::duration::max()};
  Clock::duration spinBudget_{};
};

// The longest a wait spins for a wake before it blocks. A wait spins only when the last two waits
// of its thread were woken within this time, and then about twice as long as they took.
constexpr std::chrono::microseconds kMaxSpin{20};

// Wakers to wake once the lock under which they were found is released (a thread woken while
// the lock is still held would only block on it again). Declare before the lock.
class PendingWakes {
 public:
  PendingWakes() = default;
  PendingWakes(const PendingWakes&) = delete;
  PendingWakes& operator=(const PendingWakes&) = delete;
  ~PendingWakes() {
    for (auto& w : wakers_) w->Wake();
  }
  void Add(std::shared_ptr<Waker> w) { wakers_.push_back(std::move(w)); }

 private:
  std::vector<std::shared_ptr<Waker>> wakers_;
};

struct Queue;
struct MutexObj;

// What the library keeps per thread that touched it.
struct ThreadState {
  DWORD id = 0;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  std::shared_ptr<Queue> queue;  // created on the first queue function
  ThreadMessageHandler handler;
  int inSend = 0;                                // depth of sent messages being run
  bool ending = false;                           // its queue is being ended: none is made anew
  std::vector<std::shared_ptr<MutexObj>> owned;  // guarded by the object lock
};

ThreadState& Self();
// Queue of the calling thread, created (and registered) on first use.
Queue& MyQueue();
// The calling thread's queue when it has one.
Queue* MyQueueIfAny();
// Ends the calling thread's queue, windows and timers, and abandons its mutexes.
void EndThreadState();

// Queue cleanup at thread end (queue.cpp); mutex abandonment (objects.cpp).
void EndQueue(ThreadState& state);
void AbandonMutexes(ThreadState& state);
DWORD NewThreadId();
void SetThreadIdOfNewThread(DWORD id);

struct Timer {
  HWND hwnd = nullptr;
  UINT_PTR id = 0;
  UINT period = 0;
  TIMERPROC proc = nullptr;
  Clock::time_point due;
  bool pending = false;  // a WM_TIMER is waiting to be taken
};

struct SentMessage {
  HWND hwnd;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
  std::shared_ptr<Waker> senderWaker;
  LRESULT result = 0;
  DWORD error = ERROR_SUCCESS;
  std::atomic<bool> done{false};
};

struct Queue {
  explicit Queue(DWORD owner, std::shared_ptr<Waker> w) : threadId(owner), waker(std::move(w)) {}
  ~Queue();

  const DWORD threadId;
  const std::shared_ptr<Waker> waker;

  std::mutex lock;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentMessage>> sent;
  std::vector<Timer> timers;
  bool quit = false;
  int quitCode = 0;
  bool dead = false;
  bool sleeping = false;  // the owner sleeps in poll() and wants a wake for sleepMask
  DWORD sleepMask = 0;
  DWORD newBits = 0;  // QS_ bits of input since the owner last looked
  int notifyFd = -1;  // eventfd written on every arrival of input, once asked for

  // Under lock: marks due timers pending; returns the QS_ bits of input waiting now and the
  // earliest due time of a timer that is not pending.
  DWORD StatusLocked(Clock::time_point now, std::optional<Clock::time_point>* nextDue);
  // Runs every sent message waiting (owner thread, no lock held); true when it ran any.
  bool RunSent();
  // Wakes the owner when it sleeps for any of bits (lock held by the caller), at once or, given
  // wakes, once the lock is released.
  void WakeLocked(DWORD bits);
  void WakeLocked(DWORD bits, PendingWakes& wakes);
  // Signals notifyFd when there is one (lock held).
  void NotifyLocked();
};

// A waitable kernel object. Its state and waiter list are guarded by ObjectLock().
struct KernelObject {
  enum class Kind { Event, Mutex, Thread, Fd };
  explicit KernelObject(Kind k) : kind(k) {}
  virtual ~KernelObject() = default;
  const Kind kind;
  std::vector<std::shared_ptr<Waker>> waiters;
};

struct MutexObj : KernelObject {
  MutexObj() : KernelObject(Kind::Mutex) {}
  // Guarded by the object lock.
  DWORD owner = 0;
  DWORD count = 0;
  bool abandoned = false;
};

std::mutex& ObjectLock();
std::shared_ptr<KernelObject> LookupHandle(HANDLE h);

// A wait on objects, optionally also on the calling thread's queue.
struct WaitRequest {
  std::vector<std::shared_ptr<KernelObject>> objects;
  bool waitAll = false;
  Queue* queue = nullptr;                 // set: run sent messages, watch input of wakeMask
  DWORD wakeMask = 0;
  bool inputAvailable = false;            // any waiting input counts, not only new input
  const std::atomic<bool>* done = nullptr;  // set: return kWaitDone once true
  DWORD timeoutMs = INFINITE;
};
constexpr DWORD kWaitDone = 0xFFFFFFFEu;
DWORD Wait(const WaitRequest& request);

// Debug line through the sink (printf-style).
void DebugLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

DWORD TickOf(Clock::time_point t);

}  // namespace win::detail
