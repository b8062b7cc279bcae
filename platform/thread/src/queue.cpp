// Message queues, window-like targets, sent messages and timers.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <shared_mutex>
#include <unordered_map>

#include "internal.h"

namespace win {
namespace detail {

namespace {

// Gives threads message queues, windows that receive messages, sent messages and timers. Post puts
// a message on the target's queue and wakes its owner, which takes it with PeekFrom and routes it
// with DispatchMessage. Send to another thread leaves a SentMessage and blocks in Wait until that
// thread has run it in RunSent and Complete has answered. Ticks are not queued: PeekFrom makes a
// WM_TIMER from a timer that is due. Queue state changes under that queue's lock, while
// process-wide tables find queues by thread and windows by handle; EndQueue takes a thread out of
// them.
constexpr DWORD kPostBits = QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;

// A call in progress holds its own reference, so a procedure may destroy its window and still run
// to its end. Holding the queue as well means that a post after the owner ended finds a dead queue
// and fails.
struct WindowObj {
  HWND hwnd = nullptr;
  DWORD threadId = 0;
  std::shared_ptr<Queue> queue;
  std::string className;
  std::string windowName;
  WNDPROC proc;
  bool destroying = false;  // owner thread only
};

struct Tables {
  std::shared_mutex queuesLock;
  std::unordered_map<DWORD, std::shared_ptr<Queue>> queues;

  std::shared_mutex windowsLock;
  std::map<std::uintptr_t, std::shared_ptr<WindowObj>> windows;  // in creation order
  // Handles count up by 4 (0x10000, 0x10004) and are not reused, so an old one does not reach a
  // newer window.
  std::uintptr_t nextWindow = 0x10000;

