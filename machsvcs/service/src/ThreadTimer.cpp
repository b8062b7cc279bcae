/*
 * Runs a function once after a delay through a timer that has no window: Arm enters the object in
 * a shared map under its timer id, TimerProc finds it there again, and Stop takes it out.
 */
#include "service/ThreadTimer.h"

#include <map>
#include <mutex>

namespace machsvcs {
namespace {

std::mutex timersLock;
std::map<win::UINT_PTR, ThreadTimer*>& Timers() {
  static std::map<win::UINT_PTR, ThreadTimer*> timers;
  return timers;
}

}  // namespace

bool ThreadTimer::Arm(uint32_t ms, std::function<void()> fire) {
  Stop();
  id_ = win::SetTimer(nullptr, 0, win::ScaledTimeout(ms), &ThreadTimer::TimerProc);
  if (id_ == 0) return false;
  fire_ = std::move(fire);
  std::lock_guard<std::mutex> l(timersLock);
  Timers()[id_] = this;
  return true;
}

void ThreadTimer::Stop() {
  if (id_ == 0) return;
  win::KillTimer(nullptr, id_);
  {
    std::lock_guard<std::mutex> l(timersLock);
    Timers().erase(id_);
  }
  id_ = 0;
  fire_ = nullptr;
}

void ThreadTimer::TimerProc(win::HWND, win::UINT, win::UINT_PTR id, win::DWORD) {
  ThreadTimer* self = nullptr;
  {
    std::lock_guard<std::mutex> l(timersLock);
    auto it = Timers().find(id);
    if (it != Timers().end()) self = it->second;
  }
  if (self == nullptr || self->id_ != id) return;
  // Moved out first, because Stop clears fire_. Nothing touches self after Stop, so the function
  // may arm the timer again.
  std::function<void()> fire = std::move(self->fire_);
  self->Stop();  // one shot; the function may arm it again
  if (fire) fire();
}

}  // namespace machsvcs
