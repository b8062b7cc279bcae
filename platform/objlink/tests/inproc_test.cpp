// Apartments, proxies and connection points within one process.
#include <gtest/gtest.h>

#include <thread>

#include "test_iface.h"

using namespace win;
using namespace testobj;

namespace {

// A thread that is an apartment and pumps its queue until stopped.
class ApartmentThread {
 public:
  ApartmentThread() {
    ready_ = CreateEvent(true, false);
    thread_ = std::thread([this] {
      CoInitialize();
      id_ = GetCurrentThreadId();
      SetEvent(ready_);
      MSG msg;
      while (GetMessage(&msg, nullptr, 0, 0) > 0) DispatchMessage(&msg);
    });
    WaitForSingleObject(ready_, INFINITE);
  }
  ~ApartmentThread() { Stop(); CloseHandle(ready_); }
  void Stop() {
    if (!thread_.joinable()) return;
    PostThreadMessage(id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  DWORD id() const { return id_; }
  // An object created on this apartment, marshalled for use elsewhere.
  ComPtr<ITestObj> NewObject() {
    ComPtr<ITestObj> out;
    RunInApartment(id_, [&] {
      ITestObj* obj = NewTestObj();
      HRESULT hr = CoMarshalForOtherThreads(obj, IID_ITestObj, out.OutVoid());
      obj->Release();
      return hr;
    });
    return out;
  }

 private:
  HANDLE ready_;
  std::thread thread_;
  std::atomic<DWORD> id_{0};
};

class InprocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterTestInterfaces();
    CoInitialize();
  }
};

TEST_F(InprocTest, CallsRunOnTheObjectsApartment) {
  ApartmentThread apt;
  ComPtr<ITestObj> obj = apt.NewObject();
  ASSERT_TRUE(obj);
  std::int32_t thread = 0;
  ASSERT_EQ(obj->GetThread(&thread), S_OK);
  EXPECT_EQ(static_cast<DWORD>(thread), apt.id());
  std::int32_t sum = 0;
  ASSERT_EQ(obj->Add(40, 2, &sum), S_OK);
  EXPECT_EQ(sum, 42);
  obj.Reset();
  apt.Stop();
  EXPECT_EQ(g_liveObjects.load(), 0);
}

TEST_F(InprocTest, NullAndEmptyTextsStayApart) {
  ApartmentThread apt;
  ComPtr<ITestObj> obj = apt.NewObject();
  bool isNull = false;
  ASSERT_EQ(obj->IsNull(Bstr(), &isNull), S_OK);
  EXPECT_TRUE(isNull);
  ASSERT_EQ(obj->IsNull(Bstr(""), &isNull), S_OK);
  EXPECT_FALSE(isNull);
  const Bstr withNul(std::string("a\0b", 3));
  Bstr back;
  ASSERT_EQ(obj->Echo(withNul, &back), S_OK);
  EXPECT_EQ(back, withNul);
  ASSERT_EQ(obj->Echo(Bstr(), &back), S_OK);
  EXPECT_FALSE(back.has_value());
}

// Two apartments calling each other: A's object calls B's, whose call comes back to A.
TEST_F(InprocTest, ApartmentsCallingEachOtherDoNotDeadlock) {
  ApartmentThread a, b;
  ComPtr<ITestObj> objA = a.NewObject();
  ComPtr<ITestObj> objB = b.NewObject();
  ASSERT_EQ(objA->SetPeer(objB.get()), S_OK);
  ASSERT_EQ(objB->SetPeer(objA.get()), S_OK);
  Bstr out;
  ASSERT_EQ(objA->CallPeer(Bstr("ping"), &out), S_OK);
  EXPECT_EQ(out, Bstr("ping"));
  // A waits for B, which calls back into A: A runs that call while it waits.
  ASSERT_EQ(objA->CallPeerPeer(Bstr("pong"), &out), S_OK);
  EXPECT_EQ(out, Bstr("pong"));
  // Break the cycle before the apartments end.
  ASSERT_EQ(objA->SetPeer(nullptr), S_OK);
  ASSERT_EQ(objB->SetPeer(nullptr), S_OK);
}

// A sink on this thread receives events fired on the object's apartment, in order, on this
// thread, while this thread waits for the Fire call to return.
TEST_F(InprocTest, EventsReachSinksInOrderOnTheirOwnApartment) {
  ApartmentThread apt;
  ComPtr<ITestObj> obj = apt.NewObject();
  ComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(obj.As(IID_IConnectionPointContainer, &cpc), S_OK);
  ComPtr<IConnectionPoint> cp;
  ASSERT_EQ(cpc->FindConnectionPoint(DIID_ITestEvents, cp.Out()), S_OK);
  ComPtr<Sink> sink = ComPtr<Sink>::Adopt(new Sink);
  std::uint32_t cookie = 0;
  ASSERT_EQ(cp->Advise(sink.get(), &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  for (const char* t : {"one", "two", "three"}) ASSERT_EQ(obj->Fire(Bstr(t)), S_OK);
  EXPECT_EQ(sink->texts, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(static_cast<DWORD>(sink->threadOfLastCall.load()), GetCurrentThreadId());
  EXPECT_EQ(cp->Unadvise(cookie), S_OK);
  EXPECT_EQ(cp->Unadvise(cookie), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(obj->Fire(Bstr("four")), S_OK);
  EXPECT_EQ(sink->texts.size(), 3u);
}

TEST_F(InprocTest, AfxConnectionAdviseAndUnadvise) {
  ApartmentThread apt;
  ComPtr<ITestObj> obj = apt.NewObject();
  ComPtr<Sink> sink = ComPtr<Sink>::Adopt(new Sink);
  std::uint32_t cookie = 0;
  ASSERT_TRUE(AfxConnectionAdvise(obj.get(), DIID_ITestEvents, sink.get(), true, &cookie));
  EXPECT_NE(cookie, 0u);
  ASSERT_EQ(obj->Fire(Bstr("one")), S_OK);
  EXPECT_EQ(sink->texts, (std::vector<std::string>{"one"}));
  // The cookie handed out is the one the connection point walks with.
  ConnectionPoint local(sink.get(), DIID_ITestEvents);
  std::uint32_t localCookie = 0;
  ASSERT_EQ(local.Advise(sink.get(), &localCookie), S_OK);
  std::vector<std::uint32_t> walked;
  local.ForEachSinkWithCookie([&](IUnknown*, std::uint32_t c) {
    walked.push_back(c);
    return S_OK;
  });
  EXPECT_EQ(walked, std::vector<std::uint32_t>{localCookie});
  local.Clear();
  EXPECT_TRUE(AfxConnectionUnadvise(obj.get(), DIID_ITestEvents, sink.get(), true, cookie));
  EXPECT_FALSE(AfxConnectionUnadvise(obj.get(), DIID_ITestEvents, sink.get(), true, cookie));
  ASSERT_EQ(obj->Fire(Bstr("two")), S_OK);
  EXPECT_EQ(sink->texts.size(), 1u);
  // No such connection point, no container, no sink.
  std::uint32_t other = 7;
  EXPECT_FALSE(AfxConnectionAdvise(obj.get(), IID_ITestObj, sink.get(), true, &other));
  EXPECT_EQ(other, 0u);
  EXPECT_FALSE(AfxConnectionAdvise(sink.get(), DIID_ITestEvents, sink.get(), true, &other));
  EXPECT_FALSE(AfxConnectionAdvise(obj.get(), DIID_ITestEvents, nullptr, true, &other));
  EXPECT_FALSE(AfxConnectionAdvise(nullptr, DIID_ITestEvents, sink.get(), true, &other));
}

TEST_F(InprocTest, AfxConnectionAdviseWithoutReferenceGivesItBack) {
  ApartmentThread apt;
  ComPtr<ITestObj> obj = apt.NewObject();
  Sink* sink = new Sink;
  std::uint32_t cookie = 0;
  ASSERT_TRUE(AfxConnectionAdvise(obj.get(), DIID_ITestEvents, sink, false, &cookie));
  // The connection now holds the only reference; Unadvise takes one first, so the sink lives.
  sink->AddRef();
  EXPECT_EQ(sink->Release(), 1u);
  ASSERT_TRUE(AfxConnectionUnadvise(obj.get(), DIID_ITestEvents, sink, false, cookie));
  sink->Release();  // ours; the leak checker tells when a reference is left over
}

TEST_F(InprocTest, OleRunChecksTheObjectIsThere) {
  EXPECT_EQ(OleRun(nullptr), E_INVALIDARG);
  ComPtr<ITestObj> obj;
  {
    ApartmentThread apt;
    obj = apt.NewObject();
    EXPECT_EQ(OleRun(obj.get()), S_OK);
  }
  EXPECT_EQ(OleRun(obj.get()), RPC_E_DISCONNECTED);
}

TEST_F(InprocTest, CallsToAnEndedApartmentAreDisconnected) {
  ComPtr<ITestObj> obj;
  {
    ApartmentThread apt;
    obj = apt.NewObject();
  }
  std::int32_t sum = 0;
  EXPECT_EQ(obj->Add(1, 2, &sum), RPC_E_DISCONNECTED);
  EXPECT_FALSE(IsObjectConnected(obj.get()));
}

// The last release of a proxy posts the object's release to its apartment; an apartment that ends
// without reading it still releases the object.
TEST_F(InprocTest, AReleaseItsApartmentNeverReadsStillReleasesTheObject) {
  HANDLE made = CreateEvent(true, false), released = CreateEvent(true, false);
  ComPtr<ITestObj> obj;
  std::thread apartment([&] {
    CoInitialize();
    ITestObj* o = NewTestObj();
    EXPECT_EQ(CoMarshalForOtherThreads(o, IID_ITestObj, obj.OutVoid()), S_OK);
    o->Release();
    SetEvent(made);
    WaitForSingleObject(released, INFINITE);  // reads no message from here to its end
  });
  WaitForSingleObject(made, INFINITE);
  ASSERT_TRUE(obj);
  EXPECT_EQ(g_liveObjects.load(), 1);
  obj.Reset();
  SetEvent(released);
  apartment.join();
  EXPECT_EQ(g_liveObjects.load(), 0);
  CloseHandle(made);
  CloseHandle(released);
}

TEST_F(InprocTest, UnknownInterfaceIsRefused) {
  ApartmentThread apt;
  ComPtr<ITestObj> obj = apt.NewObject();
  ComPtr<IDispatch> disp;
  EXPECT_EQ(obj.As(IID_IDispatch, &disp), E_NOINTERFACE);
  ComPtr<IUnknown> unk;
  EXPECT_EQ(obj.As(MakeGuid("{00000000-1111-2222-3333-444444444444}"), &unk), E_NOINTERFACE);
}

TEST(GuidTest, RoundTripAndMalformed) {
  GUID g;
  ASSERT_TRUE(GuidFromString("{CF75AF52-4428-4ACD-8E7E-6CC726EFAB3C}", &g));
  EXPECT_EQ(GuidToString(g), "{CF75AF52-4428-4ACD-8E7E-6CC726EFAB3C}");
  ASSERT_TRUE(GuidFromString("cf75af52-4428-4acd-8e7e-6cc726efab3c", &g));
  EXPECT_EQ(GuidToString(g), "{CF75AF52-4428-4ACD-8E7E-6CC726EFAB3C}");
  for (const char* bad : {"", "{CF75AF52-4428-4ACD-8E7E-6CC726EFAB3}", "{CF75AF52+4428-4ACD-8E7E-6CC726EFAB3C}",
                          "{CF75AF52-4428-4ACD-8E7E-6CC726EFAB3G}"}) {
    EXPECT_FALSE(GuidFromString(bad, &g)) << bad;
  }
}

}  // namespace
