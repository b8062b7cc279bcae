// Events, mutexes, thread handles, descriptors and the waits on them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/test_descriptors.h"
#include "platform/thread.h"
#include "test_util.h"

namespace win {
namespace {

using test::kHangMs;
using test::OnNewThread;

// Starts n threads that each wait once on event (up to waitMs) and count their successes.
struct Waiters {
  // The threads capture this, so a Waiters must stay alive and in place until Join has returned.
  Waiters(HANDLE event, int n, DWORD waitMs) {
    for (int i = 0; i < n; ++i) {
      threads.push_back(CreateThread([this, event, waitMs]() -> DWORD {
        // Goes up before the wait begins, so a full count does not yet mean that the threads are
        // blocked; the tests sleep a little longer for that.
        ++started;
        if (WaitForSingleObject(event, waitMs) == WAIT_OBJECT_0) ++woken;
        return 0;
      }));
    }
  }
  // woken is final only once this has returned, because each thread counts its success after its
  // wait.
  void Join() {
    for (HANDLE t : threads) {
      EXPECT_EQ(WaitForSingleObject(t, kHangMs), WAIT_OBJECT_0);
      CloseHandle(t);
    }
    threads.clear();
  }
  std::vector<HANDLE> threads;
  std::atomic<int> started{0};
  std::atomic<int> woken{0};
};

TEST(Events, ManualResetReleasesEveryWaiterAndStaysSet) {
  HANDLE e = CreateEvent(true, false);
  Waiters w(e, 4, kHangMs);
  while (w.started < 4) Sleep(1);
  Sleep(20);
  EXPECT_EQ(w.woken.load(), 0);
  SetEvent(e);
  w.Join();
  EXPECT_EQ(w.woken.load(), 4);
  // Four successful waits have not used up the set: a manual-reset event stays signalled until
  // ResetEvent.
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  ResetEvent(e);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  CloseHandle(e);
}

TEST(Events, AutoResetReleasesOneWaiterPerSet) {
  HANDLE e = CreateEvent(false, false);
  Waiters w(e, 3, 3000);  // long enough to be still waiting at the set on a loaded machine
  while (w.started < 3) Sleep(1);
  Sleep(20);
  SetEvent(e);
  w.Join();  // the others time out
  // The one wake consumes the set, so the other two threads run out their 3000 ms and Join takes
  // about that long.
  EXPECT_EQ(w.woken.load(), 1);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  // Set twice with nobody waiting: the next wait takes it, the one after does not.
  SetEvent(e);
  SetEvent(e);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  CloseHandle(e);
}

TEST(Events, InitialStateAndClosedHandles) {
  HANDLE on = CreateEvent(true, true);
  EXPECT_EQ(WaitForSingleObject(on, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(on));
  // on keeps its old value after the close, and each further use of it has to be turned down, with
  // an error and not a timeout.
  EXPECT_FALSE(CloseHandle(on));
  EXPECT_EQ(WaitForSingleObject(on, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(SetEvent(on));
  // A name is refused with null, though the other arguments are valid.
  EXPECT_EQ(CreateEvent(nullptr, true, false, "named"), nullptr);
}

// One row of the table. manual, set and setAfter hold one entry per event and must be equally
// long, since the test indexes all three by the size of manual.
struct MultiCase {
  // Becomes part of the generated test name, so it must be unique in the table and made of
  // letters, digits and underscores.
  const char* name;
  std::vector<bool> manual;
  std::vector<bool> set;
  bool waitAll;
  DWORD expect;
  std::vector<bool> setAfter;  // state of each event after the wait
};

class WaitMultiple : public ::testing::TestWithParam<MultiCase> {};

TEST_P(WaitMultiple, AnyAllAndTimeout) {
  const MultiCase& c = GetParam();
  std::vector<HANDLE> h;
  for (std::size_t i = 0; i < c.manual.size(); ++i) h.push_back(CreateEvent(c.manual[i], c.set[i]));
  // For anyLowestIndex, events 1 and 2 are both set: the wait reports index 1 and takes only that
  // one, which leaves false, false, true. The 30 ms are used up only by the rows that expect
  // WAIT_TIMEOUT.
  EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(h.size()), h.data(), c.waitAll, 30), c.expect);
  for (std::size_t i = 0; i < h.size(); ++i) {
    // The probe itself takes an auto-reset event, so each one is probed once and only after the
    // wait under test.
    const bool set = WaitForSingleObject(h[i], 0) == WAIT_OBJECT_0;
    EXPECT_EQ(set, c.setAfter[i]) << "event " << i;
    CloseHandle(h[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, WaitMultiple,
    ::testing::Values(
        MultiCase{"anyLowestIndex", {false, false, false}, {false, true, true}, false, WAIT_OBJECT_0 + 1, {false, false, true}},
        MultiCase{"anyNone", {false, true}, {false, false}, false, WAIT_TIMEOUT, {false, false}},
        MultiCase{"anyManualStays", {true, false}, {true, true}, false, WAIT_OBJECT_0, {true, true}},
        MultiCase{"allTakesAll", {false, false, true}, {true, true, true}, true, WAIT_OBJECT_0, {false, false, true}},
        // A wait for all that times out takes nothing, not even the auto-reset events that were set.
        MultiCase{"allPartial", {false, false}, {true, false}, true, WAIT_TIMEOUT, {true, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WaitMultiple, AllCompletesWhenTheLastIsSet) {
  HANDLE h[] = {CreateEvent(false, true), CreateEvent(false, false)};
  HANDLE setter = CreateThread([&]() -> DWORD {
    Sleep(30);
    SetEvent(h[1]);
    return 0;
  });
  EXPECT_EQ(WaitForMultipleObjects(2, h, true, kHangMs), WAIT_OBJECT_0);
  // h[0] was set all along, so finding it clear shows that the wait took it together with h[1].
  EXPECT_EQ(WaitForSingleObject(h[0], 0), WAIT_TIMEOUT);
  WaitForSingleObject(setter, kHangMs);
  for (HANDLE x : {h[0], h[1], setter}) CloseHandle(x);
}

TEST(WaitMultiple, BadArguments) {
  HANDLE e = CreateEvent(true, true);
  HANDLE twice[] = {e, e};
  // The same handle twice is an error only in a wait for all; the wait for any below accepts the
  // pair and reports index 0.
  EXPECT_EQ(WaitForMultipleObjects(2, twice, true, 0), WAIT_FAILED);
  EXPECT_EQ(WaitForMultipleObjects(2, twice, false, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(0, nullptr, false, 0), WAIT_FAILED);
  // One handle above the limit. e is set and a wait for any accepts duplicates, so only the count
  // can make this fail.
  std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, e);
  EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(many.size()), many.data(), false, 0), WAIT_FAILED);
  CloseHandle(e);
}

TEST(MsgWait, WokenByAPostedMessageFromAnotherThread) {
  OnNewThread([] {
    HANDLE never = CreateEvent(true, false);
    MSG msg;
    // Gives this thread its queue before poster runs; on Windows a post to a thread without one
    // fails.
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    const DWORD me = GetCurrentThreadId();
    HANDLE poster = CreateThread([me]() -> DWORD {
      Sleep(20);
      PostThreadMessage(me, WM_USER + 9, 0, 0);
      return 0;
    });
    // Input is reported as the index after the last handle, here 1, and never is not set at any
    // point, so only the message can end this wait.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &never, false, kHangMs, QS_POSTMESSAGE), WAIT_OBJECT_0 + 1);
    // The message stays until taken; it is not new any more, so a second wait times out...
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &never, false, 20, QS_POSTMESSAGE), WAIT_TIMEOUT);
    // ...unless it asks for input that is merely waiting.
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &never, 20, QS_POSTMESSAGE, MWMO_INPUTAVAILABLE), WAIT_OBJECT_0 + 1);
    ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_USER + 9u);
    WaitForSingleObject(poster, kHangMs);
    CloseHandle(poster);
    CloseHandle(never);
  });
}

TEST(MsgWait, ObjectsBeforeInputAndWaitAllNeedsInput) {
  OnNewThread([] {
    MSG msg;
    PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
    HANDLE e = CreateEvent(true, true);
    PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0);
    // Event and message are both ready, and the lower index, the event's, is the one reported.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, false, 0, QS_ALLINPUT), WAIT_OBJECT_0);
    // A wait for all needs the event and new input together, so the message must still count as
    // new although the wait above returned with it in the queue.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, true, 0, QS_ALLINPUT), WAIT_OBJECT_0);
    PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE);
    // e is manual-reset and still set, so the missing input alone makes this time out.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, true, 0, QS_ALLINPUT), WAIT_TIMEOUT);
    // No handles at all is allowed here and times out, whereas WaitForMultipleObjects fails on a
    // count of 0.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, false, 0, QS_ALLINPUT), WAIT_TIMEOUT);
    CloseHandle(e);
  });
}

