// Helpers shared by the platform_thread tests.
#pragma once

#include <functional>

#include "platform/thread.h"

namespace win::test {

// Only stops a hung run.
constexpr DWORD kHangMs = 10000;

// A thread with a queue running a GetMessage loop until WM_QUIT. setup runs on it first (for
// example to create its windows); the constructor returns once setup has run.
class LoopThread {
 public:
  explicit LoopThread(std::function<void()> setup = {}) {
    HANDLE ready = CreateEvent(false, false);
    thread_ = CreateThread(
        [this, ready, setup = std::move(setup)]() -> DWORD {
          MSG msg;
          PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
          if (setup) setup();
          SetEvent(ready);
          while (GetMessage(&msg, nullptr, 0, 0) > 0) DispatchMessage(&msg);
          return static_cast<DWORD>(msg.wParam);
        },
        0, &id_);
    WaitForSingleObject(ready, kHangMs);
    CloseHandle(ready);
  }
  ~LoopThread() { Stop(); }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Ends the loop and waits for the thread; true when it ended in time.
  bool Stop() {
    if (thread_ == nullptr) return true;
    PostThreadMessage(id_, WM_QUIT, 0, 0);
    const bool ended = WaitForSingleObject(thread_, kHangMs) == WAIT_OBJECT_0;
    CloseHandle(thread_);
    thread_ = nullptr;
    return ended;
  }
  DWORD id() const { return id_; }
  HANDLE handle() const { return thread_; }

 private:
  HANDLE thread_ = nullptr;
  DWORD id_ = 0;
};

// Runs body on a fresh thread (its own queue, handler and timers) and waits for it.
inline void OnNewThread(std::function<void()> body) {
  HANDLE t = CreateThread([&body]() -> DWORD {
    body();
    return 0;
  });
  WaitForSingleObject(t, kHangMs);
  CloseHandle(t);
}

}  // namespace win::test
