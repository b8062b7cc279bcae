// Across processes: one connection's calls, replies and releases, and the values they carry (its
// reading of frames is in frame_reading.cpp).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "platform/give_back.h"
#include "remote.h"

namespace win {
namespace remote {

Connection::Connection(int fd, int peerPid, std::shared_ptr<Root> root, bool served)
    : fd_(fd),
      peerPid_(peerPid),
      served_(served),
      root_(std::move(root)),
      readable_(CreateFdEvent(fd, POLLIN)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Connection::~Connection() {
  // What its peer's calls still held leaves the process's account with it.
  ServiceAccount::Process().Change(bytesInService_, 0);
  if (wake_ >= 0) ServiceAccount::Process().Forget(wake_);
  CloseHandle(readable_);
  if (wake_ >= 0) ::close(wake_);
  ::close(fd_);
  if (served_) GiveServedRoom(peerPid_);
  // Its buffers went, and with its peer's end what the peer's calls had brought.
  GiveBackFreedMemorySoon();
}

void Connection::Start() {
  {
    std::lock_guard<std::mutex> hold(S().lock);
    S().connections.insert(shared_from_this());
  }
  if (wake_ < 0) {
    ObjLinkLog(8, "connection to process %d refused: no descriptor to wake its reader", peerPid_);
    Close("no descriptor to wake its reader");
    return;
  }
  std::thread([self = shared_from_this()] { self->ReadLoop(); }).detach();
}

void Connection::SendRelease(std::uint32_t id, std::uint32_t n) {
  Writer w;
  w.U8(kRelease);
  w.U32(id);
  w.U32(n);
  const DWORD limit = t_callLimitMs;
  if (Send(std::move(w.Done()), limit)) return;
  if (limit != INFINITE && !closed_) ObjLinkLog(8, "process %d did not take a release within %u ms: cut off", peerPid_, limit);
  Close("write failed");
}

HRESULT Connection::Call(std::uint32_t objectId, REFIID iid, std::uint32_t method, Args& in, Args& out) {
  if (closed_) return RPC_E_DISCONNECTED;
  auto p = std::make_shared<Pending>();
  std::uint32_t callId;
  {
    // Close marks the connection closed before it fails the calls waiting: a call entered after
    // that sees the mark here.
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_) return RPC_E_DISCONNECTED;
    callId = nextCall_++;
    pending_[callId] = p;
  }
  Writer w;
  w.U8(kRequest);
  w.U32(callId);
  w.U32(objectId);
  w.Guid(iid);
  w.U32(method);
  EncodeArgs(w, in);
  // The frame holds them now: a large text is not kept twice while the peer takes it.
  in.clear();
  std::string frame = std::move(w.Done());
  if (frame.size() - 4 > kMaxFrameBytes) {
    std::lock_guard<std::mutex> hold(lock_);
    pending_.erase(callId);
    return E_INVALIDARG;
  }
  const DWORD limit = t_callLimitMs;
  const DWORD start = GetTickCount();
  if (!Send(std::move(frame), limit)) {
    if (limit != INFINITE && !closed_) ObjLinkLog(8, "process %d did not take a call within %u ms: cut off", peerPid_, limit);
    Close("write failed");
  }
  const DWORD spent = GetTickCount() - start;
  // The caller reads the answer itself (one thread switch less per call).
  const auto wait = [&](DWORD ms) {
    return WaitPumping(
        p->event, readable_,
        [this] {
          std::unique_lock<std::mutex> hold(readLock_, std::try_to_lock);
          if (!hold.owns_lock()) {
            std::this_thread::yield();
            return true;
          }
          // Held at the peer's bound: the reader thread reads on once its calls are answered.
          if (!ReadingAllowed()) return false;
          std::string why;
          if (!closed_ && !ReadOne(&why)) {
            hold.unlock();
            Close(why.empty() ? nullptr : why.c_str());
          }
          return true;
        },
        ms);
  };
  DWORD waited = wait(limit == INFINITE ? INFINITE : (spent >= limit ? 0 : limit - spent));
  for (int more = 1; waited == WAIT_TIMEOUT && !closed_ && more < kSlowPeerLimits && PeerRunnable();
       ++more) {
    if (more == 1)
      ObjLinkLog(4, "process %d is slow to answer a call (busy or waiting for a CPU): waited for up to %d limits",
                 peerPid_, kSlowPeerLimits);
    waited = wait(limit);
  }
  if (waited == WAIT_TIMEOUT && !closed_) {
    // The peer is hung (or stopped): it is cut off, and with it every call waiting for it.
    ObjLinkLog(8, "process %d did not answer a call within %u ms: cut off", peerPid_, limit);
    Close("no answer in time");
  }
  // The answer is read under the lock it was written under (by a reader that took the call out of
  // pending_ before this one did): a reply may be handled on another thread just as the wait ends.
  HRESULT hr;
  Args answer;
  {
    std::lock_guard<std::mutex> hold(lock_);
    pending_.erase(callId);
    hr = p->hr;
    if (SUCCEEDED(hr)) answer = std::move(p->out);
  }
  if (SUCCEEDED(hr)) out = std::move(answer);
  return hr;
}

bool Connection::PeerRunnable() const {
  const std::string tasks = "/proc/" + std::to_string(peerPid_) + "/task";
  DIR* dir = peerPid_ > 0 ? ::opendir(tasks.c_str()) : nullptr;
  if (dir == nullptr) return false;
  bool runnable = false;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char stat[512];
    const int fd = ::open((tasks + "/" + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (n <= 0) continue;
    stat[n] = '\0';
    // "pid (name) S ...": the name may hold anything, the state follows its last ')'.
    const char* close = std::strrchr(stat, ')');
    if (close != nullptr && close[1] == ' ' && close[2] == 'R') {
      runnable = true;
      break;
    }
  }
  ::closedir(dir);
  return runnable;
}

void Connection::Close(const char* why) {
  if (closed_.exchange(true)) return;
  std::map<std::uint32_t, std::shared_ptr<Pending>> pending;
  std::map<std::uint32_t, std::uint32_t> held;
  {
    std::lock_guard<std::mutex> hold(lock_);
    pending.swap(pending_);
    held.swap(held_);
  }
  // Their answer stays RPC_E_DISCONNECTED.
  for (auto& [id, p] : pending) SetEvent(p->event);
  // Every reference the peer held through this connection is released (before the peer sees
  // the end of the stream).
  for (auto& [id, n] : held) DropExportRefs(id, n);
  {
    // Senders waiting for the writing see the mark.
    std::lock_guard<std::mutex> hold(writeLock_);
  }
  writeFree_.notify_all();
  ::shutdown(fd_, SHUT_RDWR);
  Wake();
  if (why) ObjLinkLog(4, "connection to process %d closed: %s", peerPid_, why);
  if (root_ && root_->creationChannel) {
    // The creator went before asking for its object: no object will ever be made, so no last
    // release will end the server. Its registering thread is told to quit instead.
    bool unused = false;
    DWORD home = 0;
    {
      std::lock_guard<std::mutex> hold(root_->lock);
      unused = !root_->used && !root_->revoked;
      home = root_->home;
    }
    if (unused) {
      ObjLinkLog(4, "the creator (process %d) went before its object was made: the server ends", peerPid_);
      PostThreadMessage(home, WM_QUIT, 0, 0);
    }
  }
  std::shared_ptr<Connection> self = shared_from_this();
  std::lock_guard<std::mutex> hold(S().lock);
  S().connections.erase(self);
}

void Connection::Reply(std::uint32_t callId, HRESULT hr, Args& out, std::size_t counted) {
  Writer w;
  w.U8(kReply);
  w.U32(callId);
  w.U32(static_cast<std::uint32_t>(hr));
  if (FAILED(hr)) out.clear();
  EncodeArgs(w, out);
  std::string frame = std::move(w.Done());
  if (frame.size() - 4 > kMaxFrameBytes) {
    Args none;
    Reply(callId, E_OUTOFMEMORY, none, counted);
    return;
  }
  QueueAnswer(std::move(frame), counted);
}

bool Connection::Send(std::string frame, DWORD limitMs) {
  if (closed_) return false;
  const DWORD start = GetTickCount();
  std::uint64_t end;
  {
    // Another writer may be held by the same peer: a call with a limit waits for it no longer.
    std::unique_lock<std::mutex> hold(writeLock_);
    end = EnqueueLocked(OutFrame{std::move(frame)});
    const auto ready = [&] { return !writing_ || writtenBytes_ >= end || closed_; };
    if (limitMs == INFINITE) {
      writeFree_.wait(hold, ready);
    } else if (!writeFree_.wait_for(hold, std::chrono::milliseconds(limitMs), ready)) {
      return false;
    }
    if (writtenBytes_ >= end) return true;
    if (closed_) return false;
    writing_ = true;
  }
  DWORD left = INFINITE;
  if (limitMs != INFINITE) {
    const DWORD spent = GetTickCount() - start;
    left = spent >= limitMs ? 0 : limitMs - spent;
  }
  const bool ok = WriteQueued(end, left);
  bool written;
  {
    std::lock_guard<std::mutex> hold(writeLock_);
    written = writtenBytes_ >= end;
  }
  ReleaseWriting(true);
  return ok && written;
}

void Connection::QueueAnswer(std::string frame, std::size_t counted) {
  if (closed_) return;
  {
    std::lock_guard<std::mutex> hold(writeLock_);
    const std::size_t size = frame.size();
    InServiceLocked(size, true);
    if (answersWaiting_++ == 0) answersSince_ = GetTickCount();
    EnqueueLocked(OutFrame{std::move(frame), true, counted + size});
  }
  if (!WriteWhatFits(true)) Close("write failed");
}

std::uint64_t Connection::EnqueueLocked(OutFrame frame) {
  queuedBytes_ += frame.bytes.size();
  out_.push_back(std::move(frame));
  return queuedBytes_;
}

bool Connection::WriteWhatFits(bool wakeReader) {
  {
    std::lock_guard<std::mutex> hold(writeLock_);
    // A writer in progress leaves what it does not write to the reader thread.
    if (writing_ || out_.empty()) return true;
    writing_ = true;
  }
  const bool ok = WriteQueued(UINT64_MAX, 0);
  ReleaseWriting(wakeReader);
  return ok;
}

bool Connection::WriteQueued(std::uint64_t until, DWORD waitMs) {
  const DWORD start = GetTickCount();
  for (;;) {
    const char* p;
    std::size_t n;
    {
      std::lock_guard<std::mutex> hold(writeLock_);
      if (writtenBytes_ >= until || out_.empty()) return true;
      p = out_.front().bytes.data() + frontWritten_;
      n = out_.front().bytes.size() - frontWritten_;
    }
    const ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      int wait = -1;
      if (waitMs != INFINITE) {
        const DWORD spent = GetTickCount() - start;
        if (spent >= waitMs) return true;
        wait = static_cast<int>(waitMs - spent);
      }
      pollfd pfd{fd_, POLLOUT, 0};
      if (::poll(&pfd, 1, wait) < 0 && errno != EINTR) return false;
      continue;
    }
    std::lock_guard<std::mutex> hold(writeLock_);
    writtenBytes_ += static_cast<std::size_t>(w);
    frontWritten_ += static_cast<std::size_t>(w);
    answersSince_ = GetTickCount();
    const OutFrame& front = out_.front();
    if (frontWritten_ < front.bytes.size()) continue;
    if (front.answer) {
      // Its call is served: the reader thread, held at a bound, may read on.
      --answersWaiting_;
      --callsInService_;
      InServiceLocked(front.counted, false);
      if (readerHeld_ && ReadingAllowedLocked()) {
        readerHeld_ = false;
        Wake();
      }
    }
    out_.pop_front();
    frontWritten_ = 0;
  }
}

void Connection::ReleaseWriting(bool wakeReader) {
  bool left;
  {
    std::lock_guard<std::mutex> hold(writeLock_);
    writing_ = false;
    left = !out_.empty();
  }
  writeFree_.notify_all();
  if (left && wakeReader) Wake();
}

void Connection::Wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

namespace {
// The call of another process that this thread serves now (null: none).
struct ServedCall {
  std::weak_ptr<Connection> conn;
  std::size_t bytes = 0;
};
thread_local const ServedCall* t_served = nullptr;
class ServingScope {
 public:
  explicit ServingScope(const ServedCall& call) : previous_(t_served) { t_served = &call; }
  ~ServingScope() { t_served = previous_; }
  ServingScope(const ServingScope&) = delete;
  ServingScope& operator=(const ServingScope&) = delete;