TEST(MsgWait, WokenByADescriptor) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  HANDLE readable = CreateFdEvent(sv[0]);
  HANDLE never = CreateEvent(true, false);
  HANDLE both[] = {never, readable};
  EXPECT_EQ(MsgWaitForMultipleObjects(2, both, false, 20, QS_ALLINPUT), WAIT_TIMEOUT);
  HANDLE writer = CreateThread([&]() -> DWORD {
    Sleep(20);
    return static_cast<DWORD>(write(sv[1], "x", 1));
  });
  // The descriptor has index 1; a message would give 2, so the two cannot be confused.
  EXPECT_EQ(MsgWaitForMultipleObjects(2, both, false, kHangMs, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  // Level-triggered: stays signalled until read.
  EXPECT_EQ(WaitForSingleObject(readable, 0), WAIT_OBJECT_0);
  char c;
  ASSERT_EQ(read(sv[0], &c, 1), 1);
  EXPECT_EQ(WaitForSingleObject(readable, 0), WAIT_TIMEOUT);
  // A hang-up counts as signalled, so the reader learns of it.
  close(sv[1]);
  EXPECT_EQ(WaitForSingleObject(readable, kHangMs), WAIT_OBJECT_0);
  WaitForSingleObject(writer, kHangMs);
  CloseHandle(writer);
  CloseHandle(readable);
  CloseHandle(never);
  close(sv[0]);
}

// A thread started when the process has no descriptor left still runs, and its waits on a
// descriptor and its queue are woken by both (the second round; the first is the same with
// descriptors to spare).
TEST(MsgWait, AThreadStartedWithoutADescriptorLeftIsWokenByItsDescriptorAndItsQueue) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  HANDLE readable = CreateFdEvent(sv[0]);
  for (int round = 0; round < 2; ++round) {
    HANDLE queued = CreateEvent(true, false), messaged = CreateEvent(true, false);
    // These start as WAIT_FAILED, so a step the waiter never reaches fails the checks below.
    DWORD byDescriptor = WAIT_FAILED, byMessage = WAIT_FAILED;
    HANDLE waiter = nullptr;
    {
      std::unique_ptr<NoDescriptorsLeft> none;
      // Held from before the thread starts until it has ended, so that its start, its queue and
      // both its waits run under the shortage. It is released at the end of the block, before the
      // results are checked.
      if (round == 1) none = std::make_unique<NoDescriptorsLeft>();
      DWORD id = 0;
      waiter = CreateThread(
          [&]() -> DWORD {
            MSG msg;
            PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);
            SetEvent(queued);
            byMessage = MsgWaitForMultipleObjects(1, &readable, false, kHangMs, QS_POSTMESSAGE);
            // With the queue emptied, only the descriptor can end the second wait.
            while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
            }
            SetEvent(messaged);
            byDescriptor = MsgWaitForMultipleObjects(1, &readable, false, kHangMs, QS_POSTMESSAGE);
            return 0;
          },
          0, &id);
      // Each step waits for the one before: the post needs the queue to exist, and the byte must
      // not be written until the first wait has returned, or that wait could report the descriptor
      // (0) and not the message (1).
      if (waiter != nullptr && WaitForSingleObject(queued, kHangMs) == WAIT_OBJECT_0) {
        PostThreadMessage(id, WM_USER, 0, 0);
        if (WaitForSingleObject(messaged, kHangMs) == WAIT_OBJECT_0) (void)!write(sv[1], "x", 1);
        WaitForSingleObject(waiter, kHangMs);
      }
    }
    ASSERT_NE(waiter, nullptr) << "round " << round;
    EXPECT_EQ(byMessage, WAIT_OBJECT_0 + 1) << "round " << round;
    EXPECT_EQ(byDescriptor, WAIT_OBJECT_0) << "round " << round;
    char c;
    // The byte must go, or the descriptor would be signalled from the start of the next round and
    // end its first wait with index 0.
    EXPECT_EQ(read(sv[0], &c, 1), 1);
    CloseHandle(waiter);
    CloseHandle(queued);
    CloseHandle(messaged);
  }
  CloseHandle(readable);
  close(sv[0]);
  close(sv[1]);
}

