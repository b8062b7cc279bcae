// The sequence base: requests and level-2 texts to the comm pump, the wait for messages, the
// hand-over of context to a child, and the exception's log record.
#include "SequenceBase.h"

#include <gtest/gtest.h>

#include "BridgeLog.h"
#include "BridgeMessages.h"
#include "BridgeTestUtil.h"
#include "xmlutil/XmlScanner.h"

namespace {

using namespace win;

// The connection information as the comm pump would hand it out.
class FakeConnInfo : public ComObject<IConnectionInfoP, IID_IConnectionInfoP> {
 public:
  explicit FakeConnInfo(LONG machId) : machId_(machId) {}
  HRESULT GetMachineId(LONG* v) override {
    ++asked;
    return Put(v, machId_);
  }
  HRESULT GetClientId(LONG* v) override { return Put(v, 7); }
  HRESULT GetSessionKey(LONG* v) override { return Put(v, 9); }
  HRESULT GetErrorInfo(Bstr* v) override { return PutText(v, Bstr()); }
  HRESULT GetSWVersion(Bstr* v) override { return PutText(v, Bstr("1.2")); }
  HRESULT GetSerialNumber(Bstr* v) override { return PutText(v, Bstr("SN")); }

 private:
  static HRESULT Put(LONG* v, LONG x) {
    if (!v) return E_INVALIDARG;
    *v = x;
    return S_OK;
  }
  static HRESULT PutText(Bstr* v, Bstr x) {
    if (!v) return E_INVALIDARG;
    *v = std::move(x);
    return S_OK;
  }

 public:
  LONG machId_;
  int asked = 0;
};

class FakeL2 : public ComObject<IL2InterfaceP, IID_IL2InterfaceP> {
 public:
  HRESULT XmlNotify(const Bstr&) override { return S_OK; }
  HRESULT GetL2Id(LONG* id) override {
    *id = static_cast<LONG>(0x80000003u);
    return S_OK;
  }
};

class SequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitialize();
    seq_.m_dwCommPumpThreadId = GetCurrentThreadId();
    seq_.m_nTransaction = 42;
  }
  TextInbox inbox_;
  CSequenceBase seq_;
};

TEST_F(SequenceTest, RequestCarriesThreadTransactionAndMachine) {
  seq_.m_pConnInfo = ComPtr<IConnectionInfoP>::Adopt(new FakeConnInfo(0x50000002));
  ASSERT_TRUE(seq_.SendRequest("SMListStatusesV1", Bstr("10"), false));
  ASSERT_TRUE(inbox_.WaitFor(1));
  EXPECT_EQ(inbox_.items[0].message, TMU_PUMP_TO_CLIENTLIB);
  const Bstr env(inbox_.items[0].text);
  char tid[16];
  std::snprintf(tid, sizeof tid, "0x%08x", GetCurrentThreadId());
  EXPECT_EQ(GetXmlPath(env, "/TarnelDoc/TarnelLvl1Info/ThreadID/"), Bstr(tid));
  EXPECT_EQ(GetXmlPath(env, "/TarnelDoc/TarnelLvl1Info/transId/"), Bstr("42"));
  EXPECT_EQ(GetXmlPath(env, "/TarnelDoc/TarnelClientLibInfo/MachId/"), Bstr("50000002"));
  EXPECT_EQ(GetXmlPath(env, "/TarnelDoc/TarnelRequest/kivoreq:RequestType/"), Bstr("SMListStatusesV1"));
  EXPECT_TRUE(XmlPathExists(env, "/TarnelDoc/TarnelRequest/kivoreq:ParameterList"));
}

// A connection without a MachId yet is asked again at each request; once it has one, that one
// is kept (it does not change); another connection is asked afresh, and a child takes it along.
TEST_F(SequenceTest, MachIdIsKeptOnceTheConnectionHasOne) {
  auto* first = new FakeConnInfo(0);
  seq_.m_pConnInfo = ComPtr<IConnectionInfoP>::Adopt(first);
  auto machIdSent = [&](CSequenceBase& seq) {
    inbox_.items.clear();
    EXPECT_TRUE(seq.SendRequest("SMListStatusesV1", Bstr("10"), false));
    EXPECT_TRUE(inbox_.WaitFor(1));
    return inbox_.items.empty() ? Bstr() : GetXmlPath(Bstr(inbox_.items[0].text), "/TarnelDoc/TarnelClientLibInfo/MachId/");
  };
  EXPECT_EQ(machIdSent(seq_), Bstr("00000000"));
  first->machId_ = 0x50000002;
  EXPECT_EQ(machIdSent(seq_), Bstr("50000002"));
  EXPECT_EQ(machIdSent(seq_), Bstr("50000002"));
  EXPECT_EQ(first->asked, 2);
  CSequenceBase child;
  ASSERT_TRUE(seq_.CopyContext(&child));
  EXPECT_EQ(machIdSent(child), Bstr("50000002"));
  EXPECT_EQ(first->asked, 2);
  seq_.m_pConnInfo = ComPtr<IConnectionInfoP>::Adopt(new FakeConnInfo(0x50000003));
  EXPECT_EQ(machIdSent(seq_), Bstr("50000003"));
}

