// The apartment-thread class factory: creation on its thread, callback slots, thread end.
#include <gtest/gtest.h>

#include <thread>

#include "common/Logger.h"
#include "common/StaFactory.h"
#include "platform/test_time.h"

using namespace win;

namespace {

// A small automation object: dispatch id 1 answers the id of the thread it runs on.
class Probe final : public ComObject<IDispatch, IID_IDispatch> {
 public:
  Probe() { ++live; }
  ~Probe() { --live; }
  HRESULT Invoke(DISPID id, WORD, DISPPARAMS*, VARIANT* result) override {
    if (id != 1) return DISP_E_MEMBERNOTFOUND;
    *result = VARIANT::I4(static_cast<std::int32_t>(GetCurrentThreadId()));
    return S_OK;
  }
  // Counts the Probe objects alive. It is atomic because the factory thread creates and destroys
  // them while the test thread reads the count.
  static inline std::atomic<int> live{0};

};

// The creator functions take no arguments, so the registering one reaches its factory and leaves
// its results through these globals.
COleObjectSTAFactory* g_factory = nullptr;
UINT g_slotFromConstructor = 0;
bool g_slotResult = false;

void NoOp(void*, bool) {}

const CRuntimeClass kProbeClass{"Probe", []() -> IDispatch* { return new Probe; }};
// Stands for a class whose creation fails.
const CRuntimeClass kNullClass{"Nothing", []() -> IDispatch* { return nullptr; }};
// Registers a callback from inside the constructor, on the factory thread.
const CRuntimeClass kRegisteringClass{"Registering", []() -> IDispatch* {
                                        g_slotResult = g_factory->RegisterCallback(NoOp, &g_slotFromConstructor);
                                        return new Probe;
                                      }};

const CLSID kClsid = MakeGuid("{0B8E1D2C-3A4F-4E5D-9C6B-7A8F9E0D1C2B}");

class StaFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override { CoInitialize(); }
};

TEST_F(StaFactoryTest, ObjectsAreCreatedAndRunOnTheFactoryThread) {
  COleObjectSTAFactory factory(kClsid, &kProbeClass, false, "Test.Probe");
  ASSERT_NE(factory.GetThreadId(), 0u);
  ComPtr<IDispatch> obj;
  ASSERT_EQ(factory.GetClassFactory()->CreateInstance(nullptr, IID_IDispatch, obj.OutVoid()), S_OK);
  ASSERT_TRUE(obj);
  VARIANT result;
  DISPPARAMS params;
  ASSERT_EQ(obj->Invoke(1, DISPATCH_METHOD, &params, &result), S_OK);
  // The probe answers with the thread it ran on, so this shows that the call was carried over to
  // the factory thread and not run on the caller's.
  EXPECT_EQ(static_cast<DWORD>(result.lVal), factory.GetThreadId());
  EXPECT_NE(static_cast<DWORD>(result.lVal), GetCurrentThreadId());
  EXPECT_EQ(Probe::live.load(), 1);
  obj.Reset();
  // The object goes on its own thread; wait for that to happen.
  TestWaitUntil([] { return Probe::live.load() == 0; }, 10000, [] { Sleep(2); });
  // The wait's own result is ignored; if its time runs out, this check is what fails.
  EXPECT_EQ(Probe::live.load(), 0);
}

