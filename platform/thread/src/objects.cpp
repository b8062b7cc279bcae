// Kernel objects (events, mutexes, threads, descriptors), handles and waits.
#include <poll.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <thread>
#include <unordered_map>

#include "internal.h"

namespace win {
namespace detail {

namespace {

// Maps handles to shared kernel objects and lets threads sleep until one or all of a set can be
// taken. Calls that act on an object's state fetch a shared_ptr under the table lock, then work
// under the one object lock. Wait leaves the calling thread's waker on each object; SetEvent,
// ReleaseMutex, AbandonMutexes and the end of RunThread wake what is listed there. A wake hands
// nothing over: the woken thread looks again and takes the object itself, or sleeps on. The same
// Wait serves the message queues, running sent messages and watching for input between looks.
struct EventObj : KernelObject {
  EventObj(bool manual, bool initial) : KernelObject(Kind::Event), manualReset(manual), signalled(initial) {}
  const bool manualReset;
  bool signalled;
};

// Level-triggered: taking it changes nothing, so it stays signalled for as long as poll reports
// something. The descriptor is borrowed, and closing the handle leaves it open.
struct FdObj : KernelObject {
  FdObj(int f, short ev) : KernelObject(Kind::Fd), fd(f), events(ev) {}
  const int fd;
  const short events;
};

// Held by the handle table and by the running thread, so either may go first: closing the handle
// does not stop the thread, and an open handle still gives the exit code afterwards.
struct ThreadObj : KernelObject {
  ThreadObj() : KernelObject(Kind::Thread) {}
  DWORD id = 0;
  std::function<DWORD()> proc;
  // Guarded by the object lock.
  bool ended = false;
  DWORD exitCode = STILL_ACTIVE;
  int priority = THREAD_PRIORITY_NORMAL;
  DWORD suspendCount = 0;
  std::condition_variable resumed;  // with the object lock
};

// Handles are never reused: a closed handle stays invalid.
struct HandleTable {
  std::mutex lock;
  std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects;
  // Handles run 4, 8, 12 and so on; null is left to mean failure.
  std::uintptr_t next = 4;
};
HandleTable& Handles() {
  static auto* t = new HandleTable;  // outlives threads still running at exit
  return *t;
}

HANDLE AddHandle(std::shared_ptr<KernelObject> object) {
  auto& t = Handles();
  std::lock_guard<std::mutex> hold(t.lock);
  const std::uintptr_t key = t.next;
  t.next += 4;
  t.objects.emplace(key, std::move(object));
  return reinterpret_cast<HANDLE>(key);
}

// Wakes each listed thread, even for an auto-reset event or a mutex that one thread alone can
// take. The first to get the object lock takes it; the others find it gone and sleep again.
void WakeWaitersLocked(KernelObject& object, PendingWakes& wakes) {
  for (const auto& w : object.waiters) wakes.Add(w);
}

template <typename T>
std::shared_ptr<T> LookupAs(HANDLE h, KernelObject::Kind kind) {
  auto object = LookupHandle(h);
  if (!object || object->kind != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return std::static_pointer_cast<T>(object);
}

// Under the object lock: whether the calling thread could take the object now. ready holds the
// poll result of a descriptor object.
bool IsSignalledLocked(const KernelObject& object, short ready) {
  switch (object.kind) {
    case KernelObject::Kind::Event:
      return static_cast<const EventObj&>(object).signalled;
    case KernelObject::Kind::Mutex: {
      const auto& m = static_cast<const MutexObj&>(object);
      return m.owner == 0 || m.owner == GetCurrentThreadId();
    }
    case KernelObject::Kind::Thread:
      return static_cast<const ThreadObj&>(object).ended;
    case KernelObject::Kind::Fd:
      return ready != 0;
  }
  return false;
}

// Under the object lock: takes a signalled object; true when it was an abandoned mutex.
bool TakeLocked(const std::shared_ptr<KernelObject>& object) {
  switch (object->kind) {
    case KernelObject::Kind::Event: {
      auto& e = static_cast<EventObj&>(*object);
      if (!e.manualReset) e.signalled = false;
      return false;
    }
    case KernelObject::Kind::Mutex: {
      auto m = std::static_pointer_cast<MutexObj>(object);
      const bool abandoned = m->abandoned;
      m->abandoned = false;
      // Nested takes only raise the count. The first also enters the mutex in the thread's owned
      // list, from which AbandonMutexes frees it if the thread ends without releasing it.
      if (m->count++ == 0) {
        m->owner = GetCurrentThreadId();
        Self().owned.push_back(m);
      }
      return abandoned;
    }
    default:
      return false;
  }
}

}  // namespace

// One lock serves all objects, so that a wait for all can test and take several in one step with
// no order among locks to keep.
std::mutex& ObjectLock() {
  static auto* m = new std::mutex;
  return *m;
}

// The returned reference keeps the object alive if another thread closes the handle meanwhile. No
// last error is set here; callers do that.
std::shared_ptr<KernelObject> LookupHandle(HANDLE h) {
  auto& t = Handles();
  std::lock_guard<std::mutex> hold(t.lock);
  auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(h));
  if (it == t.objects.end()) return nullptr;
  return it->second;
}

// Frees what an ending thread still owned, whatever its nesting count. The next thread to take
// such a mutex gets WAIT_ABANDONED_0 once, as TakeLocked clears the mark.
void AbandonMutexes(ThreadState& state) {
  // Declared before the guard, so it is destroyed after the lock is released. The same order is
  // kept wherever wakes are collected.
  PendingWakes wakes;
  std::lock_guard<std::mutex> hold(ObjectLock());
  for (auto& m : state.owned) {
    m->owner = 0;
    m->count = 0;
    m->abandoned = true;
    WakeWaitersLocked(*m, wakes);
  }
  state.owned.clear();
}

// Each pass runs sent messages, looks at descriptors, queue and objects, and sleeps only if none
// of them ends the wait. Objects are tried before input and both before the time-out, so a
// time-out of 0 still makes one full look.
DWORD Wait(const WaitRequest& r) {
  const std::size_t count = r.objects.size();
  const bool timed = r.timeoutMs != INFINITE;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timed ? r.timeoutMs : 0);
  ThreadState& self = Self();
  Waker& waker = *self.waker;

