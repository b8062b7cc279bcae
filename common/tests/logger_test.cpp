// The logger: masking, records to advised sinks on the logger thread, shutdown, registration
// with a log viewer found among the running objects.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <thread>

#include "common/LogWanted.h"
#include "common/Logger.h"
#include "platform/test_time.h"

using namespace win;

namespace {

struct Event {
  int type;
  std::string info, msg, app;
  DWORD time;
};

// A sink of ILoggerNotifyP, living on the test thread.
class LogSink final : public ComObject<IDispatch, IID_IDispatch, DIID_ILoggerNotifyP> {
 public:
  HRESULT Invoke(DISPID id, WORD, DISPPARAMS* p, VARIANT*) override {
    if (id == 2) {
      ++exiting;
      return S_OK;
    }
    if (id != 1 || p->args.size() != 5) return DISP_E_BADPARAMCOUNT;
    auto text = [](const VARIANT& v) { return v.bstrVal.value_or("<null>"); };
    events.push_back({p->args[0].lVal, text(p->args[1]), text(p->args[2]), text(p->args[4]),
                      static_cast<DWORD>(p->args[3].lVal)});
    return S_OK;
  }
  std::vector<Event> events;
  int exiting = 0;

};

// Runs what arrives for this thread until done() or ten seconds on the clock.
bool PumpUntil(const std::function<bool()>& done) {
  return TestWaitUntil(done, 10000, [] {
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
    Sleep(1);
  });
}

// A logger of this process with a sink advised on it.
struct AdvisedLogger {
  ComPtr<IUnknown> logger;
  ComPtr<ILoggerP> iface;
  ComPtr<IConnectionPoint> cp;
  ComPtr<LogSink> sink = ComPtr<LogSink>::Adopt(new LogSink);
  std::uint32_t cookie = 0;

  AdvisedLogger() {
    EXPECT_EQ(CreateLocalLogger(logger.Out(), false), S_OK);
    EXPECT_EQ(logger.As(IID_ILoggerP, &iface), S_OK);
    ComPtr<IConnectionPointContainer> cpc;
    EXPECT_EQ(logger.As(IID_IConnectionPointContainer, &cpc), S_OK);
    EXPECT_EQ(cpc->FindConnectionPoint(DIID_ILoggerNotifyP, cp.Out()), S_OK);
    EXPECT_EQ(cp->Advise(sink.get(), &cookie), S_OK);
  }
  ~AdvisedLogger() {
    if (cp) cp->Unadvise(cookie);
  }
  // Posts a marker and waits for it, so that everything posted before has been delivered.
  void Settle() {
    const std::size_t before = sink->events.size();
    ASSERT_TRUE(PostLogMessage(LOG_TYPE_TRACE, "marker", nullptr));
    ASSERT_TRUE(PumpUntil([&] { return sink->events.size() > before && sink->events.back().info == "marker"; }));
    sink->events.pop_back();
  }
};

class LoggerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static char dir[] = "/tmp/logger-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("XDG_RUNTIME_DIR", dir, 1);
    setenv("OBJLINK_CLASS_TABLE", "/nonexistent/classes.tab", 1);
  }
  void SetUp() override { CoInitialize(); }
  void TearDown() override { common::SetLogHook(nullptr); }
};

TEST_F(LoggerTest, TypesAreMaskedToFiveBits) {
  std::vector<unsigned> seen;
  common::SetLogHook([&](const common::LogRecordView& r) { seen.push_back(r.type); });
  struct Case {
    unsigned type;
    bool posted;
    unsigned delivered;
  };
  for (const Case& c : {Case{32, false, 0}, Case{0, false, 0}, Case{63, true, 31}, Case{8, true, 8},
                        Case{0x10004, true, 4}}) {
    seen.clear();
    EXPECT_EQ(PostLogMessage(c.type, "x", nullptr), c.posted) << c.type;
    if (c.posted) {
      EXPECT_EQ(seen, std::vector<unsigned>{c.delivered}) << c.type;
    } else {
      EXPECT_TRUE(seen.empty()) << c.type;
    }
  }
}

TEST_F(LoggerTest, RecordsReachAdvisedSinksThroughTheLoggersMask) {
  SetLogAppName("LoggerTest");
  AdvisedLogger l;
  const DWORD before = GetTickCount();
  ASSERT_TRUE(PostLogMessage(LOG_TYPE_ERROR, "first", "<xml/>"));
  const DWORD after = GetTickCount();
  l.Settle();
  ASSERT_EQ(l.sink->events.size(), 1u);
  const Event& e = l.sink->events[0];
  EXPECT_EQ(e.type, 8);
  EXPECT_EQ(e.info, "first");
  EXPECT_EQ(e.msg, "<xml/>");
  EXPECT_EQ(e.app, "LoggerTest");
  EXPECT_GE(e.time - before, 0u);
  EXPECT_LE(e.time - before, after - before);  // the tick count at the call

  l.sink->events.clear();
  ASSERT_EQ(l.iface->DisableLog(LOG_TYPE_ERROR), S_OK);
  PostLogMessage(LOG_TYPE_ERROR, "dropped", nullptr);
  PostLogMessage(LOG_TYPE_TRACE_ERROR, "kept", nullptr);  // any common bit suffices
  l.Settle();
  ASSERT_EQ(l.sink->events.size(), 1u);
  EXPECT_EQ(l.sink->events[0].info, "kept");
  EXPECT_EQ(l.sink->events[0].type, 12);

  l.sink->events.clear();
  ASSERT_EQ(l.iface->EnableLog(LOG_TYPE_ERROR), S_OK);
  PostLogMessage(LOG_TYPE_ERROR, "again", nullptr);
  l.Settle();
  ASSERT_EQ(l.sink->events.size(), 1u);
  SetLogAppName("NoName");
}