TEST_F(SequenceTest, EmptyParametersSendNoParameterList) {
  ASSERT_TRUE(seq_.SendRequest("SMExitPowerSaverModeV1", Bstr(""), false));
  ASSERT_TRUE(inbox_.WaitFor(1));
  const Bstr env(inbox_.items[0].text);
  EXPECT_TRUE(XmlPathExists(env, "/TarnelDoc/TarnelRequest"));
  EXPECT_FALSE(XmlPathExists(env, "/TarnelDoc/TarnelRequest/kivoreq:ParameterList"));
  EXPECT_EQ(GetXmlPath(env, "/TarnelDoc/TarnelClientLibInfo/MachId/"), Bstr("00000000"));
}

TEST_F(SequenceTest, NotificationRegistrationGoesAsNotifyRequest) {
  ASSERT_TRUE(seq_.SendRequest("RegisterForNotify", Bstr("<value>x</value>"), false));
  ASSERT_TRUE(inbox_.WaitFor(1));
  const Bstr env(inbox_.items[0].text);
  EXPECT_TRUE(XmlPathExists(env, "/TarnelDoc/TarnelNotifyRequest"));
  EXPECT_FALSE(XmlPathExists(env, "/TarnelDoc/TarnelRequest"));
  EXPECT_NE(env->find("<value>x</value>"), std::string::npos);
}

TEST_F(SequenceTest, Level2TextIsWrapped) {
  ASSERT_TRUE(seq_.SendToLvl2("<Ping!/>"));
  seq_.m_pL2 = ComPtr<IL2InterfaceP>::Adopt(new FakeL2);
  ASSERT_TRUE(seq_.SendToLvl2(std::string("<two/>")));
  Bstr none;
  EXPECT_FALSE(seq_.SendToLvl2(&none));
  ASSERT_TRUE(inbox_.WaitFor(2));
  EXPECT_EQ(inbox_.items[0].message, TMU_PUMP_TO_LVL2);
  const Bstr first(inbox_.items[0].text);
  EXPECT_EQ(GetXmlPath(first, "/AsyncMsgDoc/TarnelLvl2Info/Lvl2Id/"), Bstr("00000000"));
  EXPECT_EQ(GetXmlPath(first, "/AsyncMsgDoc/TarnelLvl2Info/Transaction/"), Bstr("42"));
  EXPECT_NE(GetXmlPath(first, "/AsyncMsgDoc/data/")->find("<Ping!/>"), std::string::npos);
  EXPECT_EQ(GetXmlPath(Bstr(inbox_.items[1].text), "/AsyncMsgDoc/TarnelLvl2Info/Lvl2Id/"), Bstr("80000003"));
}

TEST_F(SequenceTest, PostFailureFreesTheText) {
  seq_.m_dwCommPumpThreadId = 0;  // no comm pump
  EXPECT_FALSE(seq_.SendRequest("SMListStatusesV1", Bstr("10"), false));
  EXPECT_FALSE(seq_.SendToLvl2("<x/>"));
}

TEST_F(SequenceTest, WaitForAnyMsg) {
  Bstr msg;
  int kind = 0;
  const DWORD self = GetCurrentThreadId();
  // Nothing queued and no time: at once.
  EXPECT_EQ(seq_.WaitForAnyMsg(&msg, 0, &kind), kWaitTimeout);
  EXPECT_FALSE(msg);
  // Queued texts of both kinds, in order, even with no time.
  PostText(self, TMU_DROP_MACHINE_MSG, "machine");
  PostText(self, TMU_DROP_POSTED_MSG, "posted");
  EXPECT_EQ(seq_.WaitForAnyMsg(&msg, 0, &kind), kWaitMessage);
  EXPECT_EQ(msg, Bstr("machine"));
  EXPECT_EQ(kind, kMsgKindMachine);
  EXPECT_EQ(seq_.WaitForAnyMsg(&msg, 0, &kind), kWaitMessage);
  EXPECT_EQ(msg, Bstr("posted"));
  EXPECT_EQ(kind, kMsgKindPosted);
  // A text from another thread during the wait.
  std::thread([self] {
    Sleep(50);
    PostText(self, TMU_DROP_MACHINE_MSG, "later");
  }).detach();
  EXPECT_EQ(seq_.WaitForAnyMsg(&msg, 30000, &kind), kWaitMessage);
  EXPECT_EQ(msg, Bstr("later"));
  // Quit ends the wait.
  PostQuitMessage(0);
  EXPECT_EQ(seq_.WaitForAnyMsg(&msg, 30000, &kind), kWaitQuit);
  EXPECT_FALSE(msg);
}

