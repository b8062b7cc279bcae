#include "common/Logger.h"
#include "common/LogWanted.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "common/StaFactory.h"
#include "platform/thread.h"

using namespace win;

namespace common {
namespace {
std::mutex g_hookLock;
LogHook g_hook;
std::atomic<bool> g_hookSet{false};
}  // namespace

void SetLogHook(LogHook hook) {
  std::lock_guard<std::mutex> lock(g_hookLock);
  g_hook = std::move(hook);
  g_hookSet = static_cast<bool>(g_hook);
}

bool DeliverToHook(const LogRecordView& rec) {
  std::lock_guard<std::mutex> lock(g_hookLock);
  if (!g_hook) return false;
  g_hook(rec);
  return true;
}

}  // namespace common

namespace {

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------
struct LogRecord {
  std::uint32_t tag;
  Bstr msg;
  std::uint16_t type;
  Bstr info;
  DWORD time;
};

// Shared by the waiting thread and the logger thread, so that it stays valid when the wait
// times out before delivery: whoever lets go last frees it.
struct LogShutdownRecord {
  std::uint32_t tag;
  HANDLE event;
  std::atomic<int> owners;
};

void DropShutdownRecord(LogShutdownRecord* rec) {
  if (--rec->owners == 0) {
    rec->tag = 0;
    CloseHandle(rec->event);
    delete rec;
  }
}

std::mutex g_nameLock;
std::string g_appName = "NoName";

// ---------------------------------------------------------------------------------------------
// The logger object
// ---------------------------------------------------------------------------------------------
// A viewer that misses the call limit is cut off by the object link: said here too, on standard
// error as well, since the cut-off viewer may have been the only place records went.
// `pid` 0: the viewer's process is not known (it never answered).
void ReportViewerCutOff(int pid, DWORD limit, const char* what = "take a record") {
  char process[32] = "";
  if (pid > 0) std::snprintf(process, sizeof process, " (process %d)", pid);
  char text[192];
  std::snprintf(text, sizeof text, "Logger : the log viewer%s did not %s within %u ms: cut off", process, what,
                static_cast<unsigned>(limit));
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text);
  PostLogMessage(LOG_TYPE_ERROR, text, nullptr);
}

// One call into a viewer's sink, bounded.
HRESULT InvokeSink(IUnknown* sink, DISPID id, DISPPARAMS* params) {
  const DWORD limit = ScaledTimeout(kLogViewerCallLimitMs);
  const CallTimeLimit bound(limit);
  const int pid = ObjectPeerPid(sink);
  const DWORD start = GetTickCount();
  HRESULT hr;
  try {
    hr = static_cast<IDispatch*>(sink)->Invoke(id, DISPATCH_METHOD, params, nullptr);
  } catch (...) {
    hr = E_FAIL;
  }
  // Disconnected after the whole limit: cut off (a viewer that went fails at once).
  if (hr == RPC_E_DISCONNECTED && GetTickCount() - start + 10 >= limit) ReportViewerCutOff(pid, limit);
  return hr;
}

class CLogger;
CLogger* g_loggerHead = nullptr;  // logger thread only
std::atomic<int> g_loggersAlive{0};  // read by posting threads

class CLogger final : public ILoggerP, public IDispatch, public IConnectionPointContainer {
 public:
  CLogger();
  ~CLogger();

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_ILoggerP) {
      *out = static_cast<ILoggerP*>(this);
    } else if (iid == IID_IDispatch || iid == DIID_ILoggerNotifyP) {
      *out = static_cast<IDispatch*>(this);
    } else if (iid == IID_IConnectionPointContainer) {
      *out = static_cast<IConnectionPointContainer*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    const ULONG n = --m_refs;
    if (n == 0) delete this;
    return n;
  }

  HRESULT EnableLog(LONG type) override {
    m_typeMask = static_cast<std::uint16_t>(m_typeMask | type);
    return S_OK;
  }
  HRESULT DisableLog(LONG type) override {
    m_typeMask = static_cast<std::uint16_t>(m_typeMask & ~type);
    return S_OK;
  }
  HRESULT SetLockApp(LONG bLock) override {
    m_bLockApp = bLock != 0;
    return S_OK;
  }

  // LogEvent (1), LoggerExiting (2) and LogBinaryMsg (3) of the object itself do nothing.
  HRESULT Invoke(DISPID id, WORD, DISPPARAMS*, VARIANT*) override {
    return id >= 1 && id <= 3 ? S_OK : DISP_E_MEMBERNOTFOUND;
  }

  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid != DIID_ILoggerNotifyP) return CONNECT_E_NOCONNECTION;
    m_notifyConnPt.AddRef();
    *out = &m_notifyConnPt;
    return S_OK;
  }

  void FireLogEvent(unsigned type, const Bstr& info, const Bstr& msg, DWORD time) {
    if ((type & m_typeMask) == 0) return;
    const std::string app = GetLogAppName();
    m_notifyConnPt.ForEachSink([&](IUnknown* sink) {
      DISPPARAMS params;
      params.args.push_back(VARIANT::I4(static_cast<std::int32_t>(type)));
      params.args.push_back(VARIANT::Text(info.value_or("")));
      params.args.push_back(VARIANT::Text(msg.value_or("")));
      params.args.push_back(VARIANT::I4(static_cast<std::int32_t>(time)));
      params.args.push_back(VARIANT::Text(app.c_str()));
      return InvokeSink(sink, 1, &params);
    });
  }

  void FireLoggerExiting() {
    m_notifyConnPt.ForEachSink([](IUnknown* sink) {
      DISPPARAMS params;
      return InvokeSink(sink, 2, &params);
    });
  }

  CLogger* next = nullptr;

 private:
  std::atomic<ULONG> m_refs{1};
  std::uint16_t m_typeMask = LOG_TYPE_ALL;
  bool m_bLockApp = false;
  ConnectionPoint m_notifyConnPt{static_cast<ILoggerP*>(this), DIID_ILoggerNotifyP};
};

