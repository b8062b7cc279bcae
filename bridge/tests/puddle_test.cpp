// The worker pool: taking and handing back drops, synchronous and asynchronous runs, growth to
// 32 drops, the 300 ms minimum of an asynchronous run and early hand-back.
#include "ThreadPuddle.h"

#include <gtest/gtest.h>

#include <vector>

#include "BridgeMessages.h"
#include "BridgeTestUtil.h"
#include "xmlutil/XmlScanner.h"

namespace {

using namespace win;

// Runs small sequences on the worker pool and watches how drops are taken, run and handed back. A
// test takes a drop, starts a sequence on it, waits for its completion event or for a message in
// the inbox, and releases it. One sequence answers at once and another blocks until a text is
// posted, which lets a test hold a drop busy for as long as it needs. The test thread acts as the
// comm pump: the pool gets its thread id, and the inbox collects what asynchronous runs send.
class EchoSeq : public CSequenceBase {
 public:
  Bstr Main(const Bstr& p) override {
    // Stays -1 when the sequence has no connection information, so the result shows whether it
    // arrived: "echo:a:-1" without, "echo:p0:1342177281" with the fake below.
    LONG machId = -1;
    if (m_pConnInfo) m_pConnInfo->GetMachineId(&machId);
    return Bstr("echo:" + *p + ":" + std::to_string(machId));
  }
};

// Runs until a text is posted to it.
class WaitingSeq : public CSequenceBase {
 public:
  Bstr Main(const Bstr&) override {
    Bstr m;
    // The limit ends the run with "none" if no text comes, so a failed test does not leave a
    // worker waiting for good.
    if (WaitForAnyMsg(&m, 60000) == kWaitMessage) return Bstr("got:" + *m);
    return Bstr("none");
  }
};

// Only the machine id is given a value; the other calls report success and leave their output
// untouched.
class FakeConnInfo : public ComObject<IConnectionInfoP, IID_IConnectionInfoP> {
 public:
  HRESULT GetMachineId(LONG* v) override {
    *v = 0x50000001;
    return S_OK;
  }
  HRESULT GetClientId(LONG*) override { return S_OK; }
  HRESULT GetSessionKey(LONG*) override { return S_OK; }
  HRESULT GetErrorInfo(Bstr*) override { return S_OK; }
  HRESULT GetSWVersion(Bstr*) override { return S_OK; }
  HRESULT GetSerialNumber(Bstr*) override { return S_OK; }
};

// Waits through COM rather than with a bare wait, since the worker may need calls served by this
// thread while it runs.
bool WaitDone(CThreadDrop* d) { return CoWaitForEvent(d->m_hCompletion, 30000) == WAIT_OBJECT_0; }

class PuddleTest : public ::testing::Test {
 protected:
  void SetUp() override { CoInitialize(); }
  TextInbox inbox_;  // stands in for the comm pump
  CThreadPuddle puddle_{[] { return GetCurrentThreadId(); }};
};

TEST(PuddleStartTest, NoCommPumpNoDrops) {
  // Thread id 0 stands for a comm pump that is not there; the pool then gives out no drops and
  // does not count as started.
  CThreadPuddle p([] { return DWORD{0}; });
  EXPECT_EQ(p.GetDrop(), nullptr);
  EXPECT_FALSE(p.IsStarted());
  CThreadDrop* none = nullptr;
  EXPECT_FALSE(p.ReleaseDrop(&none));
}

TEST_F(PuddleTest, SynchronousRunsAndTransactionNumbers) {
  for (int i = 0; i < 3; ++i) {
    CThreadDrop* d = puddle_.GetDrop();
    ASSERT_NE(d, nullptr);
    // The number counts the takings, not the drops: the same pool gives 0, 1 and 2 in turn.
    EXPECT_EQ(d->m_nTransaction, i);
    auto* seq = new EchoSeq;
    auto* info = new FakeConnInfo;
    ASSERT_TRUE(seq->MarshalConnectionInfo(info));
    // The test gives up its own reference before the run; what was marshalled has to keep the
    // object usable for the worker.
    info->Release();
    ASSERT_TRUE(d->StartSequence(seq, Bstr("p" + std::to_string(i)), false));
    ASSERT_TRUE(WaitDone(d));
    EXPECT_EQ(d->m_text, Bstr("echo:p" + std::to_string(i) + ":" + std::to_string(0x50000001)));
    EXPECT_TRUE(puddle_.ReleaseDrop(&d));
    EXPECT_EQ(d, nullptr);
  }
  // The pool begins with four drops, and taking one at a time never makes it grow.
  EXPECT_EQ(puddle_.DropCount(), 4);
  EXPECT_TRUE(inbox_.items.empty());  // synchronous results go nowhere else
}

TEST_F(PuddleTest, StartSequenceRefusesNulls) {
  CThreadDrop* d = puddle_.GetDrop();
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(d->StartSequence(nullptr, Bstr("x"), false));
  // May live on the stack only because the start is refused. Sequences that do start are made with
  // new and are not deleted by the tests.
  EchoSeq seq;
  // A null text is refused, while the empty text Bstr("") used in other tests is accepted.
  EXPECT_FALSE(d->StartSequence(&seq, Bstr(), false));
  // Handed back without a run: free again at once.
  CThreadDrop* again = d;
  EXPECT_TRUE(puddle_.ReleaseDrop(&d));
  EXPECT_EQ(puddle_.GetDrop(), again);
}

TEST_F(PuddleTest, GrowsToThirtyTwoAndRefusesTheThirtyThirdTaker) {
  std::vector<CThreadDrop*> running;
  // Occupies the four initial drops, so the next taking has to create a fifth.
  for (int i = 0; i < 4; ++i) {
    CThreadDrop* d = puddle_.GetDrop();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->StartSequence(new WaitingSeq, Bstr(""), false));
    running.push_back(d);
  }
  std::vector<CThreadDrop*> taken;
  CThreadDrop* fifth = puddle_.GetDrop();
  ASSERT_NE(fifth, nullptr);
  EXPECT_EQ(puddle_.DropCount(), 5);
  taken.push_back(fifth);
  // Takes 28 drops on top of the 4 running ones. Taken drops count toward the limit even when
  // nothing runs on them.
  while (static_cast<int>(running.size() + taken.size()) < kMaxDrops) {
    CThreadDrop* d = puddle_.GetDrop();
    ASSERT_NE(d, nullptr);
    taken.push_back(d);
  }
  EXPECT_EQ(puddle_.DropCount(), 32);
  EXPECT_EQ(puddle_.GetDrop(), nullptr);
  for (CThreadDrop* d : running) {
    Bstr t("end");
    ASSERT_TRUE(d->PostMsg(&t));
    // Posting takes the text over and leaves the caller's variable null.
    EXPECT_FALSE(t);
    ASSERT_TRUE(WaitDone(d));
    EXPECT_EQ(d->m_text, Bstr("got:end"));
    ASSERT_TRUE(puddle_.ReleaseDrop(&d));
  }
  for (CThreadDrop* d : taken) ASSERT_TRUE(puddle_.ReleaseDrop(&d));
  EXPECT_NE(puddle_.GetDrop(), nullptr);
  // Drops handed back are used again; the pool neither shrinks nor grows.
  EXPECT_EQ(puddle_.DropCount(), 32);
}