  // Thread timers have process-wide ids; lock order: timersLock, then a queue's lock.
  std::mutex timersLock;
  // Lists timers without a window only. A window timer's id need only be unique within its window.
  std::unordered_map<UINT_PTR, DWORD> timerThread;
  UINT_PTR nextTimer = 1;
};
Tables& T() {
  static auto* t = new Tables;  // outlives threads still running at exit
  return *t;
}

std::shared_ptr<Queue> LookupQueue(DWORD threadId) {
  auto& t = T();
  std::shared_lock<std::shared_mutex> hold(t.queuesLock);
  auto it = t.queues.find(threadId);
  return it == t.queues.end() ? nullptr : it->second;
}

std::shared_ptr<WindowObj> LookupWindow(HWND hwnd) {
  if (hwnd == nullptr) return nullptr;
  auto& t = T();
  std::shared_lock<std::shared_mutex> hold(t.windowsLock);
  auto it = t.windows.find(reinterpret_cast<std::uintptr_t>(hwnd));
  return it == t.windows.end() ? nullptr : it->second;
}

const HWND kThreadMessagesOnly = reinterpret_cast<HWND>(-1);

bool Post(Queue& q, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  MSG m;
  m.hwnd = hwnd;
  m.message = msg;
  m.wParam = wParam;
  m.lParam = lParam;
  m.time = GetTickCount();
  PendingWakes wakes;
  std::lock_guard<std::mutex> hold(q.lock);
  if (q.dead) return false;
  q.posted.push_back(m);
  q.newBits |= kPostBits;
  q.WakeLocked(kPostBits, wakes);
  return true;
}

// The store releases result and error to the sender's acquire load in Wait. The waker is copied
// first, so the message is not touched after done is published.
void Complete(SentMessage& m) {
  std::shared_ptr<Waker> waker = m.senderWaker;
  m.done.store(true, std::memory_order_release);
  waker->Wake();
}

// Under the queue lock: sets or resets a timer; false when the queue has ended.
bool SetTimerLocked(Queue& q, HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc) {
  if (q.dead) return false;
  elapse = std::clamp(elapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
  Timer* timer = nullptr;
  for (auto& t : q.timers) {
    // Window and id together name a timer; setting it again restarts the same one with the new
    // period and proc.
    if (t.hwnd == hwnd && t.id == id) timer = &t;
  }
  if (timer == nullptr) {
    q.timers.emplace_back();
    timer = &q.timers.back();
  }
  timer->hwnd = hwnd;
  timer->id = id;
  timer->period = elapse;
  timer->proc = proc;
  timer->due = Clock::now() + std::chrono::milliseconds(elapse);
  timer->pending = false;
  q.WakeLocked(QS_TIMER);  // the owner recomputes when to wake
  return true;
}

// Erasing the timer also drops a tick not yet fetched, since the tick exists only as its pending
// flag.
bool KillTimerLocked(Queue& q, HWND hwnd, UINT_PTR id) {
  for (auto it = q.timers.begin(); it != q.timers.end(); ++it) {
    if (it->hwnd == hwnd && it->id == id) {
      q.timers.erase(it);
      return true;
    }
  }
  return false;
}

// Under the timers lock: a fresh thread-timer id.
UINT_PTR NewTimerIdLocked(Tables& t) {
  while (t.nextTimer == 0 || t.timerThread.count(t.nextTimer) != 0) ++t.nextTimer;
  // The loop has passed over 0, which means failure to callers, and ids still in use; with 1 and 2
  // taken and nextTimer at 1 it returns 3.
  return t.nextTimer++;
}

// WM_QUIT passes each filter. min and max both 0 mean no range; otherwise both ends count, so 5 to
// 7 takes 5, 6 and 7.
bool MatchesFilter(HWND msgHwnd, UINT message, HWND filter, UINT min, UINT max) {
  if (message == WM_QUIT) return true;
  if (filter == kThreadMessagesOnly) {
    if (msgHwnd != nullptr) return false;
  } else if (filter != nullptr && msgHwnd != filter) {
    return false;
  }
  return (min == 0 && max == 0) || (message >= min && message <= max);
}

// Runs waiting sent messages, then offers posted messages, then quit, then due timers, so quit
// shows only once no matching post is left and a timer only when there is neither. Without
// PM_REMOVE the item stays for the next call.
bool PeekFrom(Queue& q, MSG* out, HWND filter, UINT min, UINT max, UINT remove) {
  std::unique_lock<std::mutex> hold(q.lock);
  if (!q.sent.empty()) {
    // Window procedures run without the lock, as they may post to this very queue.
    hold.unlock();
    q.RunSent();
    hold.lock();
  }
  // Everything queued now counts as looked at. A post the filter rejects therefore does not keep
  // GetMessage spinning between here and Wait.
  q.newBits = 0;
  for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
    if (MatchesFilter(it->hwnd, it->message, filter, min, max)) {
      *out = *it;
      if (remove & PM_REMOVE) q.posted.erase(it);
      return true;
    }
  }
  if (q.quit) {
    *out = MSG{};
    out->message = WM_QUIT;
    out->wParam = static_cast<WPARAM>(q.quitCode);
    out->time = GetTickCount();
    if (remove & PM_REMOVE) q.quit = false;
    return true;
  }
  if (q.timers.empty()) return false;
  const Clock::time_point now = Clock::now();
  for (auto& t : q.timers) {
    if (!t.pending && now >= t.due) t.pending = true;
    if (!t.pending || !MatchesFilter(t.hwnd, WM_TIMER, filter, min, max)) continue;
    *out = MSG{};
    out->hwnd = t.hwnd;
    out->message = WM_TIMER;
    out->wParam = t.id;
    out->lParam = reinterpret_cast<LPARAM>(t.proc);
    out->time = TickOf(now);
    if (remove & PM_REMOVE) {
      // One WM_TIMER however many periods passed; the next is due a whole period on.
      t.pending = false;
      const auto period = std::chrono::milliseconds(t.period);
      // With due at 1000, a period of 100 and now at 1250, 250 / 100 + 1 is 3, so the next tick is
      // due at 1300 and keeps the rhythm.
      if (now >= t.due) t.due += ((now - t.due) / period + 1) * period;
    }
    return true;
  }
  return false;
}

LRESULT CallProc(const WindowObj& w, UINT msg, WPARAM wParam, LPARAM lParam) {
  return w.proc(w.hwnd, msg, wParam, lParam);
}

// The TIMERPROC of a live timer of the calling thread matching a WM_TIMER, else null.
TIMERPROC TimerProcOf(const MSG& msg) {
  // A timer may be killed between fetching its message and dispatching it, and lParam comes from
  // the message, so the callback is returned only if a live timer still has it.
  Queue* q = MyQueueIfAny();
  if (q == nullptr || msg.lParam == 0) return nullptr;
  std::lock_guard<std::mutex> hold(q->lock);
  for (const auto& t : q->timers) {
    if (t.hwnd == msg.hwnd && t.id == msg.wParam && reinterpret_cast<LPARAM>(t.proc) == msg.lParam) return t.proc;
  }
  return nullptr;
}

bool ValidFilter(HWND hwnd) {
  if (hwnd == nullptr || hwnd == kThreadMessagesOnly || LookupWindow(hwnd)) return true;
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return false;
}

}  // namespace

Queue::~Queue() {
  if (notifyFd >= 0) ::close(notifyFd);
}

// Signalled on each wake call, whether the owner sleeps or not, for a thread that polls the
// descriptor rather than sleeping in Wait.
void Queue::NotifyLocked() {
  if (notifyFd >= 0) ::eventfd_write(notifyFd, 1);
}

void Queue::WakeLocked(DWORD bits) {
  NotifyLocked();
  if (sleeping && (sleepMask & bits) != 0) {
    // One wake per sleep: later posts find sleeping false until the owner looks and goes to sleep
    // again.
    sleeping = false;
    waker->Wake();
  }
}

void Queue::WakeLocked(DWORD bits, PendingWakes& wakes) {
  NotifyLocked();
  if (sleeping && (sleepMask & bits) != 0) {
    sleeping = false;
    wakes.Add(waker);
  }
}

// Also moves timers on: one that has come due turns pending and adds QS_TIMER to newBits once.
// nextDue receives the earliest time among the timers not yet pending, since a pending one would
// make the sleep end at once.
DWORD Queue::StatusLocked(Clock::time_point now, std::optional<Clock::time_point>* nextDue) {
  DWORD status = 0;
  if (!posted.empty() || quit) status |= kPostBits;
  if (!sent.empty()) status |= QS_SENDMESSAGE;
  for (auto& t : timers) {
    if (!t.pending && now >= t.due) {
      t.pending = true;
      newBits |= QS_TIMER;
    }
    if (t.pending) {
      status |= QS_TIMER;
    } else if (nextDue != nullptr && (!*nextDue || t.due < **nextDue)) {
      *nextDue = t.due;
    }
  }
  return status;
}

// Takes one message at a time and runs it with the lock released, so the procedure may post, send
// or wait and so come back here for the rest.
bool Queue::RunSent() {
  bool ran = false;
  for (;;) {
    std::shared_ptr<SentMessage> m;
    {
      std::lock_guard<std::mutex> hold(lock);
      if (sent.empty()) break;
      m = std::move(sent.front());
      sent.pop_front();
    }
    ran = true;
    auto w = LookupWindow(m->hwnd);
    if (w && w->threadId == threadId) {
      ThreadState& self = Self();
      // A counter rather than a flag, because a procedure that waits can run another sent message
      // inside this one.
      ++self.inSend;
      m->result = CallProc(*w, m->msg, m->wParam, m->lParam);
      --self.inSend;
    } else {
      m->error = ERROR_INVALID_WINDOW_HANDLE;
    }
    Complete(*m);
  }
  return ran;
}

// Makes the calling thread's queue on first use and enters it in the table, which is when other
// threads can first post to it.
Queue& MyQueue() {
  ThreadState& self = Self();
  if (!self.queue) {
    self.queue = std::make_shared<Queue>(self.id, self.waker);
    // A thread at its end (freeing what its unread messages held) gets a queue that takes nothing
    // and that nobody finds: posts to it fail rather than wait unread for ever.
    if (self.ending) {
      self.queue->dead = true;
      return *self.queue;
    }
    auto& t = T();
    std::unique_lock<std::shared_mutex> hold(t.queuesLock);
    t.queues[self.id] = self.queue;
  }
  return *self.queue;
}

Queue* MyQueueIfAny() { return Self().queue.get(); }

namespace {
// Kept for the process's whole life: threads may end during its exit.
struct Disposers {
  std::mutex lock;
  std::map<UINT, void (*)(const MSG&)> byMessage;
};
Disposers& TheDisposers() {
  static auto* disposers = new Disposers;
  return *disposers;
}

void Dispose(const std::deque<MSG>& unread) {
  for (const MSG& m : unread) {
    void (*dispose)(const MSG&) = nullptr;
    {
      Disposers& d = TheDisposers();
      std::lock_guard<std::mutex> hold(d.lock);
      auto found = d.byMessage.find(m.message);
      if (found != d.byMessage.end()) dispose = found->second;
    }
    if (dispose) dispose(m);
  }
}
}  // namespace

// The order matters. The queue leaves the table so nobody new finds it, then is marked dead for
// those who already hold it; waiting senders are answered and thread-timer ids freed; only then do
// disposers run, and the windows go last.
void EndQueue(ThreadState& state) {
  if (!state.queue) return;
  state.ending = true;
  std::shared_ptr<Queue> q = std::move(state.queue);
  auto& t = T();
  {
    std::unique_lock<std::shared_mutex> hold(t.queuesLock);
    t.queues.erase(q->threadId);
  }
  std::deque<std::shared_ptr<SentMessage>> sent;
  std::deque<MSG> posted;
  std::vector<UINT_PTR> threadTimers;
  std::size_t unread = 0;
  {
    std::lock_guard<std::mutex> hold(q->lock);
    q->dead = true;
    // Taken out in the same hold that sets dead, so no send slips in unanswered.
    sent.swap(q->sent);
    unread = q->posted.size();
    posted.swap(q->posted);
    for (const auto& timer : q->timers) {
      if (timer.hwnd == nullptr) threadTimers.push_back(timer.id);
    }
    q->timers.clear();
  }
  for (auto& m : sent) {
    m->error = ERROR_INVALID_WINDOW_HANDLE;
    Complete(*m);
  }
  {
    std::lock_guard<std::mutex> hold(t.timersLock);
    for (UINT_PTR id : threadTimers) t.timerThread.erase(id);
  }
  if (unread > 0) DebugLine("thread %u ended with %zu posted messages unread", q->threadId, unread);
  // What they carry is freed here, where nothing can be posted to this thread any more; windows
  // a destructor makes meanwhile go with the others below.
  Dispose(posted);
  // Drops the dead queue that MyQueue makes if a disposer needed one.
  state.queue.reset();
  {
    std::unique_lock<std::shared_mutex> hold(t.windowsLock);
    std::erase_if(t.windows, [&](const auto& entry) { return entry.second->threadId == q->threadId; });
  }
}

}  // namespace detail

using detail::LookupQueue;
using detail::LookupWindow;
using detail::MyQueue;
using detail::Queue;

void SetUnreadMessageDisposer(UINT msg, void (*dispose)(const MSG&)) {
  detail::Disposers& d = detail::TheDisposers();
  std::lock_guard<std::mutex> hold(d.lock);
  if (dispose) {
    d.byMessage[msg] = dispose;
  } else {
    d.byMessage.erase(msg);
  }
}

bool PostThreadMessage(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto q = LookupQueue(threadId);
  if (!q || !detail::Post(*q, nullptr, msg, wParam, lParam)) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return false;
  }
  return true;
}