TEST_F(LoggerTest, RecordsAreWantedWhileALoggerLivesOrTheHookIsSet) {
  // A logger of an earlier test may still be going.
  ASSERT_TRUE(PumpUntil([] { return !IsLogWanted(); }));
  EXPECT_FALSE(PostLogMessage(LOG_TYPE_ERROR, "nobody", nullptr));
  common::SetLogHook([](const common::LogRecordView&) {});
  EXPECT_TRUE(IsLogWanted());
  EXPECT_TRUE(PostLogMessage(LOG_TYPE_ERROR, "hook", nullptr));
  common::SetLogHook(nullptr);
  EXPECT_FALSE(IsLogWanted());
  {
    AdvisedLogger l;
    EXPECT_TRUE(IsLogWanted());
    ASSERT_TRUE(PostLogMessage(LOG_TYPE_ERROR, "kept", nullptr));
    l.Settle();
    ASSERT_EQ(l.sink->events.size(), 1u);
    EXPECT_EQ(l.sink->events[0].info, "kept");
  }
  EXPECT_TRUE(PumpUntil([] { return !IsLogWanted(); }));
}

TEST_F(LoggerTest, NullTextsReachSinksAsEmptyTexts) {
  AdvisedLogger l;
  ASSERT_TRUE(PostLogMessage(LOG_TYPE_CONNECTION, nullptr, nullptr));
  l.Settle();
  ASSERT_EQ(l.sink->events.size(), 1u);
  EXPECT_EQ(l.sink->events[0].info, "");
  EXPECT_EQ(l.sink->events[0].msg, "");
}

// The logger thread is held in its first delivery to the sink until this thread pumps: what is
// posted meanwhile waits in the queue, up to its bounds; the rest is dropped, counted, and the
// count delivered after what was kept. The thread may have taken one batch, up to the bounds, out
// of the queue before it blocks, so twice the bounds are posted.
TEST_F(LoggerTest, AFullQueueDropsRecordsWithoutBlockingAndLogsTheirCount) {
  AdvisedLogger l;
  struct Case {
    const char* what;
    std::size_t posts;
    std::size_t bytes;
  };
  for (const Case& c : {Case{"records", 2 * kMaxQueuedLogRecords + 500, 0},
                        Case{"bytes", 2 * (kMaxQueuedLogBytes / (256u << 10)) + 20, 256u << 10}}) {
    l.sink->events.clear();
    const std::string text(c.bytes, 'x');
    std::size_t kept = 0, dropped = 0;
    for (std::size_t i = 0; i < c.posts; ++i) (PostLogMessage(LOG_TYPE_TRACE, "load", text) ? kept : dropped)++;
    EXPECT_GT(dropped, 0u) << c.what;
    // An error still finds room.
    ASSERT_TRUE(PostLogMessage(LOG_TYPE_ERROR, "an error", text)) << c.what;
    ++kept;
    const auto isNote = [](const Event& e) { return e.info.find("log records dropped") != std::string::npos; };
    // Every record is a call into the sink on this thread: pumped without pausing.
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!(!l.sink->events.empty() && isNote(l.sink->events.back())) && std::chrono::steady_clock::now() < end) {
      MSG msg;
      if (MsgWaitForMultipleObjects(0, nullptr, false, 100, QS_POSTMESSAGE) == WAIT_OBJECT_0) {
        while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
      }
    }
    ASSERT_TRUE(!l.sink->events.empty() && isNote(l.sink->events.back())) << c.what;
    EXPECT_EQ(l.sink->events.back().info,
              std::to_string(dropped) + " log records dropped: the log queue was full") << c.what;
    EXPECT_EQ(l.sink->events.back().type, LOG_TYPE_ERROR);
    EXPECT_EQ(l.sink->events.size(), kept + 1) << c.what;
    // The queue takes records again.
    l.Settle();
  }
}

TEST_F(LoggerTest, ShutdownTellsEverySinkAndReturnsTrue) {
  {
    AdvisedLogger a, b;
    EXPECT_TRUE(ShutdownLogging());
    EXPECT_EQ(a.sink->exiting, 1);
    EXPECT_EQ(b.sink->exiting, 1);
  }
  // With no logger alive it still completes.
  EXPECT_TRUE(ShutdownLogging());
}