TEST_F(SequenceTest, OtherMessagesAreDispatchedWithinTheSameTimeOut) {
  LogCapture log;
  int dispatched = 0;
  ThreadMessageHandler prev = SetThreadMessageHandler([&](const MSG& m) -> LRESULT {
    if (m.message == WM_USER + 5) ++dispatched;
    return 0;
  });
  const DWORD self = GetCurrentThreadId();
  // A stream of other messages keeps arriving; the wait still ends at its time-out.
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    while (!stop) {
      PostThreadMessage(self, WM_USER + 5, 0, 0);
      Sleep(10);
    }
  });
  Bstr msg;
  const DWORD start = GetTickCount();
  EXPECT_EQ(seq_.WaitForAnyMsg(&msg, 300), kWaitTimeout);
  const DWORD took = GetTickCount() - start;
  stop = true;
  feeder.join();
  SetThreadMessageHandler(prev);
  EXPECT_GT(dispatched, 0);
  EXPECT_GE(took, 300u);
  EXPECT_TRUE(log.HasPrefix("unexpected msg type [00000405] in WaitForAnyMsg"));
  MSG m;
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
  }
}

TEST_F(SequenceTest, CopyContextHandsEverythingToTheChild) {
  seq_.m_pConnInfo = ComPtr<IConnectionInfoP>::Adopt(new FakeConnInfo(5));
  seq_.m_pL2 = ComPtr<IL2InterfaceP>::Adopt(new FakeL2);
  seq_.m_bAsync = true;
  CSequenceBase child;
  EXPECT_FALSE(seq_.CopyContext(nullptr));
  ASSERT_TRUE(seq_.CopyContext(&child));
  EXPECT_EQ(child.m_dwCommPumpThreadId, seq_.m_dwCommPumpThreadId);
  EXPECT_EQ(child.m_nTransaction, 42);
  EXPECT_EQ(child.m_pConnInfo.get(), seq_.m_pConnInfo.get());
  EXPECT_EQ(child.m_pL2.get(), seq_.m_pL2.get());
  EXPECT_TRUE(child.m_bAsync);
  EXPECT_EQ(child.Main(Bstr("x")), Bstr("No Main function available\n"));
}

TEST_F(SequenceTest, LogExceptionRecord) {
  LogCapture log;
  CLogException(2, "Main", Bstr("detail")).Log("Run");
  CLogException("Step", Bstr()).Log("Fn");
  EXPECT_TRUE(log.Has(LOG_TYPE_ERROR, "Exception! - Run - Main"));
  EXPECT_TRUE(log.Has(LOG_TYPE_ERROR, "Exception! - Fn - Step"));
  EXPECT_TRUE(log.AnyContains("detail"));
}

TEST(SequenceHelpersTest, BstrToIntAndLength) {
  struct {
    Bstr text;
    int value;
  } cases[] = {{Bstr("12"), 12}, {Bstr("  -7x"), -7}, {Bstr("x1"), 0}, {Bstr(""), 0}, {Bstr(), 0}, {Bstr("+3"), 3}};
  for (auto& c : cases) EXPECT_EQ(BstrToInt(c.text), c.value);
  EXPECT_EQ(BstrLength(Bstr()), 0);
  EXPECT_EQ(BstrLength(Bstr("abc")), 3);
}

}  // namespace

namespace {

TEST(BridgeLogTest, AccountingPinIsMaskedInRecords) {
  LogCapture log;
  LogText(LOG_TYPE_TRACE, "CHalbrinFns: Received Message",
          "<received>\n    <client-request request-type='triplea-account'>\n    <triplea-account action='check' "
          "pin='98765' />\n</client-request>\n</received>");
  LogText(LOG_TYPE_MESSAGE, "From thread[00000001], bound for ClientLib",
          "<TarnelDoc><TarnelRequest><kivoreq:RequestType>TripleAGetAccountV1</kivoreq:RequestType>"
          "<kivoreq:ParameterList><value>98765</value>\n</kivoreq:ParameterList></TarnelRequest></TarnelDoc>");
  EXPECT_TRUE(log.AnyContains("triplea-account"));
  EXPECT_TRUE(log.AnyContains("TripleAGetAccountV1"));
  EXPECT_FALSE(log.AnyContains("98765"));
}

}  // namespace
