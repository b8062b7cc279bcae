// The type library's call descriptions: every method reaches an object on another apartment with
// its arguments intact, under the slot or dispatch id it has.
#include "clientlib/TarnelClientLibP.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/test_time.h"

namespace {

using namespace win;
using namespace tarnel;

// Checks that registered interface descriptions let a call made on one thread run on an object
// living on another, with arguments, out values and result codes unchanged. A helper thread runs a
// message loop and creates the object, and the test thread calls it through the marshalled
// pointer. The object writes each call as text into a record owned by the test, which is compared
// as a whole at the end. A last test turns the direction round: the object lives on the test
// thread and the event is fired from the helper thread.
class Apartment {
 public:
  Apartment() {
    HANDLE ready = CreateEvent(true, false);
    // Started in the body, when id_ is already initialised; started from the member initialisers,
    // the thread could store its id and then have id_{0} overwrite it.
    thread_ = std::thread([this, ready] {
      CoInitialize();
      id_ = GetCurrentThreadId();
      // Signalled only after id_ is stored, so once the constructor returns the id can be used to
      // post to or run code on this thread.
      SetEvent(ready);
      MSG msg;
      while (GetMessage(&msg, nullptr, 0, 0) > 0) DispatchMessage(&msg);
    });
    WaitForSingleObject(ready, INFINITE);
    CloseHandle(ready);
  }
  ~Apartment() {
    // WM_QUIT makes GetMessage return 0, which ends the loop; without it the join would never
    // return.
    PostThreadMessage(id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HRESULT Run(std::function<HRESULT()> fn) { return RunInApartment(id_, std::move(fn)); }
  // obj made on the apartment, marshalled for this thread as iid.
  template <class T>
  ComPtr<T> Make(std::function<IUnknown*()> make, REFIID iid) {
    ComPtr<T> out;
    RunInApartment(id_, [&] {
      // The object is created inside the apartment, so that is the thread it belongs to.
      IUnknown* obj = make();
      HRESULT hr = CoMarshalForOtherThreads(obj, iid, out.OutVoid());
      // Drops the creation reference; from here the marshalled pointer keeps the object alive. The
      // HRESULT is not handed on, so callers test the returned pointer instead.
      obj->Release();
      return hr;
    });
    return out;
  }

 private:
  std::thread thread_;
  std::atomic<DWORD> id_{0};
};

// Shared by a Service and all the Services it creates, through a plain pointer, so it must outlive
// them.
struct Seen {
  std::vector<std::string> calls;
};
// Keeps a null string apart from an empty one: null gives null without quotes, while "" gives ''.
std::string Show(const Bstr& b) { return b ? "'" + *b + "'" : "null"; }

class Service final : public ComObject<IKivoXmlServiceP, IID_IKivoXmlServiceP>,
                      public IKivoXmlNotifyP,
                      public IMachConnMgrP {
 public:
  explicit Service(Seen* seen) : seen_(seen) {}
  // Each interface is a separate base with its own address, so the cast must come before the
  // conversion to void*; the ids not handled here go to ComObject.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IKivoXmlNotifyP) {
      AddRef();
      *out = static_cast<IKivoXmlNotifyP*>(this);
      return S_OK;
    }
    if (iid == IID_IMachConnMgrP) {
      AddRef();
      *out = static_cast<IMachConnMgrP*>(this);
      return S_OK;
    }
    return ComObject::QueryInterface(iid, out);
  }
  // Three bases declare AddRef and Release; these overrides send them all to the one count in
  // ComObject.
  ULONG AddRef() override { return ComObject::AddRef(); }
  ULONG Release() override { return ComObject::Release(); }
  HRESULT GetClientInterface(IUnknown** f) override { return Make(f, 3); }
  HRESULT GetMachineInterface(IUnknown** f) override { return Make(f, 4); }
  HRESULT GetBasicInterface(IUnknown** f) override { return Make(f, 5); }
  HRESULT GetConnMgrInterface(IUnknown** f) override { return Make(f, 6); }
  HRESULT XmlNotify(const Bstr& message, std::int32_t magic) override {
    seen_->calls.push_back("XmlNotify " + Show(message) + " " + std::to_string(magic));
    // 13 is the value the test sends to see a failure code travel back.
    return magic == 13 ? E_FAIL : S_OK;
  }
  HRESULT OpenMachConnection(const Bstr& connInfo, Bstr* ret) override {
    seen_->calls.push_back("Open " + Show(connInfo));
    *ret = Bstr("70000001");
    return S_OK;
  }
  HRESULT CloseMachConnection(const Bstr& id) override {
    seen_->calls.push_back("Close " + Show(id));
    // A success code other than S_OK, so a call path that flattened results to S_OK would be
    // noticed.
    return S_FALSE;
  }
  HRESULT Reconnect(const Bstr& connInfo, Bstr* ret) override {
    seen_->calls.push_back("Reconnect " + Show(connInfo));
    *ret = Bstr();
    return S_OK;
  }

