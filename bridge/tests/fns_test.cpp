// The session automation object through its dispatch interface, from another apartment as the
// main dialog calls it: the session's start and end, texts to the session, and RunSequence's
// answers.
#include "HalbrinFns.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "BridgeState.h"
#include "BridgeTestUtil.h"
#include "CommPump.h"

namespace {

using namespace win;

struct SessionLog {
  std::mutex lock;
  std::vector<std::string> texts;
  std::atomic<bool> ended{false};
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> hold(lock);
    return texts;
  }
};

// Collects what reaches the session until "HalbrinShutDown".
class FakeSession : public CSequenceBase {
 public:
  FakeSession(SessionLog* log, DWORD delayMs) : log_(log), delayMs_(delayMs) {}
  Bstr Main(const Bstr& p) override {
    if (delayMs_) Sleep(delayMs_);
    if (p && *p == "sync") return Bstr("sync-result");
    for (;;) {
      Bstr m;
      if (WaitForAnyMsg(&m, 60000) != kWaitMessage) break;
      {
        std::lock_guard<std::mutex> hold(log_->lock);
        log_->texts.push_back(*m);
      }
      if (*m == "HalbrinShutDown") break;
    }
    g_bSessionRunning = false;
    log_->ended = true;
    return Bstr("ended");
  }

 private:
  SessionLog* log_;
  DWORD delayMs_;
};

class NullLink : public IRouterLink {
 public:
  bool Connect() override { return true; }
  bool SendInit() override { return true; }
  bool SendToClientLib(const Bstr&) override { return true; }
  void Disconnect() override {}
};

class FnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CoInitialize();
    pump_ = new CCommPump([] { return std::make_unique<NullLink>(); });
    g_pCommPump = pump_;
    ThePuddle().SetCommPumpThreadIdSource([] { return pump_->GetThreadId(); });
  }
  void SetUp() override {
    g_bSessionRunning = false;
    CHalbrinFns::SetSessionFactory([this] { return new FakeSession(&log_, delay_); });
    fns_ = ComPtr<IDispatch>::Adopt(HalbrinFnsFactory().CreateObjectOnThread());
    ASSERT_TRUE(fns_);
    ASSERT_TRUE(IsProxy(fns_.get()));
  }
  void TearDown() override {
    fns_.Reset();
    CHalbrinFns::SetSessionFactory({});
  }
  Bstr Call(DISPID id, const char* text, bool async = true) { return CallHalbrinFns(fns_.get(), id, Bstr(text), async); }

  static CCommPump* pump_;
  SessionLog log_;
  DWORD delay_ = 0;
  ComPtr<IDispatch> fns_;
};
CCommPump* FnsTest::pump_ = nullptr;

TEST_F(FnsTest, WithoutSessionTextsAreRefused) {
  LogCapture log;
  EXPECT_EQ(Call(DISPID_HandleReceive, "x"), Bstr("Failure"));
  EXPECT_EQ(Call(DISPID_ShutDown, ""), Bstr("Failure"));
  EXPECT_EQ(Call(DISPID_HandleConnect, "<connected/>"), Bstr("Success"));
  EXPECT_TRUE(log.Has(LOG_TYPE_ERROR, "CHalbrinFns: Attempt to call Receive while not in sequence base loop"));
  EXPECT_TRUE(log.Has(LOG_TYPE_ERROR, "CHalbrinFns: Attempt to call Shutdown while not in sequence base loop"));
  EXPECT_TRUE(log.Has(LOG_TYPE_TRACE, "CHalbrinFns: Connection message, not in seq loop"));
}

TEST_F(FnsTest, SessionGetsEveryTextInOrderFromItsStart) {
  delay_ = 200;  // the loop has not begun when the texts come
  const Bstr answer = Call(DISPID_StartUp, "");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rfind("<AsyncTransactionInfo><Status>Processing</Status><transActionID>", 0), 0u) << *answer;
  EXPECT_TRUE(g_bSessionRunning);
  EXPECT_EQ(Call(DISPID_HandleReceive, "<client-request/>"), Bstr("Success"));
  EXPECT_EQ(Call(DISPID_HandleConnect, "<connected/>"), Bstr("Success"));
  EXPECT_FALSE(Call(DISPID_PostMsg, "plain"));
  EXPECT_EQ(Call(DISPID_ShutDown, ""), Bstr("Success"));
  ASSERT_TRUE(PumpUntil([&] { return log_.ended.load(); }));
  const std::vector<std::string> want = {"<received>\n    <client-request/>\n</received>",
                                         "<ConnectionStatus>\n    <connected/>\n</ConnectionStatus>", "plain",
                                         "HalbrinShutDown"};
  EXPECT_EQ(log_.Texts(), want);
}

TEST_F(FnsTest, SynchronousStartUpReturnsTheResult) {
  EXPECT_EQ(Call(DISPID_StartUp, "sync", false), Bstr("sync-result"));
  EXPECT_FALSE(g_bSessionRunning);
}

TEST_F(FnsTest, NoFreeDropAndNoSequence) {
  // Every drop, once a run of a case before (which keeps its drop a while after it answers) has
  // handed its own back: a drop handed back later would serve the run meant to find none.
  std::vector<CThreadDrop*> taken;
  const bool all = PumpUntil([&] {
    while (CThreadDrop* d = ThePuddle().GetDrop()) taken.push_back(d);
    return static_cast<int>(taken.size()) == ThePuddle().DropCount();
  });
  if (!all) {
    for (CThreadDrop* d : taken) ThePuddle().ReleaseDrop(&d);
    FAIL() << taken.size() << " of the " << ThePuddle().DropCount() << " drops came free";
  }
  EXPECT_EQ(Call(DISPID_StartUp, ""),
            Bstr("<AsyncTransactionInfo><Status>Async Call Failed</Status><transActionID>0</transActionID></AsyncTransactionInfo>"));
  const Bstr sync = Call(DISPID_StartUp, "sync", false);
  ASSERT_TRUE(sync);
  EXPECT_NE(sync->find("<number>9006</number>"), std::string::npos) << *sync;
  for (CThreadDrop* d : taken) ThePuddle().ReleaseDrop(&d);
  CHalbrinFns::SetSessionFactory({});
  const Bstr none = Call(DISPID_StartUp, "sync", false);
  ASSERT_TRUE(none);
  EXPECT_NE(none->find("<number>9004</number>"), std::string::npos) << *none;
}

TEST_F(FnsTest, LevelTwoConnectionIsTheSameEveryTime) {
  auto get = [&] {
    DISPPARAMS p;
    VARIANT r;
    EXPECT_EQ(fns_->Invoke(DISPID_GetL2Connect, DISPATCH_METHOD, &p, &r), S_OK);
    ComPtr<IL2InterfaceP> l2;
    if (r.punkVal) r.punkVal.As(IID_IL2InterfaceP, &l2);
    LONG id = 0;
    if (l2) l2->GetL2Id(&id);
    return id;
  };
  const LONG a = get();
  EXPECT_NE(a, 0);
  EXPECT_EQ(get(), a);
}

TEST(AsyncTransactionInfoTest, Format) {
  EXPECT_EQ(FormatAsyncTransactionInfo("Processing", 7),
            "<AsyncTransactionInfo><Status>Processing</Status><transActionID>7</transActionID></AsyncTransactionInfo>");
}

}  // namespace
