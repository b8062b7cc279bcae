// What the in-process router tests share: running the calls posted to the test's thread.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/objlink.h"
#include "platform/test_time.h"

namespace routertest {

// Runs calls posted to this thread until cond holds (a generous limit only stops a hung run).
inline bool PumpUntil(const std::function<bool()>& cond) {
  return win::TestWaitUntil(cond, 30000, [] {
    win::MSG m;
    while (win::PeekMessage(&m, nullptr, 0, 0, win::PM_REMOVE)) win::DispatchMessage(&m);
    win::Sleep(1);
  });
}
// Lets what is under way settle, so that a check after it sees that nothing more came.
inline void Settle() {
  const win::DWORD until = win::GetTickCount() + 200;
  PumpUntil([&] { return static_cast<std::int32_t>(win::GetTickCount() - until) >= 0; });
}

}  // namespace routertest
