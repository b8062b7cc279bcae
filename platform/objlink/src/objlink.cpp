// In-process part: GUIDs, interface descriptions, proxies, apartments.
#include "platform/objlink.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

#include "internal.h"
#include "platform/call_screen.h"

namespace win {

// ---------------------------------------------------------------------------------------------
// Log
// ---------------------------------------------------------------------------------------------
namespace {
// Atomic because one thread may set the hook while others log. While it is null, ObjLinkLog writes
// to OutputDebugString instead.
std::atomic<ObjLinkLogFn> g_logFn{nullptr};
}

void SetObjLinkLog(ObjLinkLogFn fn) { g_logFn.store(fn); }

void ObjLinkLog(unsigned type, const char* format, ...) {
  // vsnprintf cuts a longer message at 511 characters and still ends it with a null, so a long
  // text loses its tail but does not overrun the buffer.
  char text[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // Loaded once into fn, so a hook cleared by another thread cannot turn null between the test and
  // the call.
  if (ObjLinkLogFn fn = g_logFn.load()) {
    fn(type, text);
  } else {
    OutputDebugString(std::string("objlink: ") + text + "\n");
  }
}

// ---------------------------------------------------------------------------------------------
// GUIDs
// ---------------------------------------------------------------------------------------------
std::string GuidToString(const GUID& g) {
  // The text takes 38 characters (32 hex digits, 4 dashes, 2 braces) and the final null, 39 in
  // all.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}


// ---------------------------------------------------------------------------------------------
// Interface descriptions
// ---------------------------------------------------------------------------------------------
const MethodDesc* InterfaceDesc::Find(std::uint32_t number) const {
  // Numbers are labels, not positions: the connection point description uses 3, 5 and 6. The
  // returned pointer points into methods, so it lasts only as long as this description does.
  for (const MethodDesc& m : methods) {
    if (m.number == number) return &m;
  }
  return nullptr;
}

namespace {
// One lock for both maps below, Registry and Copies. It is not recursive, so code that holds it
// must not call FindInterface.
std::mutex& RegistryLock() {
  static std::mutex m;
  return m;
}
// Never destroyed, nor what it points to: a reader thread may still look an interface up while
// the program's statics go at its exit.
std::map<IID, const InterfaceDesc*>& Registry() {
  static auto* r = new std::map<IID, const InterfaceDesc*>;
  return *r;
}
// Maps the address a caller registered to the heap copy made of it. Registering the same address
// again finds that copy, so later edits to the caller's description are not picked up.
std::map<const InterfaceDesc*, const InterfaceDesc*>& Copies() {
  static auto* c = new std::map<const InterfaceDesc*, const InterfaceDesc*>;
  return *c;
}

// Built-in interfaces.
class DispatchProxy : public ProxyOf<IDispatch> {
 public:
  using ProxyOf::ProxyOf;
  // The DISPID travels as the first argument and the parameters follow it: Invoke(7, {a, b}) sends
  // [I4 7, a, b], which the stub in DispatchDesc takes apart again. The flags word is not sent;
  // the stub passes DISPATCH_METHOD.
  HRESULT Invoke(DISPID id, WORD, DISPPARAMS* params, VARIANT* result) override {
    Args in;
    in.push_back(VARIANT::I4(id));
    if (params) {
      for (const VARIANT& v : params->args) in.push_back(v);
    }
    Args out;
    HRESULT hr = Call(kInvokeMethod, std::move(in), &out);
    if (SUCCEEDED(hr) && result && !out.empty()) *result = std::move(out[0]);
    return hr;
  }
};

// The numbers 3, 5 and 6 given to Call must match those in ConnectionPointDesc, as must the order
// and kinds of the arguments; the compiler checks none of this.
class ConnectionPointProxy : public ProxyOf<IConnectionPoint> {
 public:
  using ProxyOf::ProxyOf;
  HRESULT GetConnectionInterface(IID* iid) override {
    if (!iid) return E_POINTER;
    Args out;
    HRESULT hr = Call(3, {}, &out);
    // A success whose reply holds no readable GUID text becomes RPC_E_INVALID_DATA, so the caller
    // does not take an unset *iid for an answer.
    if (SUCCEEDED(hr) && (out.empty() || !out[0].bstrVal || !GuidFromString(*out[0].bstrVal, iid))) hr = RPC_E_INVALID_DATA;
    return hr;
  }
  HRESULT Advise(IUnknown* sink, std::uint32_t* cookie) override {
    if (!cookie) return E_POINTER;
    *cookie = 0;
    Args out;
    HRESULT hr = Call(5, {VARIANT::Unknown(sink)}, &out);
    // Cookies cross as signed I4 and are cast back with the same bits: 0xFFFFFFFF travels as -1
    // and returns as 0xFFFFFFFF.
    if (SUCCEEDED(hr) && !out.empty()) *cookie = static_cast<std::uint32_t>(out[0].lVal);
    return hr;
  }
  HRESULT Unadvise(std::uint32_t cookie) override {
    return Call(6, {VARIANT::I4(static_cast<std::int32_t>(cookie))});
  }
};

class ContainerProxy : public ProxyOf<IConnectionPointContainer> {
 public:
  using ProxyOf::ProxyOf;
  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** cp) override {
    if (!cp) return E_POINTER;
    *cp = nullptr;
    Args out;
    HRESULT hr = Call(4, {VARIANT::Text(GuidToString(iid))}, &out);
    if (FAILED(hr)) return hr;
    // A reply that succeeded but carries no object counts as a missing interface, so S_OK from
    // here comes with a pointer.
    if (out.empty() || !out[0].punkVal) return E_NOINTERFACE;
    return out[0].punkVal->QueryInterface(IID_IConnectionPoint, reinterpret_cast<void**>(cp));
  }
};

// Function statics: other libraries' static initialisers may register interfaces first.
const InterfaceDesc& DispatchDesc() {
  // The makeProxy lambda names DispatchDesc() itself. That works because it runs only when a proxy
  // is built; called while d is being initialised, it would re-enter that initialisation. The
  // final true marks the method variadic, which lets CheckArgs accept arguments after the DISPID.
  static const InterfaceDesc d{
    IID_IDispatch,
    "IDispatch",
    {{kInvokeMethod, "Invoke", {ArgKind::I4}, {ArgKind::Any},
      [](IUnknown* o, Args& in, Args& out) -> HRESULT {
        DISPPARAMS params;
        // Everything after in[0] is moved out, so in must not be read for those values afterwards.
        // CheckArgs has already made sure that in[0] exists when the call comes through
        // InprocProxy.
        params.args.assign(std::make_move_iterator(in.begin() + 1), std::make_move_iterator(in.end()));
        VARIANT result;
        HRESULT hr = static_cast<IDispatch*>(o)->Invoke(in[0].lVal, DISPATCH_METHOD, &params, &result);
        // Pushed on failure too, so out has its one described entry either way; DispatchProxy
        // looks at it only after a success.
        out.push_back(std::move(result));
        return hr;
      },
      true}},
    [](ProxyCore* c) { return MakeProxy<DispatchProxy>(c, &DispatchDesc()); }};
  return d;
}

const InterfaceDesc& ConnectionPointDesc() {
  static const InterfaceDesc d{
    IID_IConnectionPoint,
    "IConnectionPoint",
    {{3, "GetConnectionInterface", {}, {ArgKind::Text},
      [](IUnknown* o, Args&, Args& out) -> HRESULT {
        IID iid;
        HRESULT hr = static_cast<IConnectionPoint*>(o)->GetConnectionInterface(&iid);
        out.push_back(VARIANT::Text(GuidToString(iid)));
        return hr;
      }},
     {5, "Advise", {ArgKind::Unknown}, {ArgKind::I4},
      [](IUnknown* o, Args& in, Args& out) -> HRESULT {
        std::uint32_t cookie = 0;
        HRESULT hr = static_cast<IConnectionPoint*>(o)->Advise(in[0].punkVal.get(), &cookie);
        out.push_back(VARIANT::I4(static_cast<std::int32_t>(cookie)));
        return hr;
      }},
     {6, "Unadvise", {ArgKind::I4}, {},
      [](IUnknown* o, Args& in, Args&) -> HRESULT {
        return static_cast<IConnectionPoint*>(o)->Unadvise(static_cast<std::uint32_t>(in[0].lVal));
      }}},
    [](ProxyCore* c) { return MakeProxy<ConnectionPointProxy>(c, &ConnectionPointDesc()); }};
  return d;
}

const InterfaceDesc& ContainerDesc() {
  static const InterfaceDesc d{
    IID_IConnectionPointContainer,
    "IConnectionPointContainer",
    {{4, "FindConnectionPoint", {ArgKind::Text}, {ArgKind::Unknown},
      [](IUnknown* o, Args& in, Args& out) -> HRESULT {
        IID iid;
        // Leaves before anything is pushed, so out stays empty; ContainerProxy sees the failure
        // first and does not look at out.
        if (!in[0].bstrVal || !GuidFromString(*in[0].bstrVal, &iid)) return E_INVALIDARG;
        IConnectionPoint* cp = nullptr;
        HRESULT hr = static_cast<IConnectionPointContainer*>(o)->FindConnectionPoint(iid, &cp);
        VARIANT v;
        v.vt = VT_UNKNOWN;
        // Adopt takes over the reference FindConnectionPoint handed out instead of adding another,
        // which would leak the point.
        v.punkVal = ComPtr<IUnknown>::Adopt(cp);
        // The hint lets WrapObjects mark the new proxy as knowing IConnectionPoint, so the
        // QueryInterface that ends ContainerProxy::FindConnectionPoint needs no second trip to the
        // object's apartment.
        v.iid = IID_IConnectionPoint;
        out.push_back(std::move(v));
        return hr;
      }}},
    [](ProxyCore* c) { return MakeProxy<ContainerProxy>(c, &ContainerDesc()); }};
  return d;
}

// Fills the registry without taking RegistryLock. It runs as the initialiser of a function static,
// so it happens once and other threads wait in KnowBuiltIns until it is done.
struct BuiltIns {
  BuiltIns() {
    Registry()[IID_IDispatch] = new InterfaceDesc(DispatchDesc());
    Registry()[IID_IConnectionPoint] = new InterfaceDesc(ConnectionPointDesc());
    Registry()[IID_IConnectionPointContainer] = new InterfaceDesc(ContainerDesc());
  }
};
void KnowBuiltIns() { static BuiltIns builtIns; }
}  // namespace

void RegisterInterface(const InterfaceDesc* desc) {
  // Must come before the caller's entry is stored: run later, the built-ins would overwrite a
  // caller's own description of, say, IDispatch.
  KnowBuiltIns();
  std::lock_guard<std::mutex> hold(RegistryLock());
  const InterfaceDesc*& copy = Copies()[desc];
  if (copy == nullptr) copy = new InterfaceDesc(*desc);
  // The last registration of an interface id wins. The description it replaces is not deleted,
  // because existing proxies and callers of FindInterface may still point to it.
  Registry()[desc->iid] = copy;
}

void RegisterDispInterface(REFIID iid, const char* name) {
  // Unlike RegisterInterface, the first registration wins here. This check also has to stay ahead
  // of the lock below, since FindInterface takes the same mutex and would deadlock under it.
  if (FindInterface(iid) != nullptr) return;
  // Copies the IDispatch description with its method and stub, then gives it its own id and name.
  // With makeProxy null, ProxyCore::QueryInterface builds a DispatchProxy for this description,
  // and CallStub asks the target for this id.
  auto* desc = new InterfaceDesc(DispatchDesc());  // never destroyed, as the registry
  desc->iid = iid;
  desc->name = name;
  // The stub casts to IDispatch: an object answers a dispatch interface with its IDispatch.
  desc->makeProxy = nullptr;
  std::lock_guard<std::mutex> hold(RegistryLock());
  Registry()[iid] = desc;
}

// Null when the interface was not registered. A pointer returned stays valid, as descriptions in
// the registry are replaced but not destroyed.
const InterfaceDesc* FindInterface(REFIID iid) {
  KnowBuiltIns();
  std::lock_guard<std::mutex> hold(RegistryLock());
  auto it = Registry().find(iid);
  return it == Registry().end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------------------------
// Connection points
// ---------------------------------------------------------------------------------------------
HRESULT ConnectionPoint::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
    AddRef();
    *out = static_cast<IConnectionPoint*>(this);
    return S_OK;
  }
  return E_NOINTERFACE;
}

namespace {
// Null for a null source, a source without connection points, or one without a point for iid. The
// callers have only this one case to test.
ComPtr<IConnectionPoint> FindPoint(IUnknown* src, REFIID iid) {
  ComPtr<IConnectionPointContainer> container;
  ComPtr<IConnectionPoint> point;
  if (src == nullptr || FAILED(src->QueryInterface(IID_IConnectionPointContainer, container.OutVoid())) || !container ||
      FAILED(container->FindConnectionPoint(iid, point.Out()))) {
    point.Reset();
  }
  return point;
}
}  // namespace

bool AfxConnectionAdvise(IUnknown* src, REFIID iid, IUnknown* sink, bool refCount, std::uint32_t* cookie) {
  if (cookie == nullptr || sink == nullptr) return false;
  *cookie = 0;
  ComPtr<IConnectionPoint> point = FindPoint(src, iid);
  if (!point || FAILED(point->Advise(sink, cookie))) return false;
  // With refCount false the connection takes over the caller's reference. For a sink with one
  // reference, ConnectionPoint::Advise raises the count to 2 and this brings it back to 1, held by
  // the point.
  if (!refCount) sink->Release();
  return true;
}

bool AfxConnectionUnadvise(IUnknown* src, REFIID iid, IUnknown* sink, bool refCount, std::uint32_t cookie) {
  if (sink == nullptr) return false;
  ComPtr<IConnectionPoint> point = FindPoint(src, iid);
  if (!point) return false;
  // Undoes the Release of AfxConnectionAdvise, and does so before Unadvise: afterwards the point's
  // reference might have been the last and the sink already destroyed. If Unadvise fails, the
  // extra reference is taken back below.
  if (!refCount) sink->AddRef();
  const bool ok = SUCCEEDED(point->Unadvise(cookie));
  if (!ok && !refCount) sink->Release();
  return ok;
}

// Starts nothing, it only reports: a plain object or a proxy whose peer is still there gives S_OK.
HRESULT OleRun(IUnknown* object) {
  if (object == nullptr) return E_INVALIDARG;
  return IsObjectConnected(object) ? S_OK : RPC_E_DISCONNECTED;
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid) {
  if (!iid) return E_POINTER;
  *iid = iid_;
  return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, std::uint32_t* cookie) {
  if (!cookie) return E_POINTER;
  *cookie = 0;
  if (!sink) return E_POINTER;
  ComPtr<IUnknown> s;
  // Asked before the lock is taken, because on a proxy this may wait for another apartment and run
  // posted calls meanwhile. The pointer kept is the one for iid_, not the one passed in, so that
  // is what ForEachSink hands to its callback.
  if (FAILED(sink->QueryInterface(iid_, s.OutVoid())) || !s) return CONNECT_E_CANNOTCONNECT;
  std::lock_guard<std::mutex> hold(lock_);
  // Sinks of peers that have gone are dropped here too.
  std::erase_if(sinks_, [](const auto& e) { return !IsObjectConnected(e.second.get()); });
  *cookie = ++nextCookie_;
  sinks_.emplace_back(*cookie, std::move(s));
  return S_OK;
}

HRESULT ConnectionPoint::Unadvise(std::uint32_t cookie) {
  ComPtr<IUnknown> gone;  // released outside the lock
  std::lock_guard<std::mutex> hold(lock_);
  for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
    if (it->first == cookie) {
      gone = std::move(it->second);
      sinks_.erase(it);
      return S_OK;
    }
  }
  // Also the answer when the same cookie is given twice, since the first call has removed the
  // entry.
  return CONNECT_E_NOCONNECTION;
}

