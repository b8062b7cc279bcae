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
// the eventfd is written only while the owner is blocked in poll(), so a thread that is running
// or spinning is woken without a system call.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void Wake();
  // Owner: the count to compare against before going to sleep.
  std::uint32_t Count() const { return count_.load(std::memory_order_acquire); }
  // Owner: spins until woken since seen or until the spin ends; true when woken.
  bool Spin(std::uint32_t seen, Clock::time_point until) const;
  // Owner: blocks in ppoll on the eventfd and fds[1..] unless woken since seen.
  int Block(std::uint32_t seen, struct pollfd* fds, std::size_t count, const struct timespec* timeout);
  int fd() const { return fd_; }

 private:
  int fd_;
  std::atomic<std::uint32_t> count_{0};
  std::atomic<bool> blocked_{false};
};

// How long a wait spins for a wake before it blocks: a reply or message that comes within this
// time costs no sleep.
constexpr std::chrono::microseconds kSpinBeforeBlocking{50};

struct Queue;
struct MutexObj;

// What the library keeps per thread that touched it.
struct ThreadState {
  DWORD id = 0;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  std::shared_ptr<Queue> queue;  // created on the first queue function
  ThreadMessageHandler handler;
  int inSend = 0;                                // depth of sent messages being run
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

  // Under lock: marks due timers pending; returns the QS_ bits of input waiting now and the
  // earliest due time of a timer that is not pending.
  DWORD StatusLocked(Clock::time_point now, std::optional<Clock::time_point>* nextDue);
  // Runs every sent message waiting (owner thread, no lock held); true when it ran any.
  bool RunSent();
  // Wakes the owner when it sleeps for any of bits (lock held by the caller).
  void WakeLocked(DWORD bits);
};

// A waitable kernel object. Its state and waiter list are guarded by ObjectLock().
struct KernelObject {
  enum class Kind { Event, Mutex, Thread, Fd };
  explicit KernelObject(Kind k) : kind(k) {}
  virtual ~KernelObject() = default;
  const Kind kind;
  std::vector<Waker*> waiters;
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