// A sink on its own apartment that takes its time over LoggerExiting.
class SlowSink final : public ComObject<IDispatch, IID_IDispatch, DIID_ILoggerNotifyP> {
 public:
  HRESULT Invoke(DISPID id, WORD, DISPPARAMS*, VARIANT*) override {
    if (id == 2) {
      Sleep(300);
      ++exiting;
    }
    return S_OK;
  }
  std::atomic<int> exiting{0};

};

TEST_F(LoggerTest, ShutdownThatTimesOutLeavesNothingDangling) {
  SetTimeoutDivisorForTesting(1000);  // 12 ms
  ComPtr<SlowSink> sink = ComPtr<SlowSink>::Adopt(new SlowSink);
  ComPtr<IUnknown> marshalled;
  HANDLE ready = CreateEvent(true, false);
  std::atomic<DWORD> aptId{0};
  std::thread apt([&] {
    CoInitialize();
    aptId = GetCurrentThreadId();
    CoMarshalForOtherThreads(sink.get(), IID_IDispatch, marshalled.OutVoid());
    SetEvent(ready);
    MSG msg;
    while (GetMessage(&msg, nullptr, 0, 0) > 0) DispatchMessage(&msg);
  });
  WaitForSingleObject(ready, INFINITE);
  {
    AdvisedLogger l;  // with its own quick sink
    std::uint32_t cookie = 0;
    ASSERT_EQ(l.cp->Advise(marshalled.get(), &cookie), S_OK);
    EXPECT_FALSE(ShutdownLogging());
    // The logger thread finishes later; its record is still valid then.
    ASSERT_TRUE(PumpUntil([&] { return sink->exiting.load() == 1; }));
    l.cp->Unadvise(cookie);
  }
  SetTimeoutDivisorForTesting(1);
  EXPECT_TRUE(ShutdownLogging());
  marshalled.Reset();
  PostThreadMessage(aptId, WM_QUIT, 0, 0);
  apt.join();
  CloseHandle(ready);
}

TEST_F(LoggerTest, WithoutAViewerRegistrationFails) { EXPECT_FALSE(RegisterWithLogServer()); }

// A log viewer in the running objects: it keeps the logger it is given and advises its sink.
class Viewer final : public ComObject<IDispatch, IID_IDispatch> {
 public:
  HRESULT Invoke(DISPID id, WORD, DISPPARAMS* p, VARIANT* result) override {
    if (id != 1 || p->args.size() != 2 || !p->args[0].punkVal) return DISP_E_MEMBERNOTFOUND;
    name = p->args[1].bstrVal.value_or("<null>");
    logger = p->args[0].punkVal;
    ComPtr<IConnectionPointContainer> cpc;
    HRESULT hr = logger.As(IID_IConnectionPointContainer, &cpc);
    if (SUCCEEDED(hr)) hr = cpc->FindConnectionPoint(DIID_ILoggerNotifyP, cp.Out());
    if (SUCCEEDED(hr)) hr = cp->Advise(sink.get(), &cookie);
    if (result) *result = VARIANT::Bool(SUCCEEDED(hr));
    return S_OK;
  }
  std::string name;
  ComPtr<IUnknown> logger;
  ComPtr<IConnectionPoint> cp;
  ComPtr<LogSink> sink = ComPtr<LogSink>::Adopt(new LogSink);
  std::uint32_t cookie = 0;

};

TEST_F(LoggerTest, RegistrationHandsTheLoggerToTheRunningViewer) {
  ComPtr<Viewer> viewer = ComPtr<Viewer>::Adopt(new Viewer);
  DWORD rot = 0;
  ASSERT_EQ(RegisterActiveObject(viewer.get(), kLogViewerProgId, ACTIVEOBJECT_STRONG, &rot), S_OK);
  SetLogAppName("ViewerTest");
  ASSERT_TRUE(RegisterWithLogServer());
  EXPECT_EQ(viewer->name, "ViewerTest");
  ASSERT_TRUE(viewer->cp);
  ASSERT_TRUE(PostLogMessage(LOG_TYPE_MESSAGE_IO, "In from ClientLib", "<doc/>"));
  ASSERT_TRUE(PumpUntil([&] { return !viewer->sink->events.empty(); }));
  EXPECT_EQ(viewer->sink->events[0].info, "In from ClientLib");
  EXPECT_EQ(viewer->sink->events[0].msg, "<doc/>");
  EXPECT_EQ(viewer->sink->events[0].app, "ViewerTest");
  EXPECT_EQ(viewer->sink->events[0].type, 3);
  viewer->cp->Unadvise(viewer->cookie);
  viewer->cp.Reset();
  viewer->logger.Reset();
  EXPECT_EQ(RevokeActiveObject(rot), S_OK);
  SetLogAppName("NoName");
  // Releases of the viewer's objects come back to this thread.
  const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  PumpUntil([&] { return std::chrono::steady_clock::now() >= settled; });
}

}  // namespace
