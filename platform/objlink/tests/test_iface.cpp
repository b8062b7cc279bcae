/*
 * Lets one test object be called directly or through the marshaller. On the calling side Proxy
 * packs its arguments into variants under a method number; the row of kDesc with that number
 * unpacks them, calls the real object and pushes its results for the proxy to read. TestObj does
 * the work and keeps a peer and a set of sinks, which Fire calls through IDispatch. A live count
 * and two process-wide hooks tell the test program when objects go.
 */
#include "test_iface.h"

#include <unistd.h>

#include <chrono>

namespace testobj {

const IID IID_ITestObj = MakeGuid("{5D1E7A10-0C4B-4C57-9A39-3E4F1B2C7A01}");
const IID DIID_ITestEvents = MakeGuid("{5D1E7A10-0C4B-4C57-9A39-3E4F1B2C7A02}");
const CLSID CLSID_TestMulti = MakeGuid("{5D1E7A10-0C4B-4C57-9A39-3E4F1B2C7A03}");
const CLSID CLSID_TestSingle = MakeGuid("{5D1E7A10-0C4B-4C57-9A39-3E4F1B2C7A04}");

std::atomic<int> g_liveObjects{0};
namespace {
std::atomic<void (*)()> g_onLast{nullptr};
// Atomic, so a hook can be set while objects die on other threads; null means that no hook is
// called.
std::atomic<void (*)(ITestObj*)> g_onDestroy{nullptr};

// The number given to Call must match the row in kDesc and the order of the variants must match
// its argument kinds. Results are read only after success, since a failed call need not have
// filled res.
class Proxy : public ProxyOf<ITestObj> {
 public:
  using ProxyOf::ProxyOf;
  HRESULT Echo(const Bstr& text, Bstr* out) override {
    if (!out) return E_POINTER;
    Args res;
    // On failure the caller's text is set to null rather than left as it was; the integer and bool
    // methods leave their target untouched instead.
    HRESULT hr = Call(3, {VARIANT::Text(text)}, &res);
    *out = SUCCEEDED(hr) ? res.at(0).bstrVal : Bstr();
    return hr;
  }
  HRESULT Add(std::int32_t a, std::int32_t b, std::int32_t* sum) override {
    Args res;
    HRESULT hr = Call(4, {VARIANT::I4(a), VARIANT::I4(b)}, &res);
    if (SUCCEEDED(hr)) *sum = res.at(0).lVal;
    return hr;
  }
  HRESULT GetPid(std::int32_t* pid) override {
    Args res;
    HRESULT hr = Call(5, {}, &res);
    if (SUCCEEDED(hr)) *pid = res.at(0).lVal;
    return hr;
  }
  HRESULT SetPeer(IUnknown* peer) override { return Call(6, {VARIANT::Unknown(peer)}); }
  HRESULT CallPeer(const Bstr& text, Bstr* out) override {
    Args res;
    HRESULT hr = Call(7, {VARIANT::Text(text)}, &res);
    *out = SUCCEEDED(hr) ? res.at(0).bstrVal : Bstr();
    return hr;
  }
  HRESULT Fire(const Bstr& text) override { return Call(8, {VARIANT::Text(text)}); }
  HRESULT GetThread(std::int32_t* id) override {
    Args res;
    HRESULT hr = Call(9, {}, &res);
    if (SUCCEEDED(hr)) *id = res.at(0).lVal;
    return hr;
  }
  HRESULT IsNull(const Bstr& text, bool* isNull) override {
    Args res;
    HRESULT hr = Call(10, {VARIANT::Text(text)}, &res);
    if (SUCCEEDED(hr)) *isNull = res.at(0).boolVal;
    return hr;
  }
  HRESULT CallPeerPeer(const Bstr& text, Bstr* out) override {
    Args res;
    HRESULT hr = Call(12, {VARIANT::Text(text)}, &res);
    *out = SUCCEEDED(hr) ? res.at(0).bstrVal : Bstr();
    return hr;
  }
  HRESULT Busy(std::int32_t ms) override { return Call(13, {VARIANT::I4(ms)}); }
  // Number 11 stands after 13 here and in kDesc: methods are told apart by number, not by
  // position.
  HRESULT SinkCount(std::int32_t* n) override {
    Args res;
    HRESULT hr = Call(11, {}, &res);
    if (SUCCEEDED(hr)) *n = res.at(0).lVal;
    return hr;
  }
};

// The pointer must be the IUnknown of the ITestObj side, since the cast checks nothing. TestObj
// has a second IUnknown base, so its QueryInterface answers IID_IUnknown with the ITestObj one.
ITestObj* T(IUnknown* o) { return static_cast<ITestObj*>(o); }

// Each row holds number, name, kinds in, kinds out and the call on the real object. For Add(2, 3)
// row 4 reads in[0] and in[1], pushes 5, and the proxy takes it from res.at(0).lVal. Results are
// pushed even when the method fails, so the count always matches the declared kinds.
const InterfaceDesc kDesc{
    IID_ITestObj,
    "ITestObj",
    {{3, "Echo", {ArgKind::Text}, {ArgKind::Text},
      [](IUnknown* o, Args& in, Args& out) -> HRESULT {
        // Starts as null text, which is what goes out if Echo fails without setting it.
        Bstr r;
        HRESULT hr = T(o)->Echo(in[0].bstrVal, &r);
        out.push_back(VARIANT::Text(r));
        return hr;
      }},
     {4, "Add", {ArgKind::I4, ArgKind::I4}, {ArgKind::I4},
      [](IUnknown* o, Args& in, Args& out) -> HRESULT {
        std::int32_t s = 0;
        HRESULT hr = T(o)->Add(in[0].lVal, in[1].lVal, &s);
        out.push_back(VARIANT::I4(s));
        return hr;
      }},
     {5, "GetPid", {}, {ArgKind::I4},
      [](IUnknown* o, Args&, Args& out) -> HRESULT {
        std::int32_t s = 0;
        HRESULT hr = T(o)->GetPid(&s);
        out.push_back(VARIANT::I4(s));
        return hr;
      }},
     {6, "SetPeer", {ArgKind::Unknown}, {},
      [](IUnknown* o, Args& in, Args&) -> HRESULT { return T(o)->SetPeer(in[0].punkVal.get()); }},
     {7, "CallPeer", {ArgKind::Text}, {ArgKind::Text},
      [](IUnknown* o, Args& in, Args& out) -> HRESULT {
        Bstr r;
        HRESULT hr = T(o)->CallPeer(in[0].bstrVal, &r);
        out.push_back(VARIANT::Text(r));
        return hr;
      }},
     {8, "Fire", {ArgKind::Text}, {},
      [](IUnknown* o, Args& in, Args&) -> HRESULT { return T(o)->Fire(in[0].bstrVal); }},
     {9, "GetThread", {}, {ArgKind::I4},
      [](IUnknown* o, Args&, Args& out) -> HRESULT {
        std::int32_t s = 0;
        HRESULT hr = T(o)->GetThread(&s);
        out.push_back(VARIANT::I4(s));
        return hr;
      }},
     {10, "IsNull", {ArgKind::Text}, {ArgKind::Bool},
      [](IUnknown* o, Args& in, Args& out) -> HRESULT {
        bool b = false;
        HRESULT hr = T(o)->IsNull(in[0].bstrVal, &b);
        out.push_back(VARIANT::Bool(b));
        return hr;
      }},
     {12, "CallPeerPeer", {ArgKind::Text}, {ArgKind::Text},
      [](IUnknown* o, Args& in, Args& out) -> HRESULT {
        Bstr r;
        HRESULT hr = T(o)->CallPeerPeer(in[0].bstrVal, &r);
        out.push_back(VARIANT::Text(r));
        return hr;
      }},
     {13, "Busy", {ArgKind::I4}, {},
      [](IUnknown* o, Args& in, Args&) -> HRESULT { return T(o)->Busy(in[0].lVal); }},
     {11, "SinkCount", {}, {ArgKind::I4},
      [](IUnknown* o, Args&, Args& out) -> HRESULT {
        std::int32_t s = 0;
        HRESULT hr = T(o)->SinkCount(&s);
        out.push_back(VARIANT::I4(s));
        return hr;
      }}},
    [](ProxyCore* c) { return MakeProxy<Proxy>(c, &kDesc); }};

// A new interface needs a base, a branch in QueryInterface and, to be marshalled, a description of
// its own.
class TestObj final : public ITestObj, public IConnectionPointContainer {
 public:
  TestObj() : cp_(static_cast<ITestObj*>(this), DIID_ITestEvents) { ++g_liveObjects; }
  ~TestObj() {
    // Sinks and peer go while this object still counts as alive. If the peer is a TestObj that
    // dies here, the count falls from 2 to 1 inside its destructor and reaches 0 only below, so
    // the last-object hook runs once.
    cp_.Clear();
    peer_.Reset();
    // The hook gets an object already being torn down, so the pointer serves to identify it, not
    // to call it.
    if (auto fn = g_onDestroy.load()) fn(this);
    if (--g_liveObjects == 0) {
      if (auto fn = g_onLast.load()) fn();
    }
  }
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_ITestObj) {
      *out = static_cast<ITestObj*>(this);
    } else if (iid == IID_IConnectionPointContainer) {
      *out = static_cast<IConnectionPointContainer*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is kept in a local because refs_ is gone after the delete.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT Echo(const Bstr& text, Bstr* out) override {
    if (!out) return E_POINTER;
    *out = text;
    return S_OK;
  }
  HRESULT Add(std::int32_t a, std::int32_t b, std::int32_t* sum) override {
    *sum = a + b;
    return S_OK;
  }
  HRESULT GetPid(std::int32_t* pid) override {
    *pid = static_cast<std::int32_t>(::getpid());
    return S_OK;
  }
  HRESULT SetPeer(IUnknown* peer) override {
    peer_ = ComPtr<IUnknown>(peer);
    return S_OK;
  }
  // The text is cleared first, so a peer that lacks ITestObj leaves null. The peer may itself be a
  // proxy, in which case Echo leaves the process again.
  HRESULT CallPeer(const Bstr& text, Bstr* out) override {
    out->reset();
    ComPtr<ITestObj> p;
    HRESULT hr = peer_.As(IID_ITestObj, &p);
    if (FAILED(hr)) return hr;
    return p->Echo(text, out);
  }
  HRESULT Fire(const Bstr& text) override {
    // Every sink gets its own parameters with one text under id 1, the form Sink::Invoke accepts.
    // A sink's failure does not change Fire's result.
    cp_.ForEachSink([&](IUnknown* sink) {
      DISPPARAMS params;
      params.args.push_back(VARIANT::Text(text));
      return static_cast<IDispatch*>(sink)->Invoke(1, DISPATCH_METHOD, &params, nullptr);
    });
    return S_OK;
  }
  HRESULT GetThread(std::int32_t* id) override {
    *id = static_cast<std::int32_t>(GetCurrentThreadId());
    return S_OK;
  }
  // Tells null text from empty text: "" gives false.
  HRESULT IsNull(const Bstr& text, bool* isNull) override {
    *isNull = !text.has_value();
    return S_OK;
  }
  // Two hops: the peer's CallPeer calls Echo on the peer's own peer. If two objects are each
  // other's peer, the text comes back to this one while it is still inside this call.
  HRESULT CallPeerPeer(const Bstr& text, Bstr* out) override {
    out->reset();
    ComPtr<ITestObj> p;
    HRESULT hr = peer_.As(IID_ITestObj, &p);
    if (FAILED(hr)) return hr;
    return p->CallPeer(text, out);
  }
  // Spins instead of sleeping, so the thread handles no messages meanwhile. Zero or a negative
  // time returns at once.
  HRESULT Busy(std::int32_t ms) override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
    }
    return S_OK;
  }
  HRESULT SinkCount(std::int32_t* n) override {
    *n = static_cast<std::int32_t>(cp_.SinkCount());
    return S_OK;
  }
  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != DIID_ITestEvents) return CONNECT_E_NOCONNECTION;
    // This reference belongs to the caller, who releases it.
    cp_.AddRef();
    *out = &cp_;
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
  ConnectionPoint cp_;
  ComPtr<IUnknown> peer_;
};
}  // namespace