// Quit gives 0 and an error -1, so a loop on a bare nonzero test would go on after an error.
BOOL GetMessage(MSG* msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax) {
  if (msg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (!detail::ValidFilter(hwnd)) return -1;
  Queue& q = MyQueue();
  detail::WaitRequest wait;
  wait.queue = &q;
  wait.wakeMask = QS_ALLINPUT;
  for (;;) {
    if (detail::PeekFrom(q, msg, hwnd, msgFilterMin, msgFilterMax, PM_REMOVE)) return msg->message == WM_QUIT ? 0 : 1;
    detail::Wait(wait);
  }
}

bool PeekMessage(MSG* msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax, UINT removeMsg) {
  if (msg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!detail::ValidFilter(hwnd)) return false;
  return detail::PeekFrom(MyQueue(), msg, hwnd, msgFilterMin, msgFilterMax, removeMsg);
}

void PostQuitMessage(int exitCode) {
  Queue& q = MyQueue();
  std::lock_guard<std::mutex> hold(q.lock);
  q.quit = true;
  q.quitCode = exitCode;
  q.newBits |= detail::kPostBits;
  // The caller owns the queue and so is not asleep on it; only the descriptor needs a signal.
  q.NotifyLocked();
}

bool TranslateMessage(const MSG*) { return false; }

LRESULT DispatchMessage(const MSG* msg) {
  if (msg == nullptr) return 0;
  // A timer's callback takes precedence over the window procedure; if its timer is gone the
  // WM_TIMER goes on as a plain message.
  if (msg->message == WM_TIMER && msg->lParam != 0) {
    if (TIMERPROC proc = detail::TimerProcOf(*msg)) {
      proc(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
      return 0;
    }
  }
  if (msg->hwnd != nullptr) {
    auto w = LookupWindow(msg->hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      detail::DebugLine("DispatchMessage: message 0x%04x for a window that no longer exists", msg->message);
      return 0;
    }
    return detail::CallProc(*w, msg->message, msg->wParam, msg->lParam);
  }
  detail::ThreadState& self = detail::Self();
  if (self.handler) {
    ThreadMessageHandler handler = self.handler;  // the handler may replace itself
    return handler(*msg);
  }
  detail::DebugLine("DispatchMessage: thread %u has no handler for thread message 0x%04x (wParam %#zx, lParam %#zx)",
                    self.id, msg->message, static_cast<std::size_t>(msg->wParam),
                    static_cast<std::size_t>(msg->lParam));
  return 0;
}

bool WaitMessage() {
  detail::WaitRequest wait;
  wait.queue = &MyQueue();
  wait.wakeMask = QS_ALLINPUT;
  return detail::Wait(wait) != WAIT_FAILED;
}

// The high half tells what arrived since it was last asked for, the low half what is there now.
// For a timer newly due the first call gives QS_TIMER in both halves, the next in the low half
// only, until the tick is fetched.
DWORD GetQueueStatus(UINT flags) {
  Queue& q = MyQueue();
  std::lock_guard<std::mutex> hold(q.lock);
  const DWORD status = q.StatusLocked(detail::Clock::now(), nullptr);
  const DWORD fresh = q.newBits & flags;
  q.newBits &= ~flags;
  return (fresh << 16) | (status & flags);
}

ThreadMessageHandler SetThreadMessageHandler(ThreadMessageHandler handler) {
  std::swap(detail::Self().handler, handler);
  return handler;
}

bool InSendMessage() { return detail::Self().inSend > 0; }

// One descriptor per queue, made on the first call and closed by the queue's destructor; the
// caller must not close it.
int GetQueueNotifyFd() {
  Queue& q = MyQueue();
  std::lock_guard<std::mutex> hold(q.lock);
  if (q.notifyFd < 0) {
    q.notifyFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (q.notifyFd < 0) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return -1;
    }
    // Input that arrived before the descriptor existed counts too.
    if (!q.posted.empty() || !q.sent.empty() || q.quit || !q.timers.empty()) q.NotifyLocked();
  }
  return q.notifyFd;
}

DWORD GetNextTimerDelay() {
  Queue& q = MyQueue();
  std::lock_guard<std::mutex> hold(q.lock);
  const auto now = detail::Clock::now();
  std::optional<detail::Clock::time_point> next;
  if (q.StatusLocked(now, &next) & QS_TIMER) return 0;
  if (!next) return INFINITE;
  // Rounded up: 2.3 ms gives 3, as waking after 2 would find the timer not yet due.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  // A long delay stays below INFINITE, which would read as no timer at all.
  return ms <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
}

// ---------------------------------------------------------------------------------------------
// Windows
// ---------------------------------------------------------------------------------------------

HWND CreateWindow(const char* className, const char* windowName, WNDPROC proc) {
  if (!proc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  MyQueue();
  auto w = std::make_shared<detail::WindowObj>();
  w->threadId = GetCurrentThreadId();
  w->queue = detail::Self().queue;
  w->className = className ? className : "";
  w->windowName = windowName ? windowName : "";
  w->proc = std::move(proc);
  {
    auto& t = detail::T();
    std::unique_lock<std::shared_mutex> hold(t.windowsLock);
    const std::uintptr_t key = t.nextWindow;
    t.nextWindow += 4;
    w->hwnd = reinterpret_cast<HWND>(key);
    // Listed before WM_CREATE, so the procedure can already post to its own handle or look it up.
    t.windows.emplace(key, w);
  }
  // An answer of -1 refuses the window, which then still gets WM_DESTROY and WM_NCDESTROY.
  if (detail::CallProc(*w, WM_CREATE, 0, 0) == -1) {
    DestroyWindow(w->hwnd);
    return nullptr;
  }
  return w->hwnd;
}

bool DestroyWindow(HWND hwnd) {
  auto w = LookupWindow(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  if (w->threadId != GetCurrentThreadId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // A WM_DESTROY handler that calls DestroyWindow again ends here instead of recursing.
  if (w->destroying) return true;
  w->destroying = true;
  detail::CallProc(*w, WM_DESTROY, 0, 0);
  detail::CallProc(*w, WM_NCDESTROY, 0, 0);
  {
    auto& t = detail::T();
    std::unique_lock<std::shared_mutex> hold(t.windowsLock);
    // Taken out only after both messages, so the handle is still valid while they are handled.
    t.windows.erase(reinterpret_cast<std::uintptr_t>(hwnd));
  }
  std::lock_guard<std::mutex> hold(w->queue->lock);
  // A timer left behind would go on making WM_TIMER for a window that is gone.
  std::erase_if(w->queue->timers, [&](const detail::Timer& t) { return t.hwnd == hwnd; });
  return true;
}

bool IsWindow(HWND hwnd) { return LookupWindow(hwnd) != nullptr; }

HWND FindWindow(const char* className, const char* windowName) {
  auto& t = detail::T();
  std::shared_lock<std::shared_mutex> hold(t.windowsLock);
  for (const auto& [key, w] : t.windows) {
    if (className != nullptr && w->className != className) continue;
    if (windowName != nullptr && w->windowName != windowName) continue;
    return w->hwnd;
  }
  return nullptr;
}

DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId) {
  auto w = LookupWindow(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (processId != nullptr) *processId = GetCurrentProcessId();
  return w->threadId;
}

LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM, LPARAM) {
  if (msg == WM_CLOSE) DestroyWindow(hwnd);
  return 0;
}

bool PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (hwnd == nullptr) return PostThreadMessage(GetCurrentThreadId(), msg, wParam, lParam);
  auto w = LookupWindow(hwnd);
  if (!w || !detail::Post(*w->queue, hwnd, msg, wParam, lParam)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  return true;
}

namespace {

// The send itself; timeoutMs INFINITE for SendMessage.
bool Send(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, DWORD timeoutMs, LRESULT* result) {
  *result = 0;
  auto w = LookupWindow(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  // Called directly, ahead of anything queued and with no time-out; the thread could not answer
  // itself while blocked.
  if (w->threadId == GetCurrentThreadId()) {
    *result = detail::CallProc(*w, msg, wParam, lParam);
    return true;
  }
  Queue& mine = MyQueue();
  // Shared with the target, so a sender that gives up may leave while the target still writes the
  // result.
  auto m = std::make_shared<detail::SentMessage>();
  m->hwnd = hwnd;
  m->msg = msg;
  m->wParam = wParam;
  m->lParam = lParam;
  m->senderWaker = detail::Self().waker;
  Queue& target = *w->queue;
  {
    detail::PendingWakes wakes;
    std::lock_guard<std::mutex> hold(target.lock);
    if (target.dead) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
    target.sent.push_back(m);
    target.newBits |= QS_SENDMESSAGE;
    target.WakeLocked(QS_SENDMESSAGE, wakes);
  }
  detail::WaitRequest wait;
  // Waiting on its own queue keeps the sender running messages sent to it, so two threads that
  // send to each other do not block for ever.
  wait.queue = &mine;
  wait.done = &m->done;
  wait.timeoutMs = timeoutMs;
  if (detail::Wait(wait) != detail::kWaitDone) {
    // Not answered in time: withdraw it unless the target has already taken it.
    std::lock_guard<std::mutex> hold(target.lock);
    // If the target had already taken it nothing is erased, and the message still runs though its
    // result is dropped.
    std::erase(target.sent, m);
    SetLastError(ERROR_TIMEOUT);
    return false;
  }
  if (m->error != ERROR_SUCCESS) {
    SetLastError(m->error);
    return false;
  }
  *result = m->result;
  return true;
}

}  // namespace

LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  LRESULT result;
  Send(hwnd, msg, wParam, lParam, INFINITE, &result);
  return result;
}

bool SendMessageTimeout(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT, UINT timeoutMs,
                        DWORD_PTR* result) {
  LRESULT r;
  const bool ok = Send(hwnd, msg, wParam, lParam, timeoutMs, &r);
  if (result != nullptr) *result = static_cast<DWORD_PTR>(r);
  return ok;
}

Window::~Window() {
  if (hwnd_ != nullptr && IsWindow(hwnd_) && !DestroyWindow(hwnd_)) {
    detail::DebugLine("Window: destroyed off its thread; its window stays with the default procedure");
  }
}

bool Window::Create(const char* className, const char* windowName) {
  // An object whose window has gone, by WM_CLOSE for example, may create another.
  if (hwnd_ != nullptr && IsWindow(hwnd_)) return false;
  hwnd_ = nullptr;
  HWND h = CreateWindow(className, windowName, [this](HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
    // WM_CREATE arrives before CreateWindow returns, and WndProc needs the handle by then.
    if (hwnd_ == nullptr) hwnd_ = w;
    return WndProc(msg, wParam, lParam);
  });
  hwnd_ = h;
  return h != nullptr;
}

bool Window::Destroy() {
  if (hwnd_ == nullptr) return false;
  const bool ok = DestroyWindow(hwnd_);
  if (ok) hwnd_ = nullptr;
  return ok;
}

LRESULT Window::WndProc(UINT msg, WPARAM wParam, LPARAM lParam) { return DefWindowProc(hwnd_, msg, wParam, lParam); }

// ---------------------------------------------------------------------------------------------
// Timers
// ---------------------------------------------------------------------------------------------

UINT_PTR SetTimer(HWND hwnd, UINT_PTR idEvent, UINT elapseMs, TIMERPROC timerProc) {
  if (hwnd != nullptr) {
    auto w = LookupWindow(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    std::lock_guard<std::mutex> hold(w->queue->lock);
    if (!detail::SetTimerLocked(*w->queue, hwnd, idEvent, elapseMs, timerProc)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    // 0 means failure, so a timer with id 0 reports 1.
    return idEvent != 0 ? idEvent : 1;
  }
  auto& t = detail::T();
  std::lock_guard<std::mutex> holdIds(t.timersLock);
  if (idEvent != 0) {
    auto it = t.timerThread.find(idEvent);
    if (it != t.timerThread.end()) {
      // A live id is reset on the queue of the thread that owns it, which need not be the caller.
      // If that thread has ended, the caller gets a fresh timer with a new id.
      if (auto q = LookupQueue(it->second)) {
        std::lock_guard<std::mutex> hold(q->lock);
        if (detail::SetTimerLocked(*q, nullptr, idEvent, elapseMs, timerProc)) return idEvent;
      }
      t.timerThread.erase(it);
    }
  }
  Queue& q = MyQueue();
  const UINT_PTR id = detail::NewTimerIdLocked(t);
  std::lock_guard<std::mutex> hold(q.lock);
  if (!detail::SetTimerLocked(q, nullptr, id, elapseMs, timerProc)) return 0;
  t.timerThread[id] = q.threadId;
  return id;
}

// Sets a timer that ticks on the given thread's queue. An idEvent that is not already a timer of
// that thread is ignored and a fresh id returned, so callers must keep the result.
UINT_PTR SetThreadTimer(DWORD threadId, UINT_PTR idEvent, UINT elapseMs, TIMERPROC timerProc) {
  auto q = LookupQueue(threadId);
  if (!q) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return 0;
  }
  auto& t = detail::T();
  std::lock_guard<std::mutex> holdIds(t.timersLock);
  auto it = t.timerThread.find(idEvent);
  const bool reset = idEvent != 0 && it != t.timerThread.end() && it->second == threadId;
  const UINT_PTR id = reset ? idEvent : detail::NewTimerIdLocked(t);
  std::lock_guard<std::mutex> hold(q->lock);
  if (!detail::SetTimerLocked(*q, nullptr, id, elapseMs, timerProc)) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return 0;
  }
  t.timerThread[id] = threadId;
  return id;
}

bool KillTimer(HWND hwnd, UINT_PTR idEvent) {
  if (hwnd != nullptr) {
    auto w = LookupWindow(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return false;
    }
    std::lock_guard<std::mutex> hold(w->queue->lock);
    return detail::KillTimerLocked(*w->queue, hwnd, idEvent);
  }
  auto& t = detail::T();
  std::lock_guard<std::mutex> holdIds(t.timersLock);
  auto it = t.timerThread.find(idEvent);
  if (it == t.timerThread.end()) return false;
  const DWORD owner = it->second;
  // Forgotten before the queue is asked, so a timer whose thread has ended leaves no entry.
  t.timerThread.erase(it);
  auto q = LookupQueue(owner);
  if (!q) return false;
  std::lock_guard<std::mutex> hold(q->lock);
  return detail::KillTimerLocked(*q, nullptr, idEvent);
}

}  // namespace win