  // Descriptors of Fd objects go after the waker's in the poll set. Callers check the count.
  std::array<pollfd, 1 + MAXIMUM_WAIT_OBJECTS> fds;
  std::array<int, MAXIMUM_WAIT_OBJECTS> fdSlot;
  std::array<short, MAXIMUM_WAIT_OBJECTS> ready{};
  std::size_t nfds = 1;
  fds[0] = pollfd{waker.fd(), POLLIN, 0};
  for (std::size_t i = 0; i < count; ++i) {
    fdSlot[i] = -1;
    if (r.objects[i]->kind == KernelObject::Kind::Fd) {
      const auto& f = static_cast<const FdObj&>(*r.objects[i]);
      // For an event, a descriptor, a mutex and a descriptor, fdSlot becomes -1, 1, -1, 2 and nfds
      // ends at 3; slot 0 is the waker's.
      fdSlot[i] = static_cast<int>(nfds);
      fds[nfds++] = pollfd{f.fd, f.events, 0};
    }
  }
  const bool haveFds = nfds > 1;

  bool fdsPolled = false;  // fds[1..] hold the answer of the last ppoll
  bool registered = false;
  auto unregisterLocked = [&] {
    if (!registered) return;
    for (const auto& o : r.objects) {
      auto& w = o->waiters;
      w.erase(std::find_if(w.begin(), w.end(), [&](const auto& p) { return p.get() == &waker; }));
    }
    registered = false;
  };
  auto unregister = [&] {
    if (!registered) return;
    std::lock_guard<std::mutex> hold(ObjectLock());
    unregisterLocked();
  };
  // Input that ends the wait is no longer new (as after a look at the queue).
  auto stopSleeping = [&](bool tookInput = false) {
    if (r.queue == nullptr) return;
    std::lock_guard<std::mutex> hold(r.queue->lock);
    r.queue->sleeping = false;
    if (tookInput) r.queue->newBits &= ~r.wakeMask;
  };
  auto finish = [&](DWORD result, bool tookInput = false) {
    unregister();
    stopSleeping(tookInput);
    return result;
  };