TEST_F(StaFactoryTest, CreateInstanceRefusals) {
  COleObjectSTAFactory factory(kClsid, &kProbeClass, false, nullptr);
  IClassFactory* cf = factory.GetClassFactory();
  EXPECT_EQ(cf->CreateInstance(nullptr, IID_IDispatch, nullptr), E_POINTER);
  // Starts out non-null, so that the later null check proves a refusal clears the pointer.
  void* out = reinterpret_cast<void*>(1);
  // Being a Probe itself, it raises the live count to 1, which is the baseline for the rest of
  // this test.
  Probe dummyOuterStorage;  // any object serves as an outer one
  EXPECT_EQ(cf->CreateInstance(&dummyOuterStorage, IID_IDispatch, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(Probe::live.load(), 1);  // only the outer
  // An interface the object lacks: refused, and the created object is not kept.
  EXPECT_EQ(cf->CreateInstance(nullptr, IID_IConnectionPoint, &out), E_NOINTERFACE);
  TestWaitUntil([] { return Probe::live.load() == 1; }, 10000, [] { Sleep(2); });
  EXPECT_EQ(Probe::live.load(), 1);
}

TEST_F(StaFactoryTest, ObjectClassYieldingNothingGivesOutOfMemory) {
  COleObjectSTAFactory factory(kClsid, &kNullClass, false, nullptr);
  void* out = nullptr;
  // A creator that returns null is reported as lack of memory, not as success with a null pointer.
  EXPECT_EQ(factory.GetClassFactory()->CreateInstance(nullptr, IID_IDispatch, &out), E_OUTOFMEMORY);
  EXPECT_EQ(out, nullptr);
}

TEST_F(StaFactoryTest, NineCallbacksGetEightSlots) {
  COleObjectSTAFactory factory(kClsid, &kProbeClass, false, nullptr);
  for (UINT i = 0; i < 8; ++i) {
    UINT msg = 0;
    ASSERT_TRUE(factory.RegisterCallback(NoOp, &msg));
    // Slots are handed out in order of registration, each with its own message number: the first
    // gets 0x610 and the eighth 0x617.
    EXPECT_EQ(msg, 0x610 + i);
  }
  UINT msg = 99;
  EXPECT_FALSE(factory.RegisterCallback(NoOp, &msg));
  EXPECT_FALSE(factory.RegisterCallback(nullptr, &msg));
}

TEST_F(StaFactoryTest, CallbackRegisteredFromTheFactoryThreadTakesItsSlotAtOnce) {
  COleObjectSTAFactory factory(kClsid, &kRegisteringClass, false, nullptr);
  // Must be set before CreateInstance, as the creator uses it on the factory thread during that
  // call.
  g_factory = &factory;
  ComPtr<IDispatch> obj;
  ASSERT_EQ(factory.GetClassFactory()->CreateInstance(nullptr, IID_IDispatch, obj.OutVoid()), S_OK);
  // Written on the factory thread, but CreateInstance has returned an object by now, so the
  // creator has finished with both globals.
  EXPECT_TRUE(g_slotResult);
  EXPECT_EQ(g_slotFromConstructor, 0x610u);
  g_factory = nullptr;
}

// One callback run as Record saw it. The slot is Record's template argument, not the message
// number, and the record is the integer that was posted, never a real address.
struct Delivery {
  int slot;
  std::intptr_t record;
  bool discard;
};
// Guards the list while callbacks append to it from the factory thread. The tests read it without
// the lock, after the factory's scope has closed.
std::mutex g_deliveriesLock;
std::vector<Delivery> g_deliveries;
// A callback is not told which slot it serves, so each number makes a separate function that can
// be told apart in the list.
template <int N>
void Record(void* record, bool discard) {
  std::lock_guard<std::mutex> hold(g_deliveriesLock);
  g_deliveries.push_back({N, reinterpret_cast<std::intptr_t>(record), discard});
}
HANDLE g_release = nullptr;
void Block(void*, bool discard) {
  // A discarded record must not wait, or the ending thread could hang on the event.
  if (!discard) WaitForSingleObject(g_release, INFINITE);
}

TEST_F(StaFactoryTest, SlotMessagesRunTheirCallbackAndPendingRecordsAreDiscardedAtThreadEnd) {
  // The list is shared by the tests, so leftovers from another one would upset the counts.
  g_deliveries.clear();
  g_release = CreateEvent(true, false);
  UINT a = 0, b = 0, block = 0;
  {
    COleObjectSTAFactory factory(kClsid, &kProbeClass, false, nullptr);
    ASSERT_TRUE(factory.RegisterCallback(Record<1>, &a));
    ASSERT_TRUE(factory.RegisterCallback(Record<2>, &b));
    ASSERT_TRUE(factory.RegisterCallback(Block, &block));
    const DWORD t = factory.GetThreadId();
    // Runs normally, because it is queued ahead of both the block and the quit.
    ASSERT_TRUE(PostThreadMessage(t, a, 0, 11));
    // Holds the factory thread inside Block, so that everything posted below is queued before the
    // quit is taken.
    ASSERT_TRUE(PostThreadMessage(t, block, 0, 0));
    // Queued behind the quit: handed back with discard set.
    ASSERT_TRUE(PostThreadMessage(t, WM_QUIT, 0, 0));
    ASSERT_TRUE(PostThreadMessage(t, b, 0, 22));
    ASSERT_TRUE(PostThreadMessage(t, a, 0, 33));
    // An empty slot's message leaves its record alone.
    ASSERT_TRUE(PostThreadMessage(t, 0x617, 0, 44));
    // A creation request queued behind the quit is answered with no object.
    std::thread requester([&] {
      void* out = nullptr;
      EXPECT_EQ(factory.GetClassFactory()->CreateInstance(nullptr, IID_IDispatch, &out), E_OUTOFMEMORY);
    });
    // Gives the requester time to queue its request while the thread is still held. A request that
    // came later would get the same E_OUTOFMEMORY, so the pause cannot make the test fail.
    Sleep(100);
    SetEvent(g_release);
    // The requester uses the factory by reference, so it has to finish before the scope destroys
    // the factory.
    requester.join();
  }
  // Closed only after the factory is gone, since Block waits on this handle from the factory's
  // thread.
  CloseHandle(g_release);
  // Records 11, 22 and 33 in posting order. 44 went to 0x617, while the three registrations took
  // 0x610 to 0x612, so it must not appear.
  ASSERT_EQ(g_deliveries.size(), 3u);
  EXPECT_EQ(g_deliveries[0].slot, 1);
  EXPECT_EQ(g_deliveries[0].record, 11);
  EXPECT_FALSE(g_deliveries[0].discard);
  EXPECT_EQ(g_deliveries[1].slot, 2);
  EXPECT_EQ(g_deliveries[1].record, 22);
  EXPECT_TRUE(g_deliveries[1].discard);
  EXPECT_EQ(g_deliveries[2].slot, 1);
  EXPECT_EQ(g_deliveries[2].record, 33);
  EXPECT_TRUE(g_deliveries[2].discard);
}

// A record posted to a slot while the thread ends (here by a call its apartment still runs then,
// after the records queued behind the quit) is handed back as well, not dropped.
TEST_F(StaFactoryTest, ARecordPostedWhileTheThreadEndsIsHandedBack) {
  g_deliveries.clear();
  g_release = CreateEvent(true, false);
  UINT a = 0, block = 0;
  {
    COleObjectSTAFactory factory(kClsid, &kProbeClass, false, nullptr);
    ASSERT_TRUE(factory.RegisterCallback(Record<1>, &a));
    ASSERT_TRUE(factory.RegisterCallback(Block, &block));
    const DWORD t = factory.GetThreadId();
    ASSERT_TRUE(PostThreadMessage(t, block, 0, 0));
    ASSERT_TRUE(PostThreadMessage(t, WM_QUIT, 0, 0));
    // Queued while Block holds the thread. The call posts 55 from the factory thread itself, so
    // the record arrives when the quit is already being dealt with.
    ASSERT_TRUE(PostToApartment(t, [t, a] { PostThreadMessage(t, a, 0, 55); }));
    SetEvent(g_release);
  }
  CloseHandle(g_release);
  ASSERT_EQ(g_deliveries.size(), 1u);
  EXPECT_EQ(g_deliveries[0].slot, 1);
  EXPECT_EQ(g_deliveries[0].record, 55);
  EXPECT_TRUE(g_deliveries[0].discard);
}

TEST_F(StaFactoryTest, AfterTheThreadEndedRequestsFailAtOnce) {
  COleObjectSTAFactory factory(kClsid, &kProbeClass, false, nullptr);
  // Ends the thread while the factory object lives on, the state in which the requests below must
  // fail without hanging.
  ASSERT_TRUE(PostThreadMessage(factory.GetThreadId(), WM_QUIT, 0, 0));
  // Posting fails once the thread is gone, which makes it a test for the end; WM_NULL asks nothing
  // of a thread that still runs.
  TestWaitUntil([&] { return !PostThreadMessage(factory.GetThreadId(), WM_NULL, 0, 0); }, 10000, [] { Sleep(2); });
  void* out = nullptr;
  EXPECT_EQ(factory.GetClassFactory()->CreateInstance(nullptr, IID_IDispatch, &out), E_OUTOFMEMORY);
  UINT msg = 0;
  // With no thread left, registration is refused although no slot has been taken.
  EXPECT_FALSE(factory.RegisterCallback(NoOp, &msg));
}

TEST_F(StaFactoryTest, LockServerTakesAndGivesBackTheLifetimeLock) {
  COleObjectSTAFactory factory(kClsid, &kProbeClass, false, nullptr);
  std::vector<std::string> infos;
  // Set after the factory is built, so only the two LockServer calls are recorded. The count of 1
  // also shows that no other lock was held at that moment.
  common::SetLogHook([&](const common::LogRecordView& r) { infos.push_back(r.info); });
  EXPECT_EQ(factory.GetClassFactory()->LockServer(true), S_OK);
  EXPECT_EQ(factory.GetClassFactory()->LockServer(false), S_OK);
  // The hook refers to the local list, so it is removed before the list goes out of scope.
  common::SetLogHook(nullptr);
  EXPECT_EQ(infos, (std::vector<std::string>{"CAppLock::LockApp [1]\n"}));  // no application object: no message
}

}  // namespace