// ---------------------------------------------------------------------------------------------
// The logger class factory and the delivery registrations
// ---------------------------------------------------------------------------------------------
const CRuntimeClass kLoggerClass{"CLogger", []() -> IDispatch* { return static_cast<IDispatch*>(new CLogger); }};

struct LoggerFactoryHolder {
  COleObjectSTAFactory factory{CLSID_LoggerP, &kLoggerClass, false, kLoggerProgId};
  ~LoggerFactoryHolder();
};
std::atomic<bool> g_factoryGone{false};
LoggerFactoryHolder::~LoggerFactoryHolder() { g_factoryGone = true; }

COleObjectSTAFactory* LoggerFactory() {
  static LoggerFactoryHolder holder;
  return g_factoryGone ? nullptr : &holder.factory;
}

// One registration of a callback on the logger thread. Concurrent first posts take one slot:
// the registration runs under a lock; the logger thread itself never waits for that lock (a
// poster holding it waits for the logger thread).
struct CallbackRegistration {
  std::mutex lock;
  std::atomic<bool> made{false};
  std::atomic<UINT> message{0};

  bool Ensure(StaCallback callback) {
    if (made) return true;
    COleObjectSTAFactory* f = LoggerFactory();
    if (f == nullptr) return false;
    std::unique_lock<std::mutex> hold(lock, std::defer_lock);
    if (GetCurrentThreadId() == f->GetThreadId()) {
      if (!hold.try_lock()) return false;
    } else {
      hold.lock();
    }
    if (made) return true;
    UINT m = 0;
    if (!f->RegisterCallback(callback, &m)) return false;
    message = m;
    made = true;
    return true;
  }
};
CallbackRegistration g_delivery;
CallbackRegistration g_shutdown;

// Records wait here for the logger thread, which is woken once for every batch: only a post that
// finds no wake-up pending sends one. Bounded: a record that does not fit is dropped and counted,
// and the count is delivered as a record of its own after the batch it missed.
struct LogQueue {
  std::mutex lock;
  std::deque<std::unique_ptr<LogRecord>> records;
  std::size_t bytes = 0;
  std::uint64_t dropped = 0;
  bool wakePending = false;
};
LogQueue& Queue() {
  static LogQueue* queue = new LogQueue;  // posting threads may outlive static destruction
  return *queue;
}
// The payload of a wake-up.
char g_wakeTag;

std::size_t RecordBytes(const LogRecord& r) {
  return sizeof r + (r.info ? r.info->size() : 0) + (r.msg ? r.msg->size() : 0);
}

void FireToLoggers(const LogRecord& rec) {
  // Calls into sinks may let other calls in (a logger may go meanwhile): the loggers are held
  // for the fan-out.
  std::vector<ComPtr<CLogger>> loggers;
  for (CLogger* l = g_loggerHead; l != nullptr; l = l->next) loggers.emplace_back(l);
  for (auto& l : loggers) l->FireLogEvent(rec.type, rec.info, rec.msg, rec.time);
}