void ConnectionPoint::ForEachSink(const std::function<HRESULT(IUnknown* sink)>& fn) {
  ForEachSinkWithCookie([&](IUnknown* sink, std::uint32_t) { return fn(sink); });
}

// Walks a snapshot of the cookies and looks each one up again, calling fn without the lock so that
// it may call Advise or Unadvise here. With cookies 4, 5 and 6, if the call for 4 removes 5, then
// 5 is skipped and 6 still runs. Sinks added during the walk are not called.
void ConnectionPoint::ForEachSinkWithCookie(const std::function<HRESULT(IUnknown* sink, std::uint32_t cookie)>& fn) {
  std::vector<std::uint32_t> cookies;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& e : sinks_) cookies.push_back(e.first);
  }
  for (std::uint32_t c : cookies) {
    ComPtr<IUnknown> sink;
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (const auto& e : sinks_) {
        // This copy holds a reference, so the sink outlives its call even if it is unadvised
        // meanwhile.
        if (e.first == c) sink = e.second;
      }
    }
    if (!sink) continue;
    // Only a lost peer ends the connection; other failures of fn are ignored and the walk goes on.
    if (fn(sink.get(), c) == RPC_E_DISCONNECTED) Unadvise(c);
  }
}

// May count sinks whose peer has gone: those leave only at the next Advise or when a call to them
// reports the disconnection.
std::size_t ConnectionPoint::SinkCount() {
  std::lock_guard<std::mutex> hold(lock_);
  return sinks_.size();
}