 private:
  const ServedCall* previous_;
};
}  // namespace

// Runs fn on the apartment home (a fresh thread for home 0). A call that cannot be handed on is
// dropped unrun: its Answer answers it.
void RunOn(DWORD home, std::function<void()> fn) {
  if (home == 0) {
    std::thread(std::move(fn)).detach();
    return;
  }
  PostToApartment(home, std::move(fn));
}

// The one answer to a call handed to an apartment. A call that is never run there (the apartment
// could not take it, or ended without reading it) is answered with the refusal when the last hold
// on it goes, so that its caller asks again instead of waiting for this process to end.
class Connection::Answer {
 public:
  Answer(std::shared_ptr<Connection> conn, std::uint32_t callId, HRESULT ifNeverRun, std::size_t counted)
      : conn_(std::move(conn)), callId_(callId), ifNeverRun_(ifNeverRun), counted_(counted) {}
  ~Answer() {
    if (sent_) return;
    Args none;
    conn_->Reply(callId_, ifNeverRun_, none, counted_);
  }
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  void Send(HRESULT hr, Args& out) {
    sent_ = true;
    conn_->Reply(callId_, hr, out, counted_);
  }

 private:
  std::shared_ptr<Connection> conn_;
  std::uint32_t callId_;
  HRESULT ifNeverRun_;
  std::size_t counted_;
  bool sent_ = false;
};

bool Connection::HandleRequest(Reader& r, std::size_t bytes) {
  std::uint32_t callId, objectId, method;
  IID iid;
  if (!r.U32(&callId) || !r.U32(&objectId) || !r.Guid(&iid) || !r.U32(&method)) return false;
  auto in = std::make_shared<Args>();
  if (!DecodeArgs(r, in.get()) || !r.AtEnd()) return false;
  auto self = shared_from_this();
  Args none;

  if (objectId == 0) {
    std::shared_ptr<Root> root = root_;
    if (!root || (method != kRootCreateInstance && method != kRootGetActive)) {
      ObjLinkLog(8, "unknown root call %u from process %d", method, peerPid_);
      Reply(callId, E_NOTIMPL, none, bytes);
      return true;
    }
    auto answer = std::make_shared<Answer>(
        self, callId, method == kRootGetActive ? MK_E_UNAVAILABLE : RPC_E_DISCONNECTED, bytes);
    // Handed on under the root's lock: a withdrawal waits for it, so the call is either refused
    // here or queued before the home apartment can see its end.
    std::lock_guard<std::mutex> hold(root->lock);
    const bool wrongKind = (method == kRootCreateInstance) != (root->kind == Root::Kind::Factory);
    if (root->revoked || wrongKind || (root->singleUse && root->used)) {
      // A class withdrawn while it was reached: the creator asks anew (another server).
      answer->Send(method == kRootGetActive      ? MK_E_UNAVAILABLE
                   : root->revoked && !wrongKind ? RPC_E_DISCONNECTED
                                                 : CO_E_SERVER_EXEC_FAILURE,
                   none);
      return true;
    }
    if (root->singleUse) root->used = true;
    RunOn(root->home, [answer, root, method, iid] {
      Args out;
      HRESULT hr = E_FAIL;
      ComPtr<IUnknown> object;
      if (method == kRootCreateInstance) {
        ComPtr<IUnknown> strong;
        {
          std::lock_guard<std::mutex> hold(root->lock);
          if (!root->revoked) strong = root->strong;
        }
        ComPtr<IClassFactory> factory;
        hr = strong ? strong.As(IID_IClassFactory, &factory) : RPC_E_DISCONNECTED;
        if (SUCCEEDED(hr)) hr = factory->CreateInstance(nullptr, iid, object.OutVoid());
      } else {
        IUnknown* target = nullptr;
        {
          std::lock_guard<std::mutex> hold(root->lock);
          if (!root->revoked) target = root->strong ? root->strong.get() : root->weak;
        }
        hr = target ? target->QueryInterface(iid, object.OutVoid()) : MK_E_UNAVAILABLE;
      }
      if (SUCCEEDED(hr)) {
        VARIANT v;
        v.vt = VT_UNKNOWN;
        v.punkVal = std::move(object);
        v.iid = iid;
        out.push_back(std::move(v));
      }
      answer->Send(hr, out);
    });
    return true;
  }

  ComPtr<IUnknown> object;
  DWORD home = 0;
  const CallScreen* screen = nullptr;
  {
    std::lock_guard<std::mutex> hold(S().lock);
    auto it = S().exports.find(objectId);
    if (it != S().exports.end()) {
      object = it->second.object;
      home = it->second.home;
      screen = it->second.screen;
    }
  }
  if (!object) {
    ObjLinkLog(8, "call for unknown object %u from process %d", objectId, peerPid_);
    Reply(callId, RPC_E_INVALID_OBJECT, none, bytes);
    return true;
  }
  if (method == kMethodQueryInterface) {
    auto answer = std::make_shared<Answer>(self, callId, RPC_E_DISCONNECTED, bytes);
    RunOn(home, [answer, object, iid] {
      void* p = nullptr;
      HRESULT hr = object->QueryInterface(iid, &p);
      if (SUCCEEDED(hr) && p) static_cast<IUnknown*>(p)->Release();
      Args out;
      answer->Send(hr, out);
    });
    return true;
  }
  const InterfaceDesc* desc = FindInterface(iid);
  const MethodDesc* m = desc ? desc->Find(method) : nullptr;
  if (m == nullptr) {
    ObjLinkLog(8, "unknown method %u of %s from process %d", method, desc ? desc->name : GuidToString(iid).c_str(),
               peerPid_);
    Reply(callId, desc ? E_NOTIMPL : E_NOINTERFACE, none, bytes);
    return true;
  }
  if (!CheckArgs(*m, *in)) {
    ObjLinkLog(8, "bad arguments for %s::%s from process %d", desc->name, m->name, peerPid_);
    Reply(callId, DISP_E_TYPEMISMATCH, none, bytes);
    return true;
  }
  if (screen != nullptr && screen->DoesNothing(iid, method, *in)) {
    Reply(callId, S_OK, none, bytes);
    return true;
  }
  auto answer = std::make_shared<Answer>(self, callId, RPC_E_DISCONNECTED, bytes);
  RunOn(home, [answer, object, desc, m, in, home, served = ServedCall{self, bytes}] {
    // Objects that arrived for another apartment of this process are reached through it.
    WrapObjects(*in, home);
    Args out;
    HRESULT hr;
    {
      const ServingScope serving(served);
      hr = CallStub(object.get(), *desc, *m, *in, out);
    }
    in->clear();
    answer->Send(hr, out);
  });
  return true;
}

bool Connection::HandleReply(Reader& r) {
  std::uint32_t callId, hr;
  if (!r.U32(&callId) || !r.U32(&hr)) return false;
  Args out;
  if (!DecodeArgs(r, &out) || !r.AtEnd()) return false;
  std::shared_ptr<Pending> p;
  {
    // Taken out and answered under the lock: the caller, whose wait may end at this moment, reads
    // the answer under it, and a call already taken out (failed by Close) keeps its answer.
    std::lock_guard<std::mutex> hold(lock_);
    auto it = pending_.find(callId);
    if (it != pending_.end()) {
      p = std::move(it->second);
      pending_.erase(it);
      p->hr = static_cast<HRESULT>(hr);
      p->out = std::move(out);
    }
  }
  if (!p) {
    ObjLinkLog(8, "stray reply %u from process %d", callId, peerPid_);
    return true;
  }
  SetEvent(p->event);
  return true;
}

bool Connection::HandleRelease(Reader& r) {
  std::uint32_t id, n;
  if (!r.U32(&id) || !r.U32(&n) || !r.AtEnd()) return false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = held_.find(id);
    if (it == held_.end()) {
      ObjLinkLog(8, "release of object %u not held by process %d", id, peerPid_);
      return true;
    }
    if (n > it->second) {
      ObjLinkLog(8, "release of %u references of object %u, process %d holds %u", n, id, peerPid_, it->second);
      n = it->second;
    }
    it->second -= n;
    if (it->second == 0) held_.erase(it);
  }
  DropExportRefs(id, n);
  return true;
}

std::uint32_t Connection::ExportObject(IUnknown* p) {
  ComPtr<IUnknown> target(p);
  DWORD home = GetCurrentThreadId();
  ComPtr<IUnknown> inner;
  DWORD innerHome = 0;
  if (UnwrapInproc(p, &inner, &innerHome)) {
    target = inner;
    home = innerHome;
  } else if (IsProxy(p)) {
    home = 0;  // a proxy of another connection: callable from any thread
  }
  IUnknown* identity = nullptr;
  {
    ComPtr<IUnknown> id;
    target->QueryInterface(IID_IUnknown, id.OutVoid());
    identity = id.get();
  }
  std::uint32_t id;
  {
    std::lock_guard<std::mutex> hold(S().lock);
    auto it = S().byIdentity.find(identity);
    if (it != S().byIdentity.end()) {
      id = it->second;
    } else {
      id = S().nextExport++;
      if (S().nextExport == 0) S().nextExport = 1;
      Export& e = S().exports[id];
      e.object = target;
      e.home = home;
      e.identity = identity;
      e.screen = dynamic_cast<const CallScreen*>(target.get());
      S().byIdentity[identity] = id;
    }
    ++S().exports[id].refs;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!closed_) {
      ++held_[id];
      return id;
    }
  }
  // Closed meanwhile: the reference will never reach the peer.
  DropExportRefs(id, 1);
  return id;
}

