// Tick count, debugger output, critical sections, interlocked operations, the time-out divisor.
#include <gtest/gtest.h>

#include <vector>

#include "platform/thread.h"
#include "test_util.h"

namespace win {
namespace {

using test::kHangMs;

TEST(TickCount, WrapsAndUnsignedDifferencesStayRight) {
  // Put the count 30 ms before its wrap (again, when a stall of the machine passed the wrap first).
  DWORD before = 0;
  // The offset makes the count read 0xFFFFFFE1, 30 ms short of 0xFFFFFFFF. A stall longer than
  // that gives a small value after the wrap, which fails the range test and starts another
  // attempt.
  for (int attempt = 0; attempt < 100 && before <= 0xFFFFFFFFu - 40; ++attempt) {
    SetTickCountOffsetForTesting(0);
    const DWORD raw = GetTickCount();
    SetTickCountOffsetForTesting(0xFFFFFFFFu - 30 - raw);
    before = GetTickCount();
  }
  ASSERT_GT(before, 0xFFFFFFFFu - 40);
  Sleep(80);
  const DWORD after = GetTickCount();
  SetTickCountOffsetForTesting(0);
  EXPECT_LT(after, before);  // wrapped
  // Unsigned subtraction works modulo 2^32, so the wrap cancels out: with before at 0xFFFFFFE1 and
  // after at 49, the difference is 80.
  const DWORD elapsed = after - before;
  EXPECT_GE(elapsed, 80u);
  EXPECT_LT(elapsed, 80u + kHangMs);
}

TEST(TickCount, MessageTimeUsesTheSameCount) {
  test::OnNewThread([] {
    SetTickCountOffsetForTesting(0x80000000u);
    MSG msg;
    PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0);  // no queue yet: fails
    // This peek gives the thread its queue, so the second post is accepted where the first was
    // refused.
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    const DWORD before = GetTickCount();
    PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0);
    ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    // If the message time left out the offset, the two would lie about 2^31 apart. A time earlier
    // than before would also fail, since the unsigned difference turns huge.
    EXPECT_LE(msg.time - before, 1000u);
    SetTickCountOffsetForTesting(0);
  });
}

TEST(DebugOutput, SinksOffMemoryAndStderr) {
  SetDebugSink(DebugSink::Memory);
  // Drains what earlier output may have left, so the empty result below speaks for the dropped
  // string alone.
  TakeDebugOutput();
  SetDebugSink(DebugSink::Off);
  OutputDebugString("dropped\n");
  SetDebugSink(DebugSink::Memory);
  EXPECT_EQ(TakeDebugOutput(), "");
  OutputDebugString("one ");
  OutputDebugString(std::string("two\n"));
  OutputDebugString(nullptr);
  EXPECT_EQ(TakeDebugOutput(), "one two\n");
  EXPECT_EQ(TakeDebugOutput(), "");  // read clears
  SetDebugSink(DebugSink::Stderr);
  testing::internal::CaptureStderr();
  OutputDebugString("to stderr\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr\n");
  SetDebugSink(DebugSink::Off);
  EXPECT_EQ(GetDebugSink(), DebugSink::Off);
}

TEST(CriticalSection, RecursiveAndExclusive) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);  // the same thread again
  // Starts true so that a thread that never ran fails the check below.
  bool otherGotIt = true;
  HANDLE t = CreateThread([&]() -> DWORD {
    otherGotIt = TryEnterCriticalSection(&cs);
    if (otherGotIt) LeaveCriticalSection(&cs);
    return 0;
  });
  WaitForSingleObject(t, kHangMs);
  CloseHandle(t);
  EXPECT_FALSE(otherGotIt);
  // Each enter needs its own leave; after the first one the section is still held.
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  LeaveCriticalSection(&cs);
  DeleteCriticalSection(&cs);

  // Many threads adding under the class-library section.
  CCriticalSection section;
  // A plain long, so only the section keeps increments from being lost: 4 threads times 10000
  // rounds must give exactly 40000.
  long total = 0;
  std::vector<HANDLE> threads;
  for (int i = 0; i < 4; ++i) {
    threads.push_back(CreateThread([&]() -> DWORD {
      for (int n = 0; n < 10000; ++n) {
        section.Lock();
        ++total;
        section.Unlock();
      }
      return 0;
    }));
  }
  for (HANDLE h : threads) {
    WaitForSingleObject(h, kHangMs);
    CloseHandle(h);
  }
  EXPECT_EQ(total, 40000);
}

// Increment and decrement return the new value, while the exchange calls return the old one. The
// value goes 5, 6, 5, 9, 12, stays 12 when compared with 7, then becomes 1.
TEST(Interlocked, Operations) {
  LONG v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 9);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 7), 12);  // no match: unchanged
  EXPECT_EQ(v, 12);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 12), 12);
  EXPECT_EQ(v, 1);
}

TEST(ScaledTimeout, OneInjectionPoint) {
  struct Case {
    DWORD divisor, ms, expect;
  };
  // 60000 / 100 gives 600, but 50 / 100 would round down to 0 and turn a wait into a mere poll, so
  // it is raised to 1. A time of 0 and INFINITE keep their meaning, and a divisor of 0 leaves the
  // time unscaled.
  for (const Case& c : {Case{1, 60000, 60000}, Case{100, 60000, 600}, Case{100, 50, 1}, Case{100, 0, 0},
                        Case{100, INFINITE, INFINITE}, Case{0, 5000, 5000}}) {
    SetTimeoutDivisorForTesting(c.divisor);
    EXPECT_EQ(ScaledTimeout(c.ms), c.expect) << c.divisor << " " << c.ms;
  }
  SetTimeoutDivisorForTesting(1);
}

}  // namespace
}  // namespace win