void DeliverLogRecord(void* p, bool discard) {
  if (p != &g_wakeTag) return;
  std::deque<std::unique_ptr<LogRecord>> batch;
  std::uint64_t dropped = 0;
  {
    LogQueue& q = Queue();
    std::lock_guard<std::mutex> hold(q.lock);
    batch.swap(q.records);
    q.bytes = 0;
    dropped = q.dropped;
    q.dropped = 0;
    q.wakePending = false;
  }
  if (discard) return;
  for (const auto& rec : batch) FireToLoggers(*rec);
  if (dropped != 0) {
    const std::string text = std::to_string(dropped) + " log records dropped: the log queue was full";
    FireToLoggers(LogRecord{kLogRecordTag, Bstr(), LOG_TYPE_ERROR, Bstr(text), GetTickCount()});
  }
}

void DeliverLogShutdown(void* p, bool discard) {
  auto* rec = static_cast<LogShutdownRecord*>(p);
  if (rec == nullptr || rec->tag != kLogShutdownRecordTag) return;
  if (!discard) {
    std::vector<ComPtr<CLogger>> loggers;
    for (CLogger* l = g_loggerHead; l != nullptr; l = l->next) loggers.emplace_back(l);
    for (auto& l : loggers) l->FireLoggerExiting();
  }
  SetEvent(rec->event);
  DropShutdownRecord(rec);
}

CLogger::CLogger() {
  ++g_loggersAlive;
  next = g_loggerHead;
  g_loggerHead = this;
  g_delivery.Ensure(DeliverLogRecord);
}

CLogger::~CLogger() {
  for (CLogger** p = &g_loggerHead; *p != nullptr; p = &(*p)->next) {
    if (*p == this) {
      *p = next;
      break;
    }
  }
  FireLoggerExiting();
  m_notifyConnPt.Clear();
  --g_loggersAlive;
}

// ---------------------------------------------------------------------------------------------
// Marshalling of ILoggerP
// ---------------------------------------------------------------------------------------------
class LoggerProxy : public ProxyOf<ILoggerP> {
 public:
  using ProxyOf::ProxyOf;
  HRESULT EnableLog(LONG type) override { return Call(3, {VARIANT::I4(type)}); }
  HRESULT DisableLog(LONG type) override { return Call(4, {VARIANT::I4(type)}); }
  HRESULT SetLockApp(LONG bLock) override { return Call(5, {VARIANT::I4(bLock)}); }
};

ILoggerP* AsLogger(IUnknown* o) { return static_cast<ILoggerP*>(o); }

const InterfaceDesc kLoggerDesc{
    IID_ILoggerP,
    "ILoggerP",
    {{3, "EnableLog", {ArgKind::I4}, {},
      [](IUnknown* o, Args& in, Args&) { return AsLogger(o)->EnableLog(in[0].lVal); }},
     {4, "DisableLog", {ArgKind::I4}, {},
      [](IUnknown* o, Args& in, Args&) { return AsLogger(o)->DisableLog(in[0].lVal); }},
     {5, "SetLockApp", {ArgKind::I4}, {},
      [](IUnknown* o, Args& in, Args&) { return AsLogger(o)->SetLockApp(in[0].lVal); }}},
    [](ProxyCore* c) { return MakeProxy<LoggerProxy>(c, &kLoggerDesc); }};

// The program's logger factory and its thread come up with the program; the stand-in's own
// fault reports become log records.
const bool g_started = [] {
  RegisterLoggerInterfaces();
  SetObjLinkLog([](unsigned type, const char* text) { PostLogMessage(type, text, nullptr); });
  LoggerFactory();
  return true;
}();

}  // namespace

void RegisterLoggerInterfaces() {
  RegisterInterface(&kLoggerDesc);
  RegisterDispInterface(DIID_ILoggerNotifyP, "ILoggerNotifyP");
}

void SetLogAppName(const char* name) {
  std::lock_guard<std::mutex> hold(g_nameLock);
  g_appName = name ? name : "";
}

std::string GetLogAppName() {
  std::lock_guard<std::mutex> hold(g_nameLock);
  return g_appName;
}

bool IsLogWanted() { return g_loggersAlive.load() > 0 || common::g_hookSet.load(); }