void ConnectionPoint::Clear() {
  // Declared ahead of the lock guard, so it is destroyed after it: the sinks are released with the
  // lock free, and a sink's destructor may call back into this point.
  std::vector<std::pair<std::uint32_t, ComPtr<IUnknown>>> gone;
  std::lock_guard<std::mutex> hold(lock_);
  gone.swap(sinks_);
}

// ---------------------------------------------------------------------------------------------
// Proxies
// ---------------------------------------------------------------------------------------------
ProxyCore::~ProxyCore() {
  // The core owns its facades. QueryInterface counts references on the core, so an interface
  // pointer is good only while the core has one.
  for (auto& [iid, facade] : facades_) delete facade;
}

// Records that the object has this interface, which spares QueryInterface the remote question.
// Duplicates are dropped.
void ProxyCore::MarkKnown(REFIID iid) {
  std::lock_guard<std::mutex> hold(lock_);
  for (const IID& k : known_) {
    if (k == iid) return;
  }
  known_.push_back(iid);
}

// Answers from the core itself, then from an existing facade, and only then asks the object.
// IID_IUnknown gives the core's own pointer each time, which keeps identity comparisons working.
HRESULT ProxyCore::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid == IID_IUnknown || iid == IID_IObjLinkProxy) {
    AddRef();
    *out = static_cast<IUnknown*>(this);
    return S_OK;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = facades_.find(iid);
    if (it != facades_.end()) {
      AddRef();
      *out = it->second->Interface();
      return S_OK;
    }
  }
  const InterfaceDesc* desc = FindInterface(iid);
  // Without a description no facade can be built, so the object is not even asked.
  if (desc == nullptr) return E_NOINTERFACE;
  bool known = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (const IID& k : known_) known = known || k == iid;
  }
  if (!known) {
    // Runs without the lock: it can wait for another thread and run posted calls, which may use
    // this same proxy.
    HRESULT hr = RemoteQueryInterface(iid);
    if (FAILED(hr)) return hr;
    MarkKnown(iid);
  }
  std::lock_guard<std::mutex> hold(lock_);
  // Looked up again, since another thread may have built the facade while the lock was free; only
  // a null entry is filled, so each interface keeps one facade.
  FacadeBase*& facade = facades_[iid];
  if (facade == nullptr) facade = desc->makeProxy ? desc->makeProxy(this) : new DispatchProxy(this, desc);
  AddRef();
  *out = facade->Interface();
  return S_OK;
}