 private:
  HRESULT Make(IUnknown** f, int slot) {
    seen_->calls.push_back("Get " + std::to_string(slot));
    // The one getter that fails, giving null along with the error; the others hand their caller
    // the new object's creation reference.
    if (slot == 6) {
      *f = nullptr;
      return E_FAIL;
    }
    *f = static_cast<IKivoXmlServiceP*>(new Service(seen_));
    return S_OK;
  }
  Seen* seen_;
};

// Numbers count from the start of the vtable: IUnknown takes 0 to 2, so an interface's first own
// method is 3. Invoke is 6 because IDispatch has three methods before it.
TEST(TypeLib, MethodNumbersAreTheSlots) {
  RegisterTarnelInterfaces();
  struct Case {
    IID iid;
    std::uint32_t number;
    const char* name;
  } cases[] = {
      {IID_IKivoXmlNotifyP, 3, "XmlNotify"},          {IID_IKivoXmlServiceP, 3, "GetClientInterface"},
      {IID_IKivoXmlServiceP, 4, "GetMachineInterface"}, {IID_IKivoXmlServiceP, 5, "GetBasicInterface"},
      {IID_IKivoXmlServiceP, 6, "GetConnMgrInterface"}, {IID_IMachConnMgrP, 3, "OpenMachConnection"},
      {IID_IMachConnMgrP, 4, "CloseMachConnection"},    {IID_IMachConnMgrP, 5, "Reconnect"},
      {DIID_IMachConnMgrNotifyP, 6, "Invoke"},
  };
  for (const auto& c : cases) {
    const InterfaceDesc* d = FindInterface(c.iid);
    ASSERT_NE(d, nullptr) << c.name;
    const MethodDesc* m = d->Find(c.number);
    // Must stop the test when null, as m is dereferenced next.
    ASSERT_NE(m, nullptr) << c.name;
    EXPECT_STREQ(m->name, c.name);
  }
  EXPECT_EQ(CLSID_MachConnMgr, IID_IMachConnMgrP);
  EXPECT_EQ(GuidToString(CLSID_TarnelClientLibP), "{51D3ACCF-659B-4BFB-AB34-3F5FEE0DC902}");
}

TEST(TypeLib, CallsCrossApartmentsWithTheirArguments) {
  RegisterTarnelInterfaces();
  CoInitialize();
  Seen seen;
  // Declared after seen and before the interface pointers: on leaving, the pointers are released
  // while the apartment still runs, then its thread is joined, and only then does seen go.
  Apartment apt;
  auto svc = apt.Make<IKivoXmlServiceP>(
      [&]() -> IUnknown* { return static_cast<IKivoXmlServiceP*>(new Service(&seen)); }, IID_IKivoXmlServiceP);
  ASSERT_TRUE(svc);
  EXPECT_TRUE(IsProxy(svc.get()));
  ComPtr<IUnknown> made;
  EXPECT_EQ(svc->GetClientInterface(made.Out()), S_OK);
  ASSERT_TRUE(made);
  ComPtr<IKivoXmlNotifyP> notify;
  ASSERT_EQ(made.As(IID_IKivoXmlNotifyP, &notify), S_OK);
  EXPECT_EQ(notify->XmlNotify(Bstr("<TarnelDoc/>"), 0x10000001), S_OK);
  EXPECT_EQ(notify->XmlNotify(Bstr(), 13), E_FAIL);
  EXPECT_EQ(notify->XmlNotify(Bstr(""), -1), S_OK);
  EXPECT_EQ(svc->GetMachineInterface(made.Out()), S_OK);
  EXPECT_EQ(svc->GetBasicInterface(made.Out()), S_OK);
  EXPECT_EQ(svc->GetConnMgrInterface(made.Out()), E_FAIL);
  EXPECT_FALSE(made);
  // Refused before it reaches the object: the expected list holds just one "Get 3", from the first
  // call.
  EXPECT_EQ(svc->GetClientInterface(nullptr), E_INVALIDARG);

  ComPtr<IMachConnMgrP> mgr;
  ASSERT_EQ(svc.As(IID_IMachConnMgrP, &mgr), S_OK);
  Bstr ret;
  EXPECT_EQ(mgr->OpenMachConnection(Bstr("<TarnelDoc/>"), &ret), S_OK);
  EXPECT_EQ(ret, Bstr("70000001"));
  EXPECT_EQ(mgr->CloseMachConnection(Bstr("70000001")), S_FALSE);
  EXPECT_EQ(mgr->Reconnect(Bstr(), &ret), S_OK);
  // ret held "70000001" until Reconnect; the null result has to replace it, not leave the old
  // text.
  EXPECT_FALSE(ret.has_value());
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"Get 3", "XmlNotify '<TarnelDoc/>' 268435457", "XmlNotify null 13",
                                                  "XmlNotify '' -1", "Get 4", "Get 5", "Get 6", "Open '<TarnelDoc/>'",
                                                  "Close '70000001'", "Reconnect null"}));
}