void Connection::EncodeValue(Writer& w, VARIANT& v) {
  switch (v.vt) {
    case VT_I4:
      w.U8(VT_I4);
      w.U32(static_cast<std::uint32_t>(v.lVal));
      return;
    case VT_BOOL:
      w.U8(VT_BOOL);
      w.U8(v.boolVal ? 1 : 0);
      return;
    case VT_BSTR:
      w.U8(VT_BSTR);
      w.U8(v.bstrVal ? 0 : 1);
      w.U32(v.bstrVal ? static_cast<std::uint32_t>(v.bstrVal->size()) : 0);
      if (v.bstrVal) w.Raw(v.bstrVal->data(), v.bstrVal->size());
      return;
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      w.U8(VT_UNKNOWN);
      if (!v.punkVal) {
        w.U8(kRefNull);
        w.U32(0);
      } else if (ProxyCore* core = AsProxyCore(v.punkVal.get());
                 core && dynamic_cast<RemoteProxy*>(core) &&
                 static_cast<RemoteProxy*>(core)->connection() == this) {
        w.U8(kRefReceivers);
        w.U32(static_cast<RemoteProxy*>(core)->id());
      } else {
        w.U8(kRefSenders);
        w.U32(ExportObject(v.punkVal.get()));
      }
      w.Guid(v.iid);
      return;
    }
    default:
      w.U8(VT_EMPTY);
      return;
  }
}

