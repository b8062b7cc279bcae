// Texts are Bstr (platform/bstr.h): bytes, UTF-8 by convention, null kept apart from empty.
//
// Objects across threads and processes, with the shape of the COM calls the programs use:
// reference-counted interfaces, apartments (a thread with a queue on which objects live), proxies
// whose calls run on the object's apartment, connection points, class factories, local servers
// started on demand and a running object table. Across processes the transport is Unix domain
// sockets in a per-user runtime folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bstr.h"
#include "platform/thread.h"

namespace win {

// ---------------------------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------------------------
using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using DISPID = std::int32_t;
using WORD = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

constexpr HRESULT MakeHr(std::uint32_t v) { return static_cast<HRESULT>(v); }
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHr(0x80004001);
constexpr HRESULT E_NOINTERFACE = MakeHr(0x80004002);
constexpr HRESULT E_POINTER = MakeHr(0x80004003);
constexpr HRESULT E_ABORT = MakeHr(0x80004004);
constexpr HRESULT E_FAIL = MakeHr(0x80004005);
constexpr HRESULT E_UNEXPECTED = MakeHr(0x8000FFFF);
constexpr HRESULT E_ACCESSDENIED = MakeHr(0x80070005);
constexpr HRESULT E_OUTOFMEMORY = MakeHr(0x8007000E);
constexpr HRESULT E_INVALIDARG = MakeHr(0x80070057);
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHr(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHr(0x80040111);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHr(0x80040154);
constexpr HRESULT CO_E_CLASSSTRING = MakeHr(0x800401F3);
constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = MakeHr(0x80080005);
constexpr HRESULT MK_E_UNAVAILABLE = MakeHr(0x800401E3);
constexpr HRESULT CONNECT_E_NOCONNECTION = MakeHr(0x80040200);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = MakeHr(0x80040202);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeHr(0x80020003);
constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHr(0x80020005);
constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeHr(0x8002000E);
// The peer (process or apartment) of a proxy is gone.
constexpr HRESULT RPC_E_DISCONNECTED = MakeHr(0x80010108);
// The peer refused a malformed call.
constexpr HRESULT RPC_E_INVALID_DATA = MakeHr(0x8001010F);
constexpr HRESULT RPC_E_INVALID_OBJECT = MakeHr(0x80010114);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// ---------------------------------------------------------------------------------------------
// GUIDs
// ---------------------------------------------------------------------------------------------
struct GUID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::uint8_t Data4[8] = {};
  friend bool operator==(const GUID& a, const GUID& b) = default;
  friend auto operator<=>(const GUID& a, const GUID& b) = default;
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
constexpr GUID GUID_NULL{};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional on input).
constexpr bool GuidFromString(std::string_view text, GUID* out) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return false;
  std::uint8_t bytes[16] = {};
  std::size_t b = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    const int hi = hex(text[i]);
    const int lo = hex(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[b++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  GUID g;
  g.Data1 = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
  g.Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  g.Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
  *out = g;
  return true;
}
std::string GuidToString(const GUID& g);
// For constants (evaluated at compile time where used so): a malformed literal does not compile.
constexpr GUID MakeGuid(const char* text) {
  GUID g;
  if (!GuidFromString(text, &g)) throw "malformed GUID literal";
  return g;
}

inline constexpr IID IID_IUnknown = MakeGuid("{00000000-0000-0000-C000-000000000046}");
inline constexpr IID IID_IDispatch = MakeGuid("{00020400-0000-0000-C000-000000000046}");
inline constexpr IID IID_IClassFactory = MakeGuid("{00000001-0000-0000-C000-000000000046}");
inline constexpr IID IID_IConnectionPoint = MakeGuid("{B196B286-BAB4-101A-B69C-00AA00341D07}");
inline constexpr IID IID_IConnectionPointContainer = MakeGuid("{B196B284-BAB4-101A-B69C-00AA00341D07}");

// ---------------------------------------------------------------------------------------------
// Interfaces
// ---------------------------------------------------------------------------------------------
struct IUnknown {
  virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

// Owning interface pointer.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes a new reference.
  explicit ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
  ComPtr(ComPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ComPtr& operator=(const ComPtr& o) {
    ComPtr(o).Swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& o) noexcept {
    ComPtr(std::move(o)).Swap(*this);
    return *this;
  }
  ~ComPtr() { Reset(); }

  // Adopts a reference already taken.
  static ComPtr Adopt(T* p) {
    ComPtr c;
    c.p_ = p;
    return c;
  }
  void Reset() {
    if (p_) {
      T* p = p_;
      p_ = nullptr;
      p->Release();
    }
  }
  T* Detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  void Swap(ComPtr& o) noexcept { std::swap(p_, o.p_); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out parameters: releases what is held.
  T** Out() {
    Reset();
    return &p_;
  }
  void** OutVoid() { return reinterpret_cast<void**>(Out()); }
  template <class U>
  HRESULT As(REFIID iid, ComPtr<U>* out) const {
    if (!p_) return E_POINTER;
    return p_->QueryInterface(iid, out->OutVoid());
  }

 private:
  T* p_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// VARIANT: only the kinds that cross apartments.
// ---------------------------------------------------------------------------------------------
enum VARTYPE : std::uint16_t {
  VT_EMPTY = 0,
  VT_I4 = 3,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_BOOL = 11,
  VT_UNKNOWN = 13,
};

struct VARIANT {
  VARTYPE vt = VT_EMPTY;
  std::int32_t lVal = 0;
  bool boolVal = false;
  Bstr bstrVal;
  ComPtr<IUnknown> punkVal;  // VT_UNKNOWN and VT_DISPATCH
  IID iid{};                 // for an object: the interface punkVal is, when known

  VARIANT() = default;
  static VARIANT I4(std::int32_t v) {
    VARIANT r;
    r.vt = VT_I4;
    r.lVal = v;
    return r;
  }
  static VARIANT Bool(bool v) {
    VARIANT r;
    r.vt = VT_BOOL;
    r.boolVal = v;
    return r;
  }
  static VARIANT Text(Bstr v) {
    VARIANT r;
    r.vt = VT_BSTR;
    r.bstrVal = std::move(v);
    return r;
  }
  static VARIANT Text(const char* v) { return Text(v ? Bstr(v) : Bstr()); }
  static VARIANT Text(const std::string& v) { return Text(Bstr(v)); }
  static VARIANT Unknown(IUnknown* v) {
    VARIANT r;
    r.vt = VT_UNKNOWN;
    r.punkVal = ComPtr<IUnknown>(v);
    return r;
  }
};
using Args = std::vector<VARIANT>;

// Dispatch arguments, first argument first.
struct DISPPARAMS {
  Args args;
};
constexpr WORD DISPATCH_METHOD = 1;

struct IDispatch : IUnknown {
  virtual HRESULT GetTypeInfoCount(std::uint32_t* count) {
    if (count) *count = 0;
    return S_OK;
  }
  virtual HRESULT GetIDsOfNames(const char* /*name*/, DISPID* /*id*/) { return E_NOTIMPL; }
  // Slot 6 of the interface.
  virtual HRESULT Invoke(DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result) = 0;

 protected:
  ~IDispatch() = default;
};

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) = 0;
  virtual HRESULT LockServer(bool lock) = 0;

 protected:
  ~IClassFactory() = default;
};

struct IConnectionPoint : IUnknown {
  virtual HRESULT GetConnectionInterface(IID* iid) = 0;
  virtual HRESULT Advise(IUnknown* sink, std::uint32_t* cookie) = 0;  // slot 5
  virtual HRESULT Unadvise(std::uint32_t cookie) = 0;                 // slot 6

 protected:
  ~IConnectionPoint() = default;
};

struct IConnectionPointContainer : IUnknown {
  virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** out) = 0;  // slot 4

 protected:
  ~IConnectionPointContainer() = default;
};

// The reference count of an object implementing Base; the object deletes itself on the last
// Release. Starts at 1: the creator holds the first reference.
template <class Base>
class RefCounted : public Base {
 public:
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  virtual ~RefCounted() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

// An object with one interface I that also answers to the interface ids Iids (IUnknown always).
template <class I, IID... Iids>
class ComObject : public RefCounted<I> {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || ((iid == Iids) || ...)) {
      this->AddRef();
      *out = static_cast<I*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
};

// ---------------------------------------------------------------------------------------------
// Interface descriptions: how calls of one interface are carried to another apartment or
// process. Method numbers are the interface's slots (dispatch ids for IDispatch::Invoke).
// ---------------------------------------------------------------------------------------------
enum class ArgKind : std::uint8_t { I4, Bool, Text, Unknown, Any };

struct MethodDesc {
  std::uint32_t number;
  const char* name;
  std::vector<ArgKind> in;
  std::vector<ArgKind> out;
  // Runs the call on the object (already the interface of the description).
  HRESULT (*stub)(IUnknown* object, Args& in, Args& out);
  bool variadic = false;  // further Any arguments after `in` (IDispatch::Invoke)
};

class ProxyCore;
// A typed proxy, owned by its core.
class FacadeBase {
 public:
  virtual ~FacadeBase() = default;
  virtual IUnknown* Interface() = 0;
};
struct InterfaceDesc {
  IID iid;
  const char* name;
  std::vector<MethodDesc> methods;
  // A typed proxy whose IUnknown is the core's.
  FacadeBase* (*makeProxy)(ProxyCore* core);

  const MethodDesc* Find(std::uint32_t number) const;
};

// Makes an interface known to the marshaller (the built-ins are known from the start).
void RegisterInterface(const InterfaceDesc* desc);
const InterfaceDesc* FindInterface(REFIID iid);
// A dispatch interface (events, automation): carried as IDispatch::Invoke under its own id.
void RegisterDispInterface(REFIID iid, const char* name);

// The identity of a proxy (an object living in another apartment or process).
class ProxyCore : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override;

  // Carries one call; out receives the method's out values on success.
  virtual HRESULT Invoke(const InterfaceDesc& desc, const MethodDesc& m, Args& in, Args& out) = 0;
  virtual bool IsConnected() const = 0;
  // Peer process id when the object lives in another process, else 0.
  virtual int PeerPid() const { return 0; }
  // Closes the link to the peer process (every call and reference through it fails); false for
  // an object of this process.
  virtual bool CutOff(const char* /*why*/) { return false; }
  // The object is known to answer iid (no round trip to ask).
  void MarkKnown(REFIID iid);

 protected:
  ProxyCore() = default;
  virtual ~ProxyCore();
  virtual HRESULT RemoteQueryInterface(REFIID iid) = 0;
  // Called once when the last local reference goes; returns true when the core may be deleted.
  virtual bool OnLastRelease() { return true; }
  std::atomic<ULONG> refs_{1};

 private:
  std::mutex lock_;
  std::map<IID, FacadeBase*> facades_;
  std::vector<IID> known_;
};

// Base of typed proxies: IUnknown goes to the core.
template <class I>
class ProxyOf : public I, public FacadeBase {
 public:
  explicit ProxyOf(ProxyCore* core, const InterfaceDesc* desc) : core_(core), desc_(desc) {}
  IUnknown* Interface() override { return static_cast<I*>(this); }
  HRESULT QueryInterface(REFIID iid, void** out) override { return core_->QueryInterface(iid, out); }
  ULONG AddRef() override { return core_->AddRef(); }
  ULONG Release() override { return core_->Release(); }

 protected:
  HRESULT Call(std::uint32_t method, Args in, Args* out = nullptr) {
    const MethodDesc* m = desc_->Find(method);
    if (m == nullptr) return E_NOTIMPL;
    Args results;
    HRESULT hr = core_->Invoke(*desc_, *m, in, results);
    if (out) *out = std::move(results);
    return hr;
  }
  ProxyCore* core_;
  const InterfaceDesc* desc_;
};
template <class P>
FacadeBase* MakeProxy(ProxyCore* core, const InterfaceDesc* desc) {
  return new P(core, desc);
}

// True when p is a proxy (its calls may be made from any thread).
bool IsProxy(IUnknown* p);
// Whether a proxy's peer is still there (true for a plain object).
bool IsObjectConnected(IUnknown* p);
// Process id of the process serving p (0 for an object of this process).
int ObjectPeerPid(IUnknown* p);
// Cuts off the process serving p, as a peer that misses a call's time limit is: the link to it is
// closed and every reference it holds here is released. False when p is no proxy of another
// process.
bool CutOffPeer(IUnknown* p, const char* why);

// ---------------------------------------------------------------------------------------------
// Apartments. Every thread that calls an object through a proxy, or on which objects live, is an
// apartment: calls for its objects arrive as a thread message and run when the thread pumps its
// queue (GetMessage/DispatchMessage) or waits for a call of its own.
// ---------------------------------------------------------------------------------------------
constexpr UINT WM_OBJLINK_CALL = 0xBF00;  // lParam: a posted call, run by DispatchMessage

// Makes the calling thread an apartment (creates its queue, chains its thread-message handler).
// Idempotent.
HRESULT CoInitialize(void* reserved = nullptr);
void CoUninitialize();

// Runs fn on the apartment of thread `home` and waits for it; while waiting, the calling thread
// keeps running calls posted to it. RPC_E_DISCONNECTED when the apartment is gone.
HRESULT RunInApartment(DWORD home, std::function<HRESULT()> fn);
// Queues fn to the apartment without waiting; false when it cannot be posted.
bool PostToApartment(DWORD home, std::function<void()> fn);
// Waits on an event while running calls posted to the calling thread. WAIT_OBJECT_0 or
// WAIT_TIMEOUT.
DWORD CoWaitForEvent(HANDLE event, DWORD timeoutMs);

// While one lives, calls this thread makes through proxies of other processes wait at most ms for
// their answer and for their frame to be taken; for the answer longer while the peer has a thread
// running or waiting for a CPU (slow, not hung), up to kSlowPeerLimits times ms. Then the peer is
// cut off with a record and the call fails with RPC_E_DISCONNECTED. The old limit is back after.
class CallTimeLimit {
 public:
  explicit CallTimeLimit(DWORD ms);
  ~CallTimeLimit();
  CallTimeLimit(const CallTimeLimit&) = delete;
  CallTimeLimit& operator=(const CallTimeLimit&) = delete;
  // The limit of the calling thread now.
  static DWORD Current();

 private:
  DWORD previous_;
};

// An interface pointer for use on other threads: a proxy whose calls run on the thread calling
// this (the object's apartment). A proxy is passed through unchanged.
HRESULT CoMarshalForOtherThreads(IUnknown* object, REFIID iid, void** out);

// A marshalled pointer in a stream: written on the object's thread, read on another.
struct IStream {
  ComPtr<IUnknown> marshalled;
  IID iid{};
  std::uint64_t position = 0;
};
HRESULT CreateStreamOnHGlobal(void* hglobal, bool deleteOnRelease, IStream** out);
void ReleaseStream(IStream* stream);
HRESULT CoMarshalInterface(IStream* stream, REFIID iid, IUnknown* object);
HRESULT CoUnmarshalInterface(IStream* stream, REFIID iid, void** out);

// ---------------------------------------------------------------------------------------------
// Connection point: the advised sinks of one outgoing interface. Its reference count is its
// owner's. Used on the owner's apartment; calls into sinks may let other calls in, so fan-out
// goes by cookie over the list as it is at each step.
// ---------------------------------------------------------------------------------------------
class ConnectionPoint : public IConnectionPoint {
 public:
  ConnectionPoint(IUnknown* owner, REFIID iid) : owner_(owner), iid_(iid) {}
  ConnectionPoint(const ConnectionPoint&) = delete;
  ConnectionPoint& operator=(const ConnectionPoint&) = delete;
  ~ConnectionPoint() = default;

  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override { return owner_->AddRef(); }
  ULONG Release() override { return owner_->Release(); }
  HRESULT GetConnectionInterface(IID* iid) override;
  HRESULT Advise(IUnknown* sink, std::uint32_t* cookie) override;
  HRESULT Unadvise(std::uint32_t cookie) override;

  // Calls fn for every sink advised now and still advised when its turn comes, in advise
  // order. A sink whose call answers RPC_E_DISCONNECTED is dropped.
  void ForEachSink(const std::function<HRESULT(IUnknown* sink)>& fn);
  // The same, with each sink's advise cookie.
  void ForEachSinkWithCookie(const std::function<HRESULT(IUnknown* sink, std::uint32_t cookie)>& fn);
  std::size_t SinkCount();
  void Clear();

 private:
  IUnknown* owner_;
  IID iid_;
  std::mutex lock_;
  std::uint32_t nextCookie_ = 0;
  std::vector<std::pair<std::uint32_t, ComPtr<IUnknown>>> sinks_;
};

// Advises sink on the connection point of src for iid (IConnectionPointContainer,
// FindConnectionPoint, Advise); the cookie goes to *cookie. With refCount false the sink's
// reference taken by the connection is given back at once (for an object advising itself, which
// would otherwise never be released); Unadvise with the same flag takes it again first.
bool AfxConnectionAdvise(IUnknown* src, REFIID iid, IUnknown* sink, bool refCount, std::uint32_t* cookie);
bool AfxConnectionUnadvise(IUnknown* src, REFIID iid, IUnknown* sink, bool refCount, std::uint32_t cookie);

// ---------------------------------------------------------------------------------------------
// Classes, servers, running objects
// ---------------------------------------------------------------------------------------------
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
constexpr DWORD CLSCTX_ALL = 0x17;
constexpr DWORD REGCLS_SINGLEUSE = 0;
constexpr DWORD REGCLS_MULTIPLEUSE = 1;
constexpr DWORD ACTIVEOBJECT_STRONG = 0;
constexpr DWORD ACTIVEOBJECT_WEAK = 1;

// Waits for a started local server to offer its class.
constexpr DWORD kServerStartTimeoutMs = 30000;
// How often an activation reaches for a multiple-use server that ends while it asks.
constexpr int kActivationAttempts = 3;
// Largest frame accepted on a connection.
constexpr std::uint32_t kMaxFrameBytes = 16u << 20;
// What one connection may have read of its peer's calls and not yet answered (the answer not yet
// written): past either bound it reads no more from that peer until some are, so that a peer that
// writes calls without taking their answers waits as a socket's writer does. One call is always
// taken, whatever its size.
constexpr std::uint32_t kMaxCallsInService = 64;
constexpr std::size_t kMaxBytesInService = kMaxFrameBytes;
// How long answers may wait for their peer to take them (used through ScaledTimeout): a peer that
// takes nothing for that long while answers wait is cut off, its connection closed with a record.
constexpr DWORD kAnswerTakeLimitMs = 5000;
// Keeps the call this thread serves for another process counted among its connection's calls not
// yet answered (one call, its frame's bytes) until the hold goes, also after its answer: for a
// server that answers at once and passes on what the call brought later, so that a peer writing
// faster than that is passed on waits as for unanswered calls. Empty when the thread serves no
// call of another process.
using ServiceHold = std::shared_ptr<void>;
ServiceHold HoldCallInService();

// The class table: "ProgID {CLSID} executable single|multiple" per line, # comments. The
// executable is relative to the table's folder. Path: $OBJLINK_CLASS_TABLE, else "classes.tab"
// beside the running program.
struct ClassEntry {
  std::string progId;
  CLSID clsid{};
  std::string executable;  // absolute
  bool singleUse = false;
};
bool FindClassByProgId(const std::string& progId, ClassEntry* out);
bool FindClassById(REFCLSID clsid, ClassEntry* out);
HRESULT CLSIDFromProgID(const char* progId, CLSID* out);
// Why this thread's last CLSIDFromProgID or CoCreateInstance of a class served elsewhere failed (the
// class table, its program, the server's start), as also logged; empty after one that succeeded.
std::string ActivationProblem();

// The per-user folder of sockets: $XDG_RUNTIME_DIR/copier, else /tmp/copier-<uid>; created mode
// 0700 and refused when another user owns it.
std::string RuntimeFolder();

// The class factory registration of a served class. A multiple-use class listens on its socket
// in the runtime folder; a single-use class serves the channel its creator handed over. A server
// with no descriptor left closes each connection that comes at once, with a record, so that its
// client hears the refusal instead of waiting.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD context, DWORD flags,
                              DWORD* cookie);
HRESULT CoRevokeClassObject(DWORD cookie);

// Creates an object: a class registered in this process is created here; otherwise the class
// table says where it is served (started with "/Embedding" when not running).
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out);

// Puts an object into its running state: a served object already runs once created, so this
// checks that it is there (E_INVALIDARG for null, RPC_E_DISCONNECTED when its process is gone).
HRESULT OleRun(IUnknown* object);

// The running object table, keyed by class id.
HRESULT RegisterActiveObject(IUnknown* object, REFCLSID clsid, DWORD flags, DWORD* cookie);
HRESULT RevokeActiveObject(DWORD cookie, void* reserved = nullptr);
HRESULT GetActiveObject(REFCLSID clsid, void* reserved, IUnknown** out);
// By ProgID: the class table's id, or a key made from the ProgID for a class not in the table.
HRESULT GetActiveObject(const char* progId, IUnknown** out);
HRESULT RegisterActiveObject(IUnknown* object, const char* progId, DWORD flags, DWORD* cookie);

// Where the stand-in reports faults (bad frames, refused peers): type 8 records. The common
// library routes these into its logger; until then they go to the debugger output.
using ObjLinkLogFn = void (*)(unsigned type, const char* text);
void SetObjLinkLog(ObjLinkLogFn fn);
void ObjLinkLog(unsigned type, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace win