TEST_F(PuddleTest, AsynchronousRunLastsAtLeastItsMinimumThenSendsOnLevelTwo) {
  CThreadDrop* d = puddle_.GetDrop();
  ASSERT_NE(d, nullptr);
  const int txn = d->m_nTransaction;
  // Read before the start, so the measured time cannot come out shorter than the run.
  const DWORD start = GetTickCount();
  ASSERT_TRUE(d->StartSequence(new EchoSeq, Bstr("a"), true));
  ASSERT_TRUE(inbox_.WaitFor(1));
  EXPECT_GE(GetTickCount() - start, kMinAsyncRunMs);
  EXPECT_EQ(inbox_.items[0].message, TMU_PUMP_TO_LVL2);
  const Bstr text(inbox_.items[0].text);
  EXPECT_EQ(GetXmlPath(text, "/AsyncMsgDoc/TarnelLvl2Info/Transaction/"), Bstr(std::to_string(txn)));
  EXPECT_NE(text->find("echo:a:-1"), std::string::npos);
  // The worker hands the drop back itself; it becomes the first free drop again.
  ASSERT_TRUE(PumpUntil([&] {
    // Each try hands its drop back at once. Otherwise the tries would use up the free drops and
    // the pool would grow.
    CThreadDrop* again = puddle_.GetDrop();
    const bool same = again == d;
    puddle_.ReleaseDrop(&again);
    return same;
  }));
}