TEST(MsgWait, ClosedDescriptorFailsTheWait) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  HANDLE h = CreateFdEvent(sv[0]);
  close(sv[0]);
  close(sv[1]);
  // No descriptor may be opened between the closes and this wait: the system hands out the lowest
  // free number, and the handle would then watch a different, valid one.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
  CloseHandle(h);
  EXPECT_EQ(CreateFdEvent(-1), nullptr);
}

TEST(Threads, HandleSignalledAtExitWithExitCode) {
  HANDLE go = CreateEvent(true, false);
  HANDLE t = CreateThread([go]() -> DWORD {
    WaitForSingleObject(go, kHangMs);
    return 17;
  });
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  // The thread cannot have ended while go is unset. The call succeeds all the same and gives
  // STILL_ACTIVE as the code.
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(t, 10), WAIT_TIMEOUT);
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(t, kHangMs), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);  // stays signalled
  ASSERT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 17u);
  CloseHandle(t);
  CloseHandle(go);
}

TEST(Threads, SuspendedUntilResumedAndPriorityKept) {
  std::atomic<bool> ran{false};
  DWORD id = 0;
  HANDLE t = CreateThread([&]() -> DWORD {
    ran = true;
    return 0;
  }, CREATE_SUSPENDED, &id, THREAD_PRIORITY_HIGHEST);
  Sleep(20);
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(GetThreadPriority(t), THREAD_PRIORITY_HIGHEST);
  EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_TIME_CRITICAL));
  // The result is the suspend count before the call: 1 for a thread created suspended, and 0
  // further down, when nothing is left to resume.
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, kHangMs), WAIT_OBJECT_0);
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(ResumeThread(t), 0u);
  CloseHandle(t);
}

