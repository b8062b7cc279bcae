/*
 * Checks that CCriticalSectionObj enters a critical section at most once per object and leaves it
 * only if it entered. Each outcome is seen both from the object's own flag and, where there is a
 * real section, from a second thread that tries to enter it.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "link/CriticalSectionObj.h"

namespace {

// True when another thread can take the section right now.
bool FreeForOthers(win::CRITICAL_SECTION* cs) {
  std::atomic<bool> took{false};
  win::HANDLE t = win::CreateThread([&]() -> win::DWORD {
    if (win::TryEnterCriticalSection(cs)) {
      took = true;
      win::LeaveCriticalSection(cs);
    }
    return 0;
  });
  win::WaitForSingleObject(t, win::INFINITE);
  win::CloseHandle(t);
  return took;
}

TEST(CriticalSectionObj, LockNowHoldsUntilScopeEnds) {
  win::CRITICAL_SECTION cs;
  {
    CCriticalSectionObj lock(&cs, "m_gTransportLock");
    EXPECT_TRUE(lock.IsLocked());
    EXPECT_EQ(lock.Name(), "m_gTransportLock");
    EXPECT_FALSE(FreeForOthers(&cs));
  }
  EXPECT_TRUE(FreeForOthers(&cs));
}

// With false as the third argument, construction leaves the section alone.
TEST(CriticalSectionObj, WithoutLockNowNothingIsEnteredUntilLock) {
  win::CRITICAL_SECTION cs;
  {
    CCriticalSectionObj lock(&cs, "deferred", false);
    EXPECT_FALSE(lock.IsLocked());
    EXPECT_TRUE(FreeForOthers(&cs));
    lock.Lock();
    lock.Lock();  // the flag keeps it from entering twice
    EXPECT_TRUE(lock.IsLocked());
    EXPECT_FALSE(FreeForOthers(&cs));
  }
  EXPECT_TRUE(FreeForOthers(&cs));
}

TEST(CriticalSectionObj, UnlockThenDestroyLeavesOnce) {
  win::CRITICAL_SECTION cs;
  win::EnterCriticalSection(&cs);  // an outer hold by this thread that must survive
  {
    CCriticalSectionObj lock(&cs, "inner");
    lock.Unlock();
    lock.Unlock();
    EXPECT_FALSE(lock.IsLocked());
  }
  // The hold count goes from 1 to 2 and back to 1. Had the second Unlock or the destructor left
  // again, it would be 0 and the other thread would get in.
  EXPECT_FALSE(FreeForOthers(&cs));  // the outer hold is still there
  win::LeaveCriticalSection(&cs);
  EXPECT_TRUE(FreeForOthers(&cs));
}

TEST(CriticalSectionObj, TwoHoldersNestOnOneThread) {
  win::CRITICAL_SECTION cs;
  {
    CCriticalSectionObj outer(&cs, "outer");
    {
      CCriticalSectionObj inner(&cs, "inner");
      EXPECT_TRUE(inner.IsLocked());
    }
    EXPECT_FALSE(FreeForOthers(&cs));
  }
  EXPECT_TRUE(FreeForOthers(&cs));
}

TEST(CriticalSectionObj, NullSectionOnlyTracksTheFlag) {
  // Construction with no section leaves the flag false, although locking at once is the default.
  CCriticalSectionObj lock(nullptr, nullptr);
  EXPECT_FALSE(lock.IsLocked());
  lock.Lock();
  EXPECT_TRUE(lock.IsLocked());
  lock.Unlock();
  EXPECT_FALSE(lock.IsLocked());
}

}  // namespace