ULONG ProxyCore::Release() {
  const ULONG left = --refs_;
  // OnLastRelease may answer false to keep the core from being deleted. The count is returned from
  // left because the members may be gone by then.
  if (left == 0 && OnLastRelease()) delete this;
  return left;
}

bool IsProxy(IUnknown* p) {
  if (p == nullptr) return false;
  void* q = nullptr;
  if (FAILED(p->QueryInterface(IID_IObjLinkProxy, &q)) || q == nullptr) return false;
  static_cast<IUnknown*>(q)->Release();
  return true;
}

ProxyCore* AsProxyCore(IUnknown* p) {
  if (p == nullptr) return nullptr;
  void* q = nullptr;
  if (FAILED(p->QueryInterface(IID_IObjLinkProxy, &q)) || q == nullptr) return nullptr;
  // The cast goes back through IUnknown because QueryInterface stored an IUnknown* in the void*.
  // Casting straight to ProxyCore would be wrong if the two addresses differed.
  auto* core = static_cast<ProxyCore*>(static_cast<IUnknown*>(q));
  core->Release();  // the caller holds p, which keeps the core
  return core;
}

// A plain object, and null as well, counts as connected: only a proxy has a peer to lose.
bool IsObjectConnected(IUnknown* p) {
  ProxyCore* core = AsProxyCore(p);
  return core == nullptr || core->IsConnected();
}