TEST(Threads, CStyleStartRoutine) {
  int value = 0;
  // A lambda without captures converts to the plain function pointer this form takes. It raises
  // value from 0 to 1 through p and returns 1 as the exit code.
  HANDLE t = CreateThread(nullptr, 0, [](void* p) -> DWORD { return static_cast<DWORD>(++*static_cast<int*>(p)); },
                          &value, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(t, kHangMs), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 1u);
  CloseHandle(t);
}

TEST(Mutexes, RecursiveOwnedAndAbandoned) {
  HANDLE m = CreateMutex(nullptr, false, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // recursive
  HANDLE other = CreateThread([m]() -> DWORD {
    // This runs while the main thread holds the mutex twice: the wait must time out and the
    // release be refused. The last error belongs to the calling thread, so it is checked here and
    // folded into the exit code, 1 meaning that all three held.
    DWORD r = WaitForSingleObject(m, 0);
    bool released = ReleaseMutex(m);
    return r == WAIT_TIMEOUT && !released && GetLastError() == ERROR_NOT_OWNER ? 1 : 0;
  });
  WaitForSingleObject(other, kHangMs);
  DWORD ok = 0;
  GetExitCodeThread(other, &ok);
  EXPECT_EQ(ok, 1u);
  CloseHandle(other);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  // Two waits took two releases; the third finds the mutex without an owner.
  EXPECT_FALSE(ReleaseMutex(m));

  // A thread that ends holding it: the next owner hears it was abandoned.
  HANDLE holder = CreateThread([m]() -> DWORD { return WaitForSingleObject(m, 0); });
  WaitForSingleObject(holder, kHangMs);
  CloseHandle(holder);
  // An abandoned mutex is still acquired by this wait, so it has to be released like any other.
  EXPECT_EQ(WaitForSingleObject(m, kHangMs), WAIT_ABANDONED_0);
  EXPECT_TRUE(ReleaseMutex(m));
  // Abandonment is reported once: after a proper release the next wait gets the plain result.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

TEST(Mutexes, WaiterTakesItWhenReleased) {
  // Owned by this thread from the start, so t has to block until the release below.
  HANDLE m = CreateMutex(nullptr, true, nullptr);
  std::atomic<DWORD> r{0};
  HANDLE t = CreateThread([&]() -> DWORD {
    r = WaitForSingleObject(m, kHangMs);
    // Without this release the mutex would be abandoned when the thread ends.
    ReleaseMutex(m);
    return 0;
  });
  Sleep(20);
  EXPECT_TRUE(ReleaseMutex(m));
  WaitForSingleObject(t, kHangMs);
  EXPECT_EQ(r.load(), WAIT_OBJECT_0);
  CloseHandle(t);
  CloseHandle(m);
}

}  // namespace
}  // namespace win