  for (;;) {
    const std::uint32_t seen = waker.Count();  // before any look, so no wake is missed
    const Clock::time_point now = Clock::now();
    const bool expired = timed && now >= deadline;

    bool ranSent = false;
    if (r.queue != nullptr) ranSent = r.queue->RunSent();
    // The acquire pairs with the release in Complete, so the result and error of the answered
    // message are visible once done reads true.
    if (r.done != nullptr && r.done->load(std::memory_order_acquire)) return finish(kWaitDone);

    if (haveFds) {
      // Right after a ppoll its answer is fresh: no second look.
      if (!fdsPolled) {
        for (std::size_t k = 1; k < nfds; ++k) fds[k].revents = 0;
        ::poll(fds.data() + 1, nfds - 1, 0);
      }
      fdsPolled = false;
      for (std::size_t i = 0; i < count; ++i) {
        if (fdSlot[i] < 0) continue;
        const short rev = fds[static_cast<std::size_t>(fdSlot[i])].revents;
        // The descriptor is not open. Waiting on would make ppoll return at once each time, so the
        // wait fails instead.
        if (rev & POLLNVAL) {
          SetLastError(ERROR_INVALID_HANDLE);
          return finish(WAIT_FAILED);
        }
        // Also nonzero for POLLERR and POLLHUP, which poll reports unasked, so a broken descriptor
        // counts as signalled too.
        ready[i] = rev;
      }
    }

    // Input of the queue; the owner marks itself sleeping before looking, so that a post after
    // the look wakes it.
    bool input = false;
    bool sentWaiting = false;  // sent after RunSent looked: run it rather than sleep
    std::optional<Clock::time_point> nextDue;
    if (r.queue != nullptr) {
      Queue& q = *r.queue;
      std::lock_guard<std::mutex> hold(q.lock);
      sentWaiting = !q.sent.empty();
      // Comes before newBits is read, as a timer found due here adds QS_TIMER to it. nextDue is
      // asked for only if timers can end this wait.
      const DWORD status = q.StatusLocked(now, (r.wakeMask & QS_TIMER) ? &nextDue : nullptr);
      // By default only input that arrived since the last look counts: a message peeked at and
      // left in the queue does not end the wait unless inputAvailable is set.
      const DWORD bits = r.inputAvailable ? (status | q.newBits) : q.newBits;
      input = (bits & r.wakeMask) != 0 || (ranSent && (r.wakeMask & QS_SENDMESSAGE) != 0);
      q.sleeping = true;
      // Sent messages wake the thread whatever the caller's mask, since their senders are blocked
      // until they are run.
      q.sleepMask = r.wakeMask | QS_SENDMESSAGE;
    }

    DWORD result = WAIT_TIMEOUT;
    bool taken = false;
    if (count > 0) {
      std::lock_guard<std::mutex> hold(ObjectLock());
      if (r.waitAll) {
        bool all = true;
        // All are tested first and taken afterwards under the same lock, so a wait for all never
        // holds part of its set.
        for (std::size_t i = 0; i < count && all; ++i) all = IsSignalledLocked(*r.objects[i], ready[i]);
        // With a wake mask, a wait for all also needs input.
        if (all && (r.wakeMask == 0 || input)) {
          // count stands for none abandoned; otherwise the lowest index is kept. With objects 1
          // and 2 of 3 abandoned the result is WAIT_ABANDONED_0 + 1.
          DWORD abandoned = count;
          for (std::size_t i = 0; i < count; ++i) {
            if (TakeLocked(r.objects[i]) && abandoned == count) abandoned = static_cast<DWORD>(i);
          }
          taken = true;
          result = abandoned == count ? WAIT_OBJECT_0 : WAIT_ABANDONED_0 + abandoned;
        }
      } else {
        for (std::size_t i = 0; i < count && !taken; ++i) {
          if (IsSignalledLocked(*r.objects[i], ready[i])) {
            const bool abandoned = TakeLocked(r.objects[i]);
            taken = true;
            result = (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(i);
          }
        }
      }
      if (taken) {
        unregisterLocked();
      } else if (!registered) {
        // Registered under the same lock hold as the failed look, so a SetEvent after it finds the
        // waker listed. The entries stay through later passes until the wait ends.
        for (const auto& o : r.objects) o->waiters.push_back(self.waker);
        registered = true;
      }
    }
    if (taken) {
      stopSleeping(r.waitAll && r.wakeMask != 0);
      return result;
    }

    // Input is numbered after the objects: with two handles it is WAIT_OBJECT_0 + 2.
    if (input && !r.waitAll) return finish(WAIT_OBJECT_0 + static_cast<DWORD>(count), true);
    if (expired) return finish(WAIT_TIMEOUT);
    if (sentWaiting) continue;

    // Sleep until woken, a descriptor is ready, the time-out, or the next timer.
    Clock::time_point until = Clock::time_point::max();
    if (timed) until = deadline;
    if (nextDue && *nextDue < until) until = *nextDue;
    // Spinning watches the waker alone, so it is skipped when a descriptor could become ready
    // meanwhile.
    if (!haveFds && waker.Spin(seen, std::min(until, Clock::now() + kMaxSpin))) continue;
    timespec ts{};
    timespec* tsp = nullptr;
    if (until != Clock::time_point::max()) {
      // The deadline may have passed since now was read, and ppoll refuses a negative time.
      const auto left = std::max(until - Clock::now(), Clock::duration::zero());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      // 1.5 s left gives 1500000000 ns, so tv_sec 1 and tv_nsec 500000000.
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
      tsp = &ts;
    }
    fdsPolled = waker.Block(seen, fds.data(), nfds, tsp);
  }
}

}  // namespace detail

using detail::KernelObject;
using detail::LookupHandle;
using detail::ObjectLock;

// A name is refused, since an object here can be reached by its handle alone.
HANDLE CreateEvent(void*, bool manualReset, bool initialState, const char* name) {
  if (name != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return detail::AddHandle(std::make_shared<detail::EventObj>(manualReset, initialState));
}

// Signals do not add up: an auto-reset event set twice before anyone waits lets one wait through.
bool SetEvent(HANDLE event) {
  auto e = detail::LookupAs<detail::EventObj>(event, KernelObject::Kind::Event);
  if (!e) return false;
  detail::PendingWakes wakes;
  std::lock_guard<std::mutex> hold(ObjectLock());
  e->signalled = true;
  detail::WakeWaitersLocked(*e, wakes);
  return true;
}

// A thread already woken but not yet through its look finds the event unset and sleeps again.
bool ResetEvent(HANDLE event) {
  auto e = detail::LookupAs<detail::EventObj>(event, KernelObject::Kind::Event);
  if (!e) return false;
  std::lock_guard<std::mutex> hold(ObjectLock());
  e->signalled = false;
  return true;
}

HANDLE CreateMutex(void*, bool initialOwner, const char* name) {
  if (name != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto m = std::make_shared<detail::MutexObj>();
  if (initialOwner) {
    std::lock_guard<std::mutex> hold(ObjectLock());
    m->owner = GetCurrentThreadId();
    m->count = 1;
    detail::Self().owned.push_back(m);
  }
  return detail::AddHandle(std::move(m));
}

bool ReleaseMutex(HANDLE mutex) {
  auto m = detail::LookupAs<detail::MutexObj>(mutex, KernelObject::Kind::Mutex);
  if (!m) return false;
  detail::PendingWakes wakes;
  std::lock_guard<std::mutex> hold(ObjectLock());
  if (m->owner != GetCurrentThreadId()) {
    SetLastError(ERROR_NOT_OWNER);
    return false;
  }
  // A mutex taken three times needs three releases; only the last frees it and wakes waiters.
  if (--m->count == 0) {
    m->owner = 0;
    auto& owned = detail::Self().owned;
    owned.erase(std::find(owned.begin(), owned.end(), m));
    detail::WakeWaitersLocked(*m, wakes);
  }
  return true;
}

HANDLE CreateFdEvent(int fd, short pollEvents) {
  if (fd < 0 || pollEvents == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return detail::AddHandle(std::make_shared<detail::FdObj>(fd, pollEvents));
}

bool CloseHandle(HANDLE handle) {
  std::shared_ptr<KernelObject> object;  // released outside the table lock
  auto& t = detail::Handles();
  std::lock_guard<std::mutex> hold(t.lock);
  auto it = t.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == t.objects.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  object = std::move(it->second);
  t.objects.erase(it);
  return true;
}

namespace {

// The limit on count keeps Wait inside its fixed arrays. On failure out may hold the objects
// already looked up; callers drop the request.
bool CollectHandles(DWORD count, const HANDLE* handles, std::vector<std::shared_ptr<KernelObject>>* out) {
  if (count > MAXIMUM_WAIT_OBJECTS || (count > 0 && handles == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  out->reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    auto object = LookupHandle(handles[i]);
    if (!object) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    out->push_back(std::move(object));
  }
  return true;
}

// A wait for all tests every entry before taking any, so a single signal would pass for both
// entries of an auto-reset event named twice.
bool HasDuplicates(const std::vector<std::shared_ptr<KernelObject>>& objects) {
  for (std::size_t i = 0; i < objects.size(); ++i) {
    for (std::size_t j = i + 1; j < objects.size(); ++j) {
      if (objects[i] == objects[j]) return true;
    }
  }
  return false;
}

}  // namespace

DWORD WaitForSingleObject(HANDLE handle, DWORD timeoutMs) {
  return WaitForMultipleObjects(1, &handle, false, timeoutMs);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD timeoutMs) {
  detail::WaitRequest r;
  if (count == 0 || !CollectHandles(count, handles, &r.objects)) {
    if (count == 0) SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  if (waitAll && HasDuplicates(r.objects)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  r.waitAll = waitAll;
  r.timeoutMs = timeoutMs;
  return detail::Wait(r);
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD timeoutMs,
                                DWORD wakeMask) {
  return MsgWaitForMultipleObjectsEx(count, handles, timeoutMs, wakeMask, waitAll ? MWMO_WAITALL : 0);
}

DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD timeoutMs, DWORD wakeMask,
                                  DWORD flags) {
  detail::WaitRequest r;
  if (!CollectHandles(count, handles, &r.objects)) return WAIT_FAILED;
  r.waitAll = (flags & MWMO_WAITALL) != 0;
  if (r.waitAll && HasDuplicates(r.objects)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // With a queue in the request, Wait runs sent messages and may also end for input;
  // WaitForMultipleObjects gives none and gets neither.
  r.queue = &detail::MyQueue();
  r.wakeMask = wakeMask;
  r.inputAvailable = (flags & MWMO_INPUTAVAILABLE) != 0;
  r.timeoutMs = timeoutMs;
  return detail::Wait(r);
}

// ---------------------------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------------------------

namespace {

void RunThread(std::shared_ptr<detail::ThreadObj> t) {
  detail::SetThreadIdOfNewThread(t->id);
  {
    std::unique_lock<std::mutex> hold(ObjectLock());
    // Sleeps here until ResumeThread brings the count to 0, so a suspended thread runs nothing of
    // proc.
    t->resumed.wait(hold, [&] { return t->suspendCount == 0; });
  }
  const DWORD exitCode = t->proc();
  // Frees what proc captured on this thread, before ended is set: whoever waits for the thread
  // finds that and EndThreadState finished.
  t->proc = nullptr;
  detail::EndThreadState();
  detail::PendingWakes wakes;
  std::lock_guard<std::mutex> hold(ObjectLock());
  t->exitCode = exitCode;
  t->ended = true;
  detail::WakeWaitersLocked(*t, wakes);
}

}  // namespace

HANDLE CreateThread(std::function<DWORD()> proc, DWORD creationFlags, DWORD* threadId, int priority) {
  if (!proc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto t = std::make_shared<detail::ThreadObj>();
  t->id = detail::NewThreadId();
  t->proc = std::move(proc);
  t->priority = priority;
  t->suspendCount = (creationFlags & CREATE_SUSPENDED) ? 1 : 0;
  // Written before the thread starts, so proc can already read it.
  if (threadId != nullptr) *threadId = t->id;
  HANDLE handle = detail::AddHandle(t);
  try {
    std::thread(RunThread, std::move(t)).detach();
  } catch (const std::system_error&) {
    // The thread did not start, so nothing would ever signal this handle; it is taken back.
    CloseHandle(handle);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return handle;
}

HANDLE CreateThread(void*, std::size_t, LPTHREAD_START_ROUTINE start, void* parameter, DWORD creationFlags,
                    DWORD* threadId) {
  if (start == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return CreateThread([start, parameter] { return start(parameter); }, creationFlags, threadId);
}

DWORD ResumeThread(HANDLE thread) {
  auto t = detail::LookupAs<detail::ThreadObj>(thread, KernelObject::Kind::Thread);
  if (!t) return 0xFFFFFFFFu;
  std::lock_guard<std::mutex> hold(ObjectLock());
  const DWORD previous = t->suspendCount;
  // Only the step from 1 to 0 lets the thread go; on a running thread the call changes nothing and
  // returns 0.
  if (previous > 0 && --t->suspendCount == 0) t->resumed.notify_all();
  return previous;
}

bool SetThreadPriority(HANDLE thread, int priority) {
  auto t = detail::LookupAs<detail::ThreadObj>(thread, KernelObject::Kind::Thread);
  if (!t) return false;
  std::lock_guard<std::mutex> hold(ObjectLock());
  t->priority = priority;
  return true;
}

int GetThreadPriority(HANDLE thread) {
  auto t = detail::LookupAs<detail::ThreadObj>(thread, KernelObject::Kind::Thread);
  if (!t) return 0x7FFFFFFF;  // THREAD_PRIORITY_ERROR_RETURN
  std::lock_guard<std::mutex> hold(ObjectLock());
  return t->priority;
}

bool GetExitCodeThread(HANDLE thread, DWORD* exitCode) {
  auto t = detail::LookupAs<detail::ThreadObj>(thread, KernelObject::Kind::Thread);
  if (!t || exitCode == nullptr) return false;
  // The value is STILL_ACTIVE until RunThread stores the result; a proc that returns that same
  // value looks as if it were still running.
  std::lock_guard<std::mutex> hold(ObjectLock());
  *exitCode = t->exitCode;
  return true;
}

DWORD GetThreadId(HANDLE thread) {
  auto t = detail::LookupAs<detail::ThreadObj>(thread, KernelObject::Kind::Thread);
  return t ? t->id : 0;
}

}  // namespace win