bool PostLogMessage(unsigned type, const char* info, const char* msg) {
  const DWORD now = GetTickCount();
  const auto masked = static_cast<std::uint16_t>(type & LOG_TYPE_ALL);
  bool hooked = false;
  if (masked != 0) {
    hooked = common::DeliverToHook(
        common::LogRecordView{masked, info != nullptr, info ? info : "", msg != nullptr, msg ? msg : "", now});
  }
  if (!g_delivery.Ensure(DeliverLogRecord)) return false;
  if (masked == 0) return false;
  // With no logger alive the record would be dropped on the logger's thread: it is not sent there.
  if (g_loggersAlive.load() == 0) return hooked;
  COleObjectSTAFactory* f = LoggerFactory();
  if (f == nullptr) return false;
  auto rec = std::make_unique<LogRecord>(
      LogRecord{kLogRecordTag, msg ? Bstr(msg) : Bstr(), masked, info ? Bstr(info) : Bstr(), now});
  const std::size_t size = RecordBytes(*rec);
  LogQueue& q = Queue();
  std::lock_guard<std::mutex> hold(q.lock);
  // Error records have room of their own beyond the bounds: a flood of others does not crowd
  // them out.
  const bool error = (masked & LOG_TYPE_ERROR) != 0;
  const std::size_t maxRecords = kMaxQueuedLogRecords + (error ? kMaxQueuedLogRecords / 4 : 0);
  const std::size_t maxBytes = kMaxQueuedLogBytes + (error ? kMaxQueuedLogBytes / 4 : 0);
  if (q.records.size() >= maxRecords || q.bytes + size > maxBytes) {
    ++q.dropped;
    return false;
  }
  q.records.push_back(std::move(rec));
  q.bytes += size;
  if (q.wakePending) return true;
  if (PostThreadMessage(f->GetThreadId(), g_delivery.message, 0, reinterpret_cast<LPARAM>(&g_wakeTag))) {
    q.wakePending = true;
    return true;
  }
  q.bytes -= size;
  q.records.pop_back();
  return false;
}

bool ShutdownLogging() {
  auto* rec = new LogShutdownRecord{kLogShutdownRecordTag, CreateEvent(false, false), {2}};
  bool done = false;
  COleObjectSTAFactory* f = LoggerFactory();
  if (f != nullptr && g_shutdown.Ensure(DeliverLogShutdown)) {
    if (PostThreadMessage(f->GetThreadId(), g_shutdown.message, 0, reinterpret_cast<LPARAM>(rec))) {
      done = CoWaitForEvent(rec->event, ScaledTimeout(kShutdownLoggingTimeoutMs)) == WAIT_OBJECT_0;
    } else {
      --rec->owners;  // never delivered
    }
  } else {
    --rec->owners;
  }
  DropShutdownRecord(rec);
  return done;
}

HRESULT CreateLocalLogger(IUnknown** logger, bool lockApp) {
  if (logger == nullptr) return E_POINTER;
  *logger = nullptr;
  COleObjectSTAFactory* f = LoggerFactory();
  IClassFactory* cf = f ? f->GetClassFactory() : nullptr;
  if (cf == nullptr) return E_FAIL;
  ComPtr<IUnknown> unk;
  HRESULT hr = cf->CreateInstance(nullptr, IID_IUnknown, unk.OutVoid());
  if (FAILED(hr)) return hr;
  ComPtr<ILoggerP> lp;
  hr = unk.As(IID_ILoggerP, &lp);
  if (FAILED(hr)) return hr;
  lp->SetLockApp(lockApp ? 1 : 0);
  lp.Reset();
  *logger = unk.Detach();
  return S_OK;
}

bool RegisterWithLogServer() {
  // A viewer that is stopped, or hung, does not hold up the program's start; it is cut off, and
  // said so, as in a record's delivery.
  const DWORD limit = ScaledTimeout(kLogViewerCallLimitMs);
  const CallTimeLimit bound(limit);
  const DWORD start = GetTickCount();
  const auto timedOut = [&](HRESULT hr) { return hr == RPC_E_DISCONNECTED && GetTickCount() - start + 10 >= limit; };
  ComPtr<IUnknown> logger;
  CreateLocalLogger(logger.Out(), false);
  ComPtr<IUnknown> viewerUnk;
  ComPtr<IDispatch> viewer;
  const HRESULT found = GetActiveObject(kLogViewerProgId, viewerUnk.Out());
  if (FAILED(found) || FAILED(viewerUnk.As(IID_IDispatch, &viewer))) {
    if (timedOut(found)) ReportViewerCutOff(0, limit, "answer the registration");
    return false;  // the logger, with no other owner, goes here
  }
  if (!logger) return false;
  DISPPARAMS params;
  params.args.push_back(VARIANT::Unknown(logger.get()));
  params.args.push_back(VARIANT::Text(GetLogAppName().c_str()));
  VARIANT result;
  const HRESULT hr = viewer->Invoke(1, DISPATCH_METHOD, &params, &result);
  if (timedOut(hr)) ReportViewerCutOff(ObjectPeerPid(viewer.get()), limit, "answer the registration");
  return SUCCEEDED(hr);
}