class StatusSink final : public ComObject<IDispatch, IID_IDispatch, DIID_IMachConnMgrNotifyP> {
 public:
  HRESULT Invoke(DISPID id, WORD, DISPPARAMS* p, VARIANT*) override {
    // p is tested before its args are read; another id or count is refused and nothing is
    // recorded.
    if (id != DISPID_ConnStatusChange || p == nullptr || p->args.size() != 2) return DISP_E_BADPARAMCOUNT;
    got.push_back(Show(p->args[0].bstrVal) + " " + Show(p->args[1].bstrVal));
    return S_OK;
  }
  std::vector<std::string> got;
};

TEST(TypeLib, ConnStatusChangeFiredOnAnotherApartmentReachesTheSinkOnItsOwn) {
  RegisterTarnelInterfaces();
  CoInitialize();
  ComPtr<StatusSink> sink = ComPtr<StatusSink>::Adopt(new StatusSink);
  ComPtr<IUnknown> marshalled;
  ASSERT_EQ(CoMarshalForOtherThreads(static_cast<IDispatch*>(sink.get()), DIID_IMachConnMgrNotifyP,
                                     marshalled.OutVoid()),
            S_OK);
  Apartment apt;
  // The sink belongs to this thread, which is waiting inside Run, so that wait has to let the
  // incoming call through.
  EXPECT_EQ(apt.Run([&] { return FireConnStatusChange(marshalled.get(), Bstr("70000001"), Bstr("1")); }), S_OK);
  EXPECT_EQ(FireConnStatusChange(nullptr, Bstr("x"), Bstr("1")), E_POINTER);
  EXPECT_EQ(sink->got, (std::vector<std::string>{"'70000001' '1'"}));
  marshalled.Reset();
  // The proxy's release of the sink comes back to this thread as a posted call.
  EXPECT_TRUE(TestWaitUntil(
      [&] {
        sink->AddRef();
        // Release returns the count that is left, so the pair reads it without changing it; 1
        // means only the test's own pointer remains.
        return sink->Release() == 1;
      },
      10000,
      [] {
        // Without dispatching here the posted release would never run and the count would stay
        // above 1.
        MSG m;
        while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
        Sleep(1);
      }));
}

}  // namespace
