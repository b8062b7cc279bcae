// A one-shot timer on the thread that arms it (a thread with a message queue): the function runs
// there when the time is up, unless the timer was stopped or armed again first.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/thread.h"

namespace machsvcs {

class ThreadTimer {
 public:
  ThreadTimer() = default;
  ~ThreadTimer() { Stop(); }
  ThreadTimer(const ThreadTimer&) = delete;
  ThreadTimer& operator=(const ThreadTimer&) = delete;

  // ms goes through win::ScaledTimeout. False when no timer could be set.
  bool Arm(uint32_t ms, std::function<void()> fire);
  void Stop();
  bool Armed() const { return id_ != 0; }

 private:
  static void TimerProc(win::HWND, win::UINT, win::UINT_PTR id, win::DWORD);

  win::UINT_PTR id_ = 0;
  std::function<void()> fire_;
};

}  // namespace machsvcs
