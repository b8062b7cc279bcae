/*
 * Ticks a driver periodically from its own thread, telling it first how much time has passed; Wake
 * brings the next tick forward.
 */
#include "link/TimerThread.h"

#include <chrono>

namespace devlink {

SimulatedTimerThread::SimulatedTimerThread(uint32_t periodMs)
    : periodMs_(periodMs == 0 ? 1 : periodMs), thread_([this] { Run(); }) {}

SimulatedTimerThread::~SimulatedTimerThread() {
  {
    std::lock_guard<std::mutex> l(lock_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SimulatedTimerThread::Wake() {
  {
    std::lock_guard<std::mutex> l(lock_);
    woken_ = true;
  }
  cv_.notify_all();
}

void SimulatedTimerThread::Run() {
  using namespace std::chrono;
  auto last = steady_clock::now();
  std::unique_lock<std::mutex> l(lock_);
  while (!stop_) {
    cv_.wait_for(l, milliseconds(periodMs_), [this] { return stop_ || woken_; });
    if (stop_) break;
    woken_ = false;
    // Unlocked during the tick so that Wake and the destructor need not wait for it. A Wake in
    // that time leaves woken_ set, and the next wait returns at once.
    l.unlock();
    // Whole milliseconds only; the rest counts towards the next tick.
    const auto now = steady_clock::now();
    const auto ms = duration_cast<milliseconds>(now - last);
    last += ms;
    driver_.Advance(static_cast<uint32_t>(ms.count()));
    driver_.Tick();
    l.lock();
  }
}

}  // namespace devlink