void RegisterTestInterfaces() {
  // Registered by address, so kDesc must outlive its use. The events need only a name, as their
  // calls go through IDispatch.
  RegisterInterface(&kDesc);
  RegisterDispInterface(DIID_ITestEvents, "ITestEvents");
}

// The object starts with one reference, which the caller owns.
ITestObj* NewTestObj() { return new TestObj; }
// The hook runs on the thread that destroys the object, and again if the count returns to zero
// later.
void SetOnLastObject(void (*fn)()) { g_onLast.store(fn); }
void SetOnObjectDestroyed(void (*fn)(ITestObj*)) { g_onDestroy.store(fn); }

HRESULT Sink::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid == IID_IUnknown || iid == IID_IDispatch || iid == DIID_ITestEvents) {
    AddRef();
    *out = static_cast<IDispatch*>(this);
    return S_OK;
  }
  return E_NOINTERFACE;
}

HRESULT Sink::Invoke(DISPID id, WORD, DISPPARAMS* params, VARIANT*) {
  if (id != 1) return DISP_E_MEMBERNOTFOUND;
  if (!params || params->args.size() != 1 || params->args[0].vt != VT_BSTR) return DISP_E_BADPARAMCOUNT;
  // Atomic and set outside the lock; texts is guarded by lock, which readers must take too.
  threadOfLastCall = static_cast<int>(GetCurrentThreadId());
  std::lock_guard<std::mutex> hold(lock);
  texts.push_back(params->args[0].bstrVal.value_or("<null>"));
  return S_OK;
}

}  // namespace testobj