bool Connection::DecodeValue(Reader& r, VARIANT* v) {
  std::uint8_t vt;
  if (!r.U8(&vt)) return false;
  switch (vt) {
    case VT_EMPTY:
      *v = VARIANT();
      return true;
    case VT_I4: {
      std::uint32_t x;
      if (!r.U32(&x)) return false;
      *v = VARIANT::I4(static_cast<std::int32_t>(x));
      return true;
    }
    case VT_BOOL: {
      std::uint8_t b;
      if (!r.U8(&b) || b > 1) return false;
      *v = VARIANT::Bool(b != 0);
      return true;
    }
    case VT_BSTR: {
      std::uint8_t isNull;
      std::uint32_t len;
      const char* bytes;
      if (!r.U8(&isNull) || isNull > 1 || !r.U32(&len) || !r.Bytes(&bytes, len)) return false;
      if (isNull && len != 0) return false;
      *v = VARIANT::Text(isNull ? Bstr() : Bstr(std::string(bytes, len)));
      return true;
    }
    case VT_UNKNOWN: {
      std::uint8_t kind;
      std::uint32_t id;
      IID hint;
      if (!r.U8(&kind) || !r.U32(&id) || !r.Guid(&hint)) return false;
      VARIANT out;
      out.vt = VT_UNKNOWN;
      out.iid = hint;
      if (kind == kRefNull) {
        if (id != 0) return false;
      } else if (kind == kRefReceivers) {
        DWORD home = 0;
        {
          std::lock_guard<std::mutex> hold(S().lock);
          auto it = S().exports.find(id);
          if (it == S().exports.end()) return false;
          out.punkVal = it->second.object;
          home = it->second.home;
        }
        // Reached through its own apartment unless callable from anywhere.
        if (home != 0) out.punkVal = WrapForApartment(out.punkVal, home);
      } else if (kind == kRefSenders) {
        if (id == 0) return false;
        std::lock_guard<std::mutex> hold(lock_);
        RemoteProxy*& p = imports_[id];
        if (p != nullptr) {
          p->Revive();
          out.punkVal = ComPtr<IUnknown>::Adopt(p);
        } else {
          p = new RemoteProxy(shared_from_this(), id);
          out.punkVal = ComPtr<IUnknown>::Adopt(p);
        }
        if (hint != GUID_NULL && FindInterface(hint)) p->MarkKnown(hint);
      } else {
        return false;
      }
      *v = std::move(out);
      return true;
    }
    default:
      return false;
  }
}

void Connection::EncodeArgs(Writer& w, Args& args) {
  w.U32(static_cast<std::uint32_t>(args.size()));
  for (VARIANT& v : args) EncodeValue(w, v);
}

bool Connection::DecodeArgs(Reader& r, Args* args) {
  std::uint32_t n;
  if (!r.U32(&n) || n > 4096) return false;
  args->resize(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!DecodeValue(r, &(*args)[i])) return false;
  }
  return true;
}

}  // namespace remote

ServiceHold HoldCallInService() {
  const remote::ServedCall* served = remote::t_served;
  if (served == nullptr) return nullptr;
  const auto conn = served->conn.lock();
  return conn ? conn->HoldInService(served->bytes) : nullptr;
}

}  // namespace win
