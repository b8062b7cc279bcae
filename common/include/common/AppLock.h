// The process lifetime lock: counts live served objects and class-factory locks, and tells the
// main window (or the main thread) when the count returns to zero.
#pragma once

#include "platform/thread.h"

constexpr win::UINT WM_UNLOCKED_AND_OUT = win::WM_USER + 0x403;  // 0x803

class CAppLock {
 public:
  virtual ~CAppLock() = default;

  static void LockApp();
  static void UnlockApp();
  // The count now (a WM_UNLOCKED_AND_OUT may be stale by the time it is handled).
  static win::LONG LockCount();
};
