/*
 * Runs software timers off a driver's raw tick counter. Advance moves the counter, and Tick picks
 * at most one expired timer from the clock's list and fires its event. Start puts a timer on the
 * list, and the destructors take it off. lock_ guards the list, while fireLock_ is held for the
 * whole of a fire, so that a timer's destructor on another thread waits for the callback to end.
 * Where both are taken, fireLock_ comes first.
 */
#include "link/Clock.h"

#include "link/Diag.h"

namespace devlink {
namespace {
std::atomic<ReferenceClock*> g_processClock{nullptr};
}

RTClockDriver::RTClockDriver(uint32_t period) : period_(period) {}

uint32_t RTClockDriver::Now() {
  std::lock_guard<std::mutex> lock(nowLock_);
  uint32_t raw = GetTime();
  // A reading below the last one is taken as a wrap of the raw counter, so Now must be called at
  // least once per period or a wrap is missed.
  if (raw < lastRaw_) epoch_ += period_ + 1;
  lastRaw_ = raw;
  return epoch_ + raw;
}

void RTClockDriver::Advance(uint32_t ms) {
  uint32_t sum = raw_.load(std::memory_order_relaxed) + ms;
  raw_.store(sum >= period_ ? 0 : sum, std::memory_order_relaxed);
}

void RTClockDriver::Tick() {
  ReferenceClock* clock = clock_;
  if (clock == nullptr) return;
  std::lock_guard<std::recursive_mutex> fire(clock->fireLock_);
  Timer* due = nullptr;
  {
    std::lock_guard<std::mutex> lock(clock->lock_);
    uint32_t raw = GetTime();
    for (Timer* t = clock->head_; t != nullptr; t = t->next_) {
      uint32_t elapsed = raw >= t->startTick_ ? raw - t->startTick_ : period_ - t->startTick_ + raw;
      if (elapsed < t->interval_) continue;
      clock->Unlink(t);
      if (t->periodic_) {
        // A periodic timer restarts from the current tick and goes to the tail. Since one Tick
        // fires one timer, this gives the other expired timers their turn.
        t->startTick_ = raw;
        clock->Append(t);
      } else {
        t->active_ = false;
      }
      due = t;
      break;
    }
  }
  // lock_ is already released here, so a callback may call Start, on this timer too, without
  // deadlock.
  if (due != nullptr) due->expired_.Fire();
}

ReferenceClock::ReferenceClock(const char* name, RTClockDriver* driver)
    : Register(name, 0), driver_(driver) {
  if (driver_ != nullptr) driver_->clock_ = this;
}

ReferenceClock::~ReferenceClock() {
  if (g_processClock.load() == this) g_processClock = nullptr;
  if (driver_ != nullptr && driver_->clock_ == this) driver_->clock_ = nullptr;
  std::lock_guard<std::recursive_mutex> fire(fireLock_);
  std::lock_guard<std::mutex> lock(lock_);
  if (head_ != nullptr) Diag("Reference clock destructing with timers on it: %s");
  while (head_ != nullptr) {
    Timer* t = head_;
    Unlink(t);
    t->active_ = false;
    // With clock_ cleared, the Timer destructor skips its own locking; it would otherwise lock
    // lock_ a second time on this thread.
    t->clock_ = nullptr;
    delete t;
  }
}

bool ReferenceClock::HasActiveTimers() {
  std::lock_guard<std::mutex> lock(lock_);
  return head_ != nullptr;
}

void ReferenceClock::SetProcessClock(ReferenceClock* clock) { g_processClock = clock; }

uint32_t ReferenceClock::ProcessNow() {
  ReferenceClock* c = g_processClock.load(std::memory_order_acquire);
  return (c != nullptr && c->driver_ != nullptr) ? c->driver_->Now() : 0;
}

void ReferenceClock::Append(Timer* t) {
  t->next_ = nullptr;
  t->prev_ = tail_;
  if (tail_ != nullptr) tail_->next_ = t; else head_ = t;
  tail_ = t;
}

void ReferenceClock::Unlink(Timer* t) {
  if (t->prev_ != nullptr) t->prev_->next_ = t->next_; else head_ = t->next_;
  if (t->next_ != nullptr) t->next_->prev_ = t->prev_; else tail_ = t->prev_;
  t->next_ = t->prev_ = nullptr;
}

Timer::Timer(const char* name, ReferenceClock* clock, bool periodic)
    : Register(name, 0), periodic_(periodic), clock_(clock) {}

Timer::~Timer() {
  if (clock_ != nullptr) {
    std::lock_guard<std::recursive_mutex> fire(clock_->fireLock_);
    std::lock_guard<std::mutex> lock(clock_->lock_);
    if (active_) clock_->Unlink(this);
    active_ = false;
  }
}

void Timer::Start(uint32_t ms) {
  if (clock_ == nullptr) return;
  std::lock_guard<std::mutex> lock(clock_->lock_);
  if (active_) {
    clock_->Unlink(this);
    active_ = false;
  }
  // An interval of 0 only stops a running timer.
  if (ms == 0) return;
  interval_ = ms;
  startTick_ = clock_->driver_ != nullptr ? clock_->driver_->GetTime() : 0;
  clock_->Append(this);
  active_ = true;
}

}  // namespace devlink