int ObjectPeerPid(IUnknown* p) {
  ProxyCore* core = AsProxyCore(p);
  return core == nullptr ? 0 : core->PeerPid();
}

bool CutOffPeer(IUnknown* p, const char* why) {
  ProxyCore* core = AsProxyCore(p);
  return core != nullptr && core->CutOff(why);
}

// ---------------------------------------------------------------------------------------------
// Apartments
// ---------------------------------------------------------------------------------------------
namespace {
using PostedFn = std::function<void()>;

void RunPosted(LPARAM lParam) {
  auto* fn = reinterpret_cast<PostedFn*>(lParam);
  // A null lParam is the probe IsApartmentAlive posts; there is nothing to run or free.
  if (fn == nullptr) return;
  (*fn)();
  delete fn;
}

thread_local bool t_apartment = false;
}  // namespace

HRESULT CoInitialize(void*) {
  // A second call must stop here: it would wrap the handler in itself again and lengthen the chain
  // each time. WaitPumping and others call CoInitialize freely and rely on this.
  if (t_apartment) return S_FALSE;
  t_apartment = true;
  MSG m;
  PeekMessage(&m, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // the queue exists from now on
  // Setting an empty handler is how the present one is fetched. The new handler takes
  // WM_OBJLINK_CALL and passes other messages on to it.
  ThreadMessageHandler previous = SetThreadMessageHandler(ThreadMessageHandler());
  SetThreadMessageHandler([previous](const MSG& msg) -> LRESULT {
    if (msg.message == WM_OBJLINK_CALL) {
      RunPosted(msg.lParam);
      return 0;
    }
    if (previous) return previous(msg);
    OutputDebugString("DispatchMessage: thread message with no handler\n");
    return 0;
  });
  return S_OK;
}

// The handler and t_apartment stay as they are, so calls posted later still run and another
// CoInitialize returns S_FALSE.
void CoUninitialize() {}

// True means queued, not run. False means that fn will not run and has been freed, so the caller
// has to deal with the work itself.
bool PostToApartment(DWORD home, std::function<void()> fn) {
  // A call its apartment ends without reading is freed at that thread's end, not run.
  static const bool disposing = [] {
    SetUnreadMessageDisposer(WM_OBJLINK_CALL,
                             [](const MSG& m) { delete reinterpret_cast<PostedFn*>(m.lParam); });
    return true;
  }();
  (void)disposing;
  auto* posted = new PostedFn(std::move(fn));
  if (!PostThreadMessage(home, WM_OBJLINK_CALL, 0, reinterpret_cast<LPARAM>(posted))) {
    delete posted;
    return false;
  }
  return true;
}

DWORD CoWaitForEvent(HANDLE event, DWORD timeoutMs) { return WaitPumping(event, nullptr, nullptr, timeoutMs); }

// Each round runs the posted calls, works out the time left and sleeps until a handle, a message
// or the limit ends the wait. Because calls run here, state may change under a caller that waits,
// and a call may itself wait in a nested round.
DWORD WaitPumping(HANDLE event, HANDLE extra, const std::function<bool()>& onExtra, DWORD timeoutMs) {
  CoInitialize();
  const DWORD start = GetTickCount();
  bool quit = false;  // a WM_QUIT taken on the way is put back for the thread's own loop
  int quitCode = 0;
  DWORD result = WAIT_FAILED;
  const HANDLE handles[2] = {event, extra};
  DWORD count = extra ? 2 : 1;
  for (;;) {
    MSG m;
    while (!quit && PeekMessage(&m, nullptr, WM_OBJLINK_CALL, WM_OBJLINK_CALL, PM_REMOVE)) {
      // PeekMessage hands over WM_QUIT whatever message range is asked for, so it has to be told
      // apart before its lParam is taken for a function.
      if (m.message == WM_QUIT) {
        quit = true;
        quitCode = static_cast<int>(m.wParam);
        break;
      }
      RunPosted(m.lParam);
    }
    DWORD wait = INFINITE;
    if (timeoutMs != INFINITE) {
      // Unsigned subtraction survives the tick counter's wrap: start 0xFFFFFFF0 and now 0x10 give
      // 32 ms. With a limit of 500 and 180 spent, 320 remain.
      const DWORD spent = GetTickCount() - start;
      wait = spent >= timeoutMs ? 0 : timeoutMs - spent;
    }
    // After a quit the loop above takes no more calls, so waking for messages would achieve
    // nothing; only the handles are watched.
    const DWORD r = quit ? WaitForMultipleObjects(count, handles, false, wait)
                         : MsgWaitForMultipleObjects(count, handles, false, wait, QS_POSTMESSAGE);
    // The test of count matters. A message is reported as the index after the last handle:
    // WAIT_OBJECT_0 + 2 with two handles, but + 1 with one, where it must go round the loop and
    // not reach onExtra.
    if (r == WAIT_OBJECT_0 + 1 && count == 2) {
      if (!onExtra()) count = 1;
      continue;
    }
    if (r == WAIT_OBJECT_0 || r == WAIT_TIMEOUT || r == WAIT_FAILED) {
      result = r;
      break;
    }
  }
  if (quit) PostQuitMessage(quitCode);
  return result;
}

namespace {
// One call waited for by its caller; shared by caller and apartment.
struct Waited {
  // The struct is shared because the caller may give up when the apartment has gone; the event is
  // closed by whichever side lets go last.
  HANDLE event = CreateEvent(true, false);
  HRESULT hr = E_FAIL;
  ~Waited() { CloseHandle(event); }
};
}  // namespace

// Runs fn directly on its own thread, else posts it and waits while running calls posted here.
// That lets fn call back into the waiting thread without a deadlock.
HRESULT RunInApartment(DWORD home, std::function<HRESULT()> fn) {
  if (home == GetCurrentThreadId()) return fn();
  auto w = std::make_shared<Waited>();
  if (!PostToApartment(home, [w, fn = std::move(fn)] {
        // The result must be stored before the event is set, since the waiter reads it as soon as
        // it wakes.
        w->hr = fn();
        SetEvent(w->event);
      })) {
    return RPC_E_DISCONNECTED;
  }
  // The apartment may end with the call still queued: its queue is then dropped, and with it
  // the posted function; the wait would never end. A periodic check of the thread covers that.
  for (;;) {
    if (CoWaitForEvent(w->event, 500) == WAIT_OBJECT_0) return w->hr;
    if (!IsApartmentAlive(home)) {
      // The call may have finished just after the wait ran out and before the thread ended, so the
      // event is looked at once more before the call is reported lost.
      if (WaitForSingleObject(w->event, 0) == WAIT_OBJECT_0) return w->hr;
      return RPC_E_DISCONNECTED;
    }
  }
}

bool IsApartmentAlive(DWORD home) {
  // An empty call posted to a live apartment succeeds and runs nothing.
  return PostThreadMessage(home, WM_OBJLINK_CALL, 0, 0);
}

// ---------------------------------------------------------------------------------------------
// Proxies within the process
// ---------------------------------------------------------------------------------------------
namespace {
class InprocProxy final : public ProxyCore {
 public:
  InprocProxy(ComPtr<IUnknown> target, DWORD home) : target_(std::move(target)), home_(home) {}

  HRESULT Invoke(const InterfaceDesc& desc, const MethodDesc& m, Args& in, Args& out) override {
    // Checked on the caller's side, so a bad call costs no thread switch and the stub may index
    // the described arguments.
    if (!CheckArgs(m, in)) return DISP_E_TYPEMISMATCH;
    const DWORD caller = GetCurrentThreadId();
    if (caller == home_) return CallStub(target_.get(), desc, m, in, out);
    CoInitialize();
    // Objects passed in belong to the caller's apartment and are wrapped for it; objects passed
    // out are wrapped on the home thread for home. CoInitialize above makes the caller able to
    // serve calls to the former.
    WrapObjects(in, caller);
    DWORD home = home_;
    return RunInApartment(home_, [this, &desc, &m, &in, &out, home] {
      HRESULT hr = CallStub(target_.get(), desc, m, in, out);
      WrapObjects(out, home);
      return hr;
    });
  }
  bool IsConnected() const override { return IsApartmentAlive(home_); }
  const ComPtr<IUnknown>& target() const { return target_; }
  DWORD home() const { return home_; }

 protected:
  HRESULT RemoteQueryInterface(REFIID iid) override {
    return RunInApartment(home_, [this, &iid] {
      void* p = nullptr;
      HRESULT hr = target_->QueryInterface(iid, &p);
      // Only the answer is wanted, so the reference is given back at once; CallStub queries again
      // for each call.
      if (SUCCEEDED(hr) && p) static_cast<IUnknown*>(p)->Release();
      return hr;
    });
  }
  bool OnLastRelease() override {
    // The object is released on its own apartment.
    if (home_ != GetCurrentThreadId()) {
      // Released when the call runs, or, should the apartment end without running it, when the
      // call is freed there; when the post fails (the apartment is gone) it is released here.
      auto held = std::make_shared<ComPtr<IUnknown>>(std::move(target_));
      // Reset is explicit because held is also owned by this frame: merely dropping the function's
      // copy could leave the last release to this thread.
      PostToApartment(home_, [held] { held->Reset(); });
    }
    return true;
  }

 private:
  ComPtr<IUnknown> target_;
  DWORD home_;
};
}  // namespace

// Extra arguments pass only for a variadic method. IDispatch's Invoke describes one I4, so [I4,
// text] passes and an empty list fails, while Advise with two arguments is refused.
bool CheckArgs(const MethodDesc& m, const Args& in) {
  if (in.size() < m.in.size() || (!m.variadic && in.size() != m.in.size())) return false;
  for (std::size_t i = 0; i < m.in.size(); ++i) {
    if (!KindMatches(m.in[i], in[i])) return false;
  }
  return true;
}

bool KindMatches(ArgKind k, const VARIANT& v) {
  switch (k) {
    case ArgKind::I4:
      return v.vt == VT_I4;
    case ArgKind::Bool:
      return v.vt == VT_BOOL;
    case ArgKind::Text:
      return v.vt == VT_BSTR;
    case ArgKind::Unknown:
      // An empty VARIANT passes for an object, so a stub must allow for a punkVal that holds none.
      return v.vt == VT_UNKNOWN || v.vt == VT_DISPATCH || v.vt == VT_EMPTY;
    case ArgKind::Any:
      return true;
  }
  return false;
}

HRESULT CallStub(IUnknown* target, const InterfaceDesc& desc, const MethodDesc& m, Args& in, Args& out) {
  void* p = nullptr;
  HRESULT hr = target->QueryInterface(desc.iid, &p);
  if (FAILED(hr) || p == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;
  // Stubs static_cast this IUnknown* to their interface, so it must be the very pointer the query
  // for desc.iid returned. Adopt gives that reference back on return.
  ComPtr<IUnknown> iface = ComPtr<IUnknown>::Adopt(static_cast<IUnknown*>(p));
  // An exception must not leave here: on the home thread it would skip the SetEvent in
  // RunInApartment and unwind through the message loop.
  try {
    hr = m.stub(iface.get(), in, out);
  } catch (...) {
    ObjLinkLog(8, "%s::%s raised an exception", desc.name, m.name);
    hr = E_UNEXPECTED;
  }
  return hr;
}

// A proxy is passed through, as it already leads to its own apartment and a second layer would
// only add a hop. A plain object gets a new proxy each time, so two wrappings of one object do not
// compare equal.
ComPtr<IUnknown> WrapForApartment(const ComPtr<IUnknown>& object, DWORD home) {
  if (!object || IsProxy(object.get())) return object;
  return ComPtr<IUnknown>::Adopt(new InprocProxy(object, home));
}

void WrapObjects(Args& args, DWORD home) {
  for (VARIANT& v : args) {
    if (v.punkVal) {
      const IID hint = v.iid;
      v.punkVal = WrapForApartment(v.punkVal, home);
      // With the interface already known, the receiver's first QueryInterface for it needs no trip
      // to the object's apartment.
      if (hint != GUID_NULL) {
        if (ProxyCore* core = AsProxyCore(v.punkVal.get())) MarkKnownFor(core, hint);
      }
    }
  }
}

bool UnwrapInproc(IUnknown* p, ComPtr<IUnknown>* target, DWORD* home) {
  ProxyCore* core = AsProxyCore(p);
  // dynamic_cast gives null for a null core and for other kinds of proxy; both outputs are then
  // left untouched.
  auto* ip = dynamic_cast<InprocProxy*>(core);
  if (ip == nullptr) return false;
  *target = ip->target();
  *home = ip->home();
  return true;
}

void MarkKnownFor(ProxyCore* core, REFIID iid) { core->MarkKnown(iid); }

// Must be called on the thread the object belongs to, since that thread becomes the home of the
// new proxy. An object that already is a proxy keeps its own home.
HRESULT CoMarshalForOtherThreads(IUnknown* object, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!object) return E_POINTER;
  CoInitialize();
  void* p = nullptr;
  HRESULT hr = object->QueryInterface(iid, &p);
  if (FAILED(hr)) return hr;
  ComPtr<IUnknown> iface = ComPtr<IUnknown>::Adopt(static_cast<IUnknown*>(p));
  ComPtr<IUnknown> wrapped = WrapForApartment(iface, GetCurrentThreadId());
  if (ProxyCore* core = AsProxyCore(wrapped.get())) MarkKnownFor(core, iid);
  // The interface also needs a registered description: without one a proxy answers E_NOINTERFACE
  // although the object itself has it.
  return wrapped->QueryInterface(iid, out);
}

// The memory handle and the flag are ignored. The caller owns the stream and frees it with
// ReleaseStream.
HRESULT CreateStreamOnHGlobal(void*, bool, IStream** out) {
  if (!out) return E_POINTER;
  *out = new IStream;
  return S_OK;
}

void ReleaseStream(IStream* stream) { delete stream; }

HRESULT CoMarshalInterface(IStream* stream, REFIID iid, IUnknown* object) {
  if (!stream || !object) return E_POINTER;
  ComPtr<IUnknown> marshalled;
  HRESULT hr = CoMarshalForOtherThreads(object, iid, marshalled.OutVoid());
  if (FAILED(hr)) return hr;
  // Set only after success, so a failed call leaves the stream's earlier content in place.
  stream->marshalled = std::move(marshalled);
  stream->iid = iid;
  return S_OK;
}

HRESULT CoUnmarshalInterface(IStream* stream, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!stream || !stream->marshalled) return E_FAIL;
  // The stream is emptied even if the query below fails, so a second unmarshal gives E_FAIL in
  // either case.
  ComPtr<IUnknown> m = std::move(stream->marshalled);  // one-time marshalling
  return m->QueryInterface(iid, out);
}

}  // namespace win