TEST_F(PuddleTest, KeptDropStaysTakenAfterItsAsynchronousRun) {
  CThreadDrop* d = puddle_.GetDrop();
  // Without this the worker would hand the drop back itself after the run.
  d->m_bReleaseAfterAsync = false;
  ASSERT_TRUE(d->StartSequence(new EchoSeq, Bstr("k"), true));
  ASSERT_TRUE(inbox_.WaitFor(1));
  ASSERT_TRUE(WaitDone(d));
  std::vector<CThreadDrop*> others;
  // Takes the other three of the first four; the kept drop must not be among them, although its
  // run is over.
  for (int i = 0; i < 3; ++i) others.push_back(puddle_.GetDrop());
  for (CThreadDrop* o : others) EXPECT_NE(o, d);
  CThreadDrop* kept = d;
  ASSERT_TRUE(puddle_.ReleaseDrop(&d));
  CThreadDrop* next = puddle_.GetDrop();
  EXPECT_EQ(next, kept);
  for (CThreadDrop* o : others) puddle_.ReleaseDrop(&o);
  puddle_.ReleaseDrop(&next);
}

TEST_F(PuddleTest, EarlyHandBackFreesTheDropWhenItsRunEnds) {
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "asynchronous" : "synchronous");
    inbox_.items.clear();
    CThreadDrop* d = puddle_.GetDrop();
    // ReleaseDrop sets d to null, so a second pointer is needed to post to the drop and to
    // recognize it later.
    CThreadDrop* raw = d;
    ASSERT_TRUE(d->StartSequence(new WaitingSeq, Bstr(""), async));
    ASSERT_TRUE(puddle_.ReleaseDrop(&d));
    EXPECT_EQ(d, nullptr);
    // Still running: the other three free drops are taken before it, then the pool grows.
    std::vector<CThreadDrop*> others;
    for (int i = 0; i < 3; ++i) others.push_back(puddle_.GetDrop());
    for (CThreadDrop* o : others) {
      EXPECT_NE(o, raw);
      puddle_.ReleaseDrop(&o);
    }
    Bstr t("bye");
    ASSERT_TRUE(raw->PostMsg(&t));
    // The drop becomes free on the worker's side some time after the text is posted, so the test
    // has to ask repeatedly.
    ASSERT_TRUE(PumpUntil([&] {
      CThreadDrop* again = puddle_.GetDrop();
      const bool same = again == raw;
      puddle_.ReleaseDrop(&again);
      return same;
    }));
    EXPECT_TRUE(inbox_.items.empty());  // the result of a handed-back run is not sent
  }
}

TEST_F(PuddleTest, TextPostedAfterTheRunIsFreed) {
  CThreadDrop* d = puddle_.GetDrop();
  ASSERT_TRUE(d->StartSequence(new EchoSeq, Bstr("x"), false));
  ASSERT_TRUE(WaitDone(d));
  Bstr late("late");
  // Accepted even though no run is left to read it; only a null text is refused.
  EXPECT_TRUE(d->PostMsg(&late));
  Bstr none;
  EXPECT_FALSE(d->PostMsg(&none));
  EXPECT_TRUE(puddle_.ReleaseDrop(&d));
}

TEST_F(PuddleTest, ExceptionOutOfMainIsLoggedAndGivesNoResult) {
  struct Throwing : CSequenceBase {
    Bstr Main(const Bstr&) override { throw CLogException(3, "Step", Bstr("why")); }
  };
  LogCapture log;
  CThreadDrop* d = puddle_.GetDrop();
  ASSERT_TRUE(d->StartSequence(new Throwing, Bstr("x"), false));
  ASSERT_TRUE(WaitDone(d));
  // The completion event is still set after an exception, so a waiting caller goes on and has to
  // expect a null result.
  EXPECT_FALSE(d->m_text);
  EXPECT_TRUE(log.Has(LOG_TYPE_ERROR, "Exception! - CThreadDrop::Run - Step"));
  puddle_.ReleaseDrop(&d);
}

}  // namespace
