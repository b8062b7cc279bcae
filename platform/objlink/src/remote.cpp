// Across processes: connections over Unix domain sockets, frames, remote proxies and stubs,
// exported objects, class registration and activation, the running object table.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "internal.h"
#include "platform/call_screen.h"
#include "platform/module_path.h"
#include "platform/read_file.h"
#include "platform/runtime_folder.h"

extern char** environ;

namespace win {

namespace {

// ---------------------------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------------------------
enum FrameKind : std::uint8_t { kRequest = 1, kReply = 2, kRelease = 3 };
// Methods of object 0, the root of a connection.
constexpr std::uint32_t kRootCreateInstance = 1;
constexpr std::uint32_t kRootGetActive = 2;
// Method 0 of any object: QueryInterface for the frame's interface id.
constexpr std::uint32_t kMethodQueryInterface = 0;
// Object reference kinds in a frame.
enum RefKind : std::uint8_t { kRefNull = 0, kRefSenders = 1, kRefReceivers = 2 };

class Writer {
 public:
  Writer() { buf_.resize(4); }
  void U8(std::uint8_t v) { buf_.push_back(static_cast<char>(v)); }
  void U32(std::uint32_t v) { Raw(&v, sizeof v); }
  void Guid(const GUID& g) { Raw(&g, sizeof g); }
  void Raw(const void* p, std::size_t n) { buf_.append(static_cast<const char*>(p), n); }
  // Finishes the length prefix.
  std::string& Done() {
    const auto n = static_cast<std::uint32_t>(buf_.size() - 4);
    std::memcpy(buf_.data(), &n, 4);
    return buf_;
  }

 private:
  std::string buf_;
};

class Reader {
 public:
  Reader(const char* p, std::size_t n) : p_(p), end_(p + n) {}
  bool U8(std::uint8_t* v) { return Raw(v, 1); }
  bool U32(std::uint32_t* v) { return Raw(v, 4); }
  bool Guid(GUID* g) { return Raw(g, sizeof *g); }
  bool Raw(void* out, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) return false;
    std::memcpy(out, p_, n);
    p_ += n;
    return true;
  }
  bool Bytes(const char** out, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) return false;
    *out = p_;
    p_ += n;
    return true;
  }
  bool AtEnd() const { return p_ == end_; }

 private:
  const char* p_;
  const char* end_;
};

// Waits for room on the socket at most limitMs (INFINITE: as long as it takes).
bool WriteAll(int fd, const char* p, std::size_t n, DWORD limitMs = INFINITE) {
  const DWORD start = GetTickCount();
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      int wait = -1;
      if (limitMs != INFINITE) {
        const DWORD spent = GetTickCount() - start;
        if (spent >= limitMs) return false;
        wait = static_cast<int>(limitMs - spent);
      }
      pollfd pfd{fd, POLLOUT, 0};
      if (::poll(&pfd, 1, wait) < 0 && errno != EINTR) return false;
      continue;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

thread_local DWORD t_callLimitMs = INFINITE;

// The peer of a connected socket must be this user. Its pid goes to *pid.
bool PeerIsSameUser(int fd, int* pid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  if (pid) *pid = cred.pid;
  return cred.uid == ::geteuid();
}

// ---------------------------------------------------------------------------------------------
// Roots: what object 0 of a connection serves.
// ---------------------------------------------------------------------------------------------
struct Root {
  enum class Kind { None, Factory, Active } kind = Kind::None;
  std::mutex lock;
  ComPtr<IUnknown> strong;   // factory, or a strongly registered active object
  IUnknown* weak = nullptr;  // weakly registered active object (touched on its home thread)
  DWORD home = 0;
  bool singleUse = false;
  bool creationChannel = false;  // served on the channel of the one creation it was started for
  bool used = false;
  bool revoked = false;
};

class Connection;

struct Export {
  ComPtr<IUnknown> object;
  DWORD home = 0;  // 0: callable from any thread (a proxy)
  std::uint32_t refs = 0;
  IUnknown* identity = nullptr;
  const CallScreen* screen = nullptr;  // the object's own, valid while it is held here
};

// A call waiting for its answer. hr and out are written and read under the connection's lock:
// only by whoever takes the call out of its pending calls, and by the caller.
struct Pending {
  HANDLE event = CreateEvent(true, false);
  HRESULT hr = RPC_E_DISCONNECTED;
  Args out;
  ~Pending() { CloseHandle(event); }
};

// Process-wide state; never destroyed (reader threads may outlive static destruction).
struct State {
  std::mutex lock;  // exports and connections
  std::map<std::uint32_t, Export> exports;
  std::map<IUnknown*, std::uint32_t> byIdentity;
  std::uint32_t nextExport = 1;
  std::set<std::shared_ptr<Connection>> connections;

  std::mutex regLock;  // registrations
  DWORD nextCookie = 1;
  struct Registration;
  std::map<DWORD, std::shared_ptr<Registration>> registrations;
};
State& S() {
  static State* s = new State;
  return *s;
}

void ReleaseOnHome(ComPtr<IUnknown> object, DWORD home) {
  if (!object) return;
  if (home == 0 || home == GetCurrentThreadId()) return;  // released here, on return
  auto* shared = new ComPtr<IUnknown>(std::move(object));
  if (!PostToApartment(home, [shared] { delete shared; })) delete shared;
}

// Drops n references held through a connection; the object goes when none is left.
void DropExportRefs(std::uint32_t id, std::uint32_t n) {
  ComPtr<IUnknown> gone;
  DWORD home = 0;
  {
    std::lock_guard<std::mutex> hold(S().lock);
    auto it = S().exports.find(id);
    if (it == S().exports.end()) return;
    it->second.refs = it->second.refs > n ? it->second.refs - n : 0;
    if (it->second.refs != 0) return;
    gone = std::move(it->second.object);
    home = it->second.home;
    S().byIdentity.erase(it->second.identity);
    S().exports.erase(it);
  }
  ReleaseOnHome(std::move(gone), home);
}

// ---------------------------------------------------------------------------------------------
// Connections and remote proxies
// ---------------------------------------------------------------------------------------------
class RemoteProxy;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(int fd, int peerPid, std::shared_ptr<Root> root)
      : fd_(fd), peerPid_(peerPid), root_(std::move(root)), readable_(CreateFdEvent(fd, POLLIN)) {}
  ~Connection() {
    CloseHandle(readable_);
    ::close(fd_);
  }

  void Start() {
    {
      std::lock_guard<std::mutex> hold(S().lock);
      S().connections.insert(shared_from_this());
    }
    std::thread([self = shared_from_this()] { self->ReadLoop(); }).detach();
  }

  HRESULT Call(std::uint32_t objectId, REFIID iid, std::uint32_t method, Args& in, Args& out);
  // Bounded as a call is (CallTimeLimit): a peer that takes no release in time is cut off.
  void SendRelease(std::uint32_t id, std::uint32_t n) {
    Writer w;
    w.U8(kRelease);
    w.U32(id);
    w.U32(n);
    const DWORD limit = t_callLimitMs;
    if (Send(w.Done(), limit)) return;
    if (limit != INFINITE && !closed_) ObjLinkLog(8, "process %d did not take a release within %u ms: cut off", peerPid_, limit);
    Close("write failed");
  }
  bool closed() const { return closed_.load(); }
  int peerPid() const { return peerPid_; }
  std::mutex& lock() { return lock_; }
  std::map<std::uint32_t, RemoteProxy*>& imports() { return imports_; }
  // Under lock(): opened by this process, and no proxy, reference held by the peer or call left.
  bool UnusedLocked() const { return !root_ && imports_.empty() && held_.empty() && pending_.empty(); }
  void Close(const char* why);

 private:
  void ReadLoop();
  // Reads and handles one frame when one is waiting and no other thread is reading; false when
  // the connection is to be closed.
  bool ReadOne();
  bool HandleFrame(const char* p, std::size_t n);
  bool HandleRequest(Reader& r);
  bool HandleReply(Reader& r);
  bool HandleRelease(Reader& r);
  void Reply(std::uint32_t callId, HRESULT hr, Args& out);
  bool Send(const std::string& frame, DWORD limitMs = INFINITE) {
    if (closed_) return false;
    {
      // Another writer may be held by the same peer: a call with a limit waits for it no longer.
      std::unique_lock<std::mutex> hold(writeLock_);
      const auto free = [this] { return !writing_; };
      if (limitMs == INFINITE) {
        writeFree_.wait(hold, free);
      } else if (!writeFree_.wait_for(hold, std::chrono::milliseconds(limitMs), free)) {
        return false;
      }
      writing_ = true;
    }
    const bool written = WriteAll(fd_, frame.data(), frame.size(), limitMs);
    {
      std::lock_guard<std::mutex> hold(writeLock_);
      writing_ = false;
    }
    writeFree_.notify_one();
    return written;
  }
  void EncodeArgs(Writer& w, Args& args);
  bool DecodeArgs(Reader& r, Args* args);
  void EncodeValue(Writer& w, VARIANT& v);
  bool DecodeValue(Reader& r, VARIANT* v);
  std::uint32_t ExportObject(IUnknown* p);

  const int fd_;
  const int peerPid_;
  std::shared_ptr<Root> root_;
  HANDLE readable_;
  std::mutex readLock_;
  std::string inbuf_;  // received bytes of frames not yet complete; under readLock_
  std::atomic<bool> closed_{false};
  std::mutex writeLock_;  // writing_
  std::condition_variable writeFree_;
  bool writing_ = false;  // a frame is being written
  std::mutex lock_;  // pending, imports, held
  std::uint32_t nextCall_ = 1;
  std::map<std::uint32_t, std::shared_ptr<Pending>> pending_;
  std::map<std::uint32_t, RemoteProxy*> imports_;
  std::map<std::uint32_t, std::uint32_t> held_;  // export id -> references the peer holds
};

class RemoteProxy final : public ProxyCore {
 public:
  RemoteProxy(std::shared_ptr<Connection> conn, std::uint32_t id) : conn_(std::move(conn)), id_(id) {}

  HRESULT Invoke(const InterfaceDesc& desc, const MethodDesc& m, Args& in, Args& out) override {
    if (!CheckArgs(m, in)) return DISP_E_TYPEMISMATCH;
    return conn_->Call(id_, desc.iid, m.number, in, out);
  }
  bool IsConnected() const override { return !conn_->closed(); }
  int PeerPid() const override { return conn_->peerPid(); }
  bool CutOff(const char* why) override {
    conn_->Close(why);
    return true;
  }
  Connection* connection() const { return conn_.get(); }
  std::uint32_t id() const { return id_; }

  // Under the connection's lock: one more remote reference arrived for this proxy.
  void Revive() {
    ++refs_;
    ++remoteRefs_;
  }

 protected:
  HRESULT RemoteQueryInterface(REFIID iid) override {
    Args in, out;
    return conn_->Call(id_, iid, kMethodQueryInterface, in, out);
  }
  bool OnLastRelease() override {
    std::uint32_t n = 0;
    bool unused = false;
    {
      std::lock_guard<std::mutex> hold(conn_->lock());
      if (refs_.load() != 0) return false;  // revived by an arriving reference
      auto it = conn_->imports().find(id_);
      if (it != conn_->imports().end() && it->second == this) conn_->imports().erase(it);
      n = remoteRefs_;
      unused = conn_->UnusedLocked();
    }
    if (n != 0 && !conn_->closed()) conn_->SendRelease(id_, n);
    // A connection this process opened goes when nothing travels over it any more.
    if (unused) conn_->Close(nullptr);
    return true;
  }

 private:
  std::shared_ptr<Connection> conn_;
  const std::uint32_t id_;
  std::uint32_t remoteRefs_ = 1;
};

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
  const std::string& frame = w.Done();
  if (frame.size() - 4 > kMaxFrameBytes) {
    std::lock_guard<std::mutex> hold(lock_);
    pending_.erase(callId);
    return E_INVALIDARG;
  }
  const DWORD limit = t_callLimitMs;
  const DWORD start = GetTickCount();
  if (!Send(frame, limit)) {
    if (limit != INFINITE && !closed_) ObjLinkLog(8, "process %d did not take a call within %u ms: cut off", peerPid_, limit);
    Close("write failed");
  }
  const DWORD spent = GetTickCount() - start;
  // The caller reads the answer itself (one thread switch less per call).
  const DWORD waited = WaitPumping(p->event, readable_,
              [this] {
                std::unique_lock<std::mutex> hold(readLock_, std::try_to_lock);
                if (!hold.owns_lock()) {
                  std::this_thread::yield();
                  return;
                }
                if (!closed_ && !ReadOne()) {
                  hold.unlock();
                  Close(nullptr);
                }
              },
              limit == INFINITE ? INFINITE : (spent >= limit ? 0 : limit - spent));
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
  ::shutdown(fd_, SHUT_RDWR);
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

void Connection::ReadLoop() {
  // This thread wakes for every frame, and so does a caller waiting for its answer: whichever
  // takes the read lock first handles what has arrived, the other finds nothing left. No frame
  // waits for a period, whoever is busy elsewhere.
  for (;;) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, -1) < 0) {
      if (errno == EINTR) continue;
      Close("poll failed");
      return;
    }
    std::unique_lock<std::mutex> hold(readLock_);
    if (closed_) return;
    if (!ReadOne()) {
      hold.unlock();
      Close(nullptr);
      return;
    }
  }
}

bool Connection::ReadOne() {
  // What has arrived is taken in one read; every complete frame in it is handled.
  char chunk[64 * 1024];
  const ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;  // taken meanwhile
  if (got <= 0) {
    if (!inbuf_.empty() && !closed_) ObjLinkLog(8, "truncated frame from process %d", peerPid_);
    return false;
  }
  inbuf_.append(chunk, static_cast<std::size_t>(got));
  std::size_t at = 0;
  bool ok = true;
  while (ok && inbuf_.size() - at >= 4) {
    std::uint32_t len;
    std::memcpy(&len, inbuf_.data() + at, 4);
    if (len == 0 || len > kMaxFrameBytes) {
      ObjLinkLog(8, "frame of %u bytes from process %d refused", len, peerPid_);
      Close("bad frame length");
      return false;
    }
    if (inbuf_.size() - at - 4 < len) break;  // the rest is still on its way
    if (!HandleFrame(inbuf_.data() + at + 4, len)) {
      ObjLinkLog(8, "malformed frame from process %d", peerPid_);
      Close("malformed frame");
      return false;
    }
    at += 4 + std::size_t{len};
  }
  inbuf_.erase(0, at);
  return true;
}

bool Connection::HandleFrame(const char* p, std::size_t n) {
  Reader r(p, n);
  std::uint8_t kind;
  if (!r.U8(&kind)) return false;
  switch (kind) {
    case kRequest:
      return HandleRequest(r);
    case kReply:
      return HandleReply(r);
    case kRelease:
      return HandleRelease(r);
    default:
      return false;
  }
}

void Connection::Reply(std::uint32_t callId, HRESULT hr, Args& out) {
  Writer w;
  w.U8(kReply);
  w.U32(callId);
  w.U32(static_cast<std::uint32_t>(hr));
  if (FAILED(hr)) out.clear();
  EncodeArgs(w, out);
  const std::string& frame = w.Done();
  if (frame.size() - 4 > kMaxFrameBytes) {
    Args none;
    Reply(callId, E_OUTOFMEMORY, none);
    return;
  }
  if (!Send(frame)) Close("write failed");
}

// Runs fn on the apartment home (a fresh thread for home 0); false when it cannot be handed on.
bool RunOn(DWORD home, std::function<void()> fn) {
  if (home == 0) {
    std::thread(std::move(fn)).detach();
    return true;
  }
  return PostToApartment(home, std::move(fn));
}

bool Connection::HandleRequest(Reader& r) {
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
      Reply(callId, E_NOTIMPL, none);
      return true;
    }
    DWORD home;
    {
      std::lock_guard<std::mutex> hold(root->lock);
      const bool wrongKind = (method == kRootCreateInstance) != (root->kind == Root::Kind::Factory);
      if (root->revoked || wrongKind || (root->singleUse && root->used)) {
        // A class withdrawn while it was reached: the creator asks anew (another server).
        const HRESULT refused = method == kRootGetActive ? MK_E_UNAVAILABLE
                                : root->revoked && !wrongKind ? RPC_E_DISCONNECTED
                                                              : CO_E_SERVER_EXEC_FAILURE;
        Reply(callId, refused, none);
        return true;
      }
      if (root->singleUse) root->used = true;
      home = root->home;
    }
    if (!RunOn(home, [self, root, callId, method, iid] {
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
          self->Reply(callId, hr, out);
        })) {
      Reply(callId, CO_E_SERVER_EXEC_FAILURE, none);
    }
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
    Reply(callId, RPC_E_INVALID_OBJECT, none);
    return true;
  }
  if (method == kMethodQueryInterface) {
    if (!RunOn(home, [self, object, callId, iid] {
          void* p = nullptr;
          HRESULT hr = object->QueryInterface(iid, &p);
          if (SUCCEEDED(hr) && p) static_cast<IUnknown*>(p)->Release();
          Args out;
          self->Reply(callId, hr, out);
        })) {
      Reply(callId, RPC_E_DISCONNECTED, none);
    }
    return true;
  }
  const InterfaceDesc* desc = FindInterface(iid);
  const MethodDesc* m = desc ? desc->Find(method) : nullptr;
  if (m == nullptr) {
    ObjLinkLog(8, "unknown method %u of %s from process %d", method, desc ? desc->name : GuidToString(iid).c_str(),
               peerPid_);
    Reply(callId, desc ? E_NOTIMPL : E_NOINTERFACE, none);
    return true;
  }
  if (!CheckArgs(*m, *in)) {
    ObjLinkLog(8, "bad arguments for %s::%s from process %d", desc->name, m->name, peerPid_);
    Reply(callId, DISP_E_TYPEMISMATCH, none);
    return true;
  }
  if (screen != nullptr && screen->DoesNothing(iid, method, *in)) {
    Reply(callId, S_OK, none);
    return true;
  }
  if (!RunOn(home, [self, object, callId, desc, m, in, home] {
        // Objects that arrived for another apartment of this process are reached through it.
        WrapObjects(*in, home);
        Args out;
        HRESULT hr = CallStub(object.get(), *desc, *m, *in, out);
        in->clear();
        self->Reply(callId, hr, out);
      })) {
    Reply(callId, RPC_E_DISCONNECTED, none);
  }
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

// ---------------------------------------------------------------------------------------------
// Sockets and processes
// ---------------------------------------------------------------------------------------------
// The address of a socket file. A path too long for sun_path is reached through a descriptor of
// its folder (/proc/self/fd/<fd>/<name>), so that a socket fits in any folder a user can have.
class SocketAddress {
 public:
  explicit SocketAddress(const std::string& path) {
    std::memset(&addr_, 0, sizeof addr_);
    addr_.sun_family = AF_UNIX;
    std::string name = path;
    if (name.size() >= sizeof addr_.sun_path) {
      const std::size_t slash = path.find_last_of('/');
      if (slash == std::string::npos) return;
      folder_ = ::open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (folder_ < 0) return;
      name = "/proc/self/fd/" + std::to_string(folder_) + path.substr(slash);
      if (name.size() >= sizeof addr_.sun_path) return;
    }
    std::memcpy(addr_.sun_path, name.c_str(), name.size() + 1);
    ok_ = true;
  }
  ~SocketAddress() {
    if (folder_ >= 0) ::close(folder_);
  }
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;
  bool ok() const { return ok_; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return sizeof addr_; }

 private:
  sockaddr_un addr_;
  int folder_ = -1;
  bool ok_ = false;
};

// A connected, checked socket, or -1 (errno set).
int ConnectTo(const std::string& path) {
  SocketAddress addr(path);
  if (!addr.ok()) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, addr.get(), addr.size()) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  if (!PeerIsSameUser(fd, nullptr)) {
    ObjLinkLog(8, "server of %s runs as another user: refused", path.c_str());
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

std::shared_ptr<Connection> Adopt(int fd, std::shared_ptr<Root> root) {
  int pid = 0;
  PeerIsSameUser(fd, &pid);
  auto conn = std::make_shared<Connection>(fd, pid, std::move(root));
  conn->Start();
  return conn;
}

// Asks the root of a new connection for its object.
HRESULT RootCall(const std::shared_ptr<Connection>& conn, std::uint32_t method, REFIID iid, void** out) {
  Args in, res;
  HRESULT hr = conn->Call(0, iid, method, in, res);
  if (FAILED(hr)) {
    conn->Close(nullptr);
    return hr;
  }
  if (res.size() != 1 || !res[0].punkVal) {
    conn->Close(nullptr);
    return E_NOINTERFACE;
  }
  return res[0].punkVal->QueryInterface(iid, out);
}

// A listening socket with its accept thread.
class Listener {
 public:
  Listener(int fd, std::string path, std::shared_ptr<Root> root)
      : fd_(fd), path_(std::move(path)), root_(std::move(root)) {
    ::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Listener() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    char c = 0;
    (void)!::write(stop_[1], &c, 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
    ::unlink(path_.c_str());
    ::close(fd_);
  }
  const std::shared_ptr<Root>& root() const { return root_; }

 private:
  void Loop() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int pid = 0;
      if (!PeerIsSameUser(c, &pid)) {
        ObjLinkLog(8, "connection from process %d of another user refused", pid);
        ::close(c);
        continue;
      }
      Adopt(c, root_);
    }
  }
  int fd_;
  std::string path_;
  std::shared_ptr<Root> root_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// Binds path, removing a stale socket; -1 when a live server already answers there.
int ListenAt(const std::string& path) {
  int probe = ConnectTo(path);
  if (probe >= 0) {
    ::close(probe);
    return -1;
  }
  // The socket listens under a private name first and is then renamed into place: a client that
  // connected between bind and listen would see a refused entry and remove it as stale.
  const std::string temporary = path + ".t" + std::to_string(::getpid());
  SocketAddress tempAddr(temporary);
  if (!tempAddr.ok()) {
    ObjLinkLog(8, "cannot make a socket address for %s", temporary.c_str());
    return -1;
  }
  ::unlink(temporary.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, tempAddr.get(), tempAddr.size()) != 0 ||
      ::chmod(temporary.c_str(), 0600) != 0 || ::listen(fd, 64) != 0 ||
      ::rename(temporary.c_str(), path.c_str()) != 0) {
    ObjLinkLog(8, "cannot listen at %s: %s", path.c_str(), std::strerror(errno));
    ::unlink(temporary.c_str());
    ::close(fd);
    return -1;
  }
  return fd;
}

pid_t Spawn(const std::string& exe, int channelFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "OBJLINK_CHANNEL_FD=", 19) != 0) env.emplace_back(*e);
  }
  constexpr int kChildFd = 3;
  if (channelFd >= 0) {
    if (channelFd == kChildFd) {
      posix_spawn_file_actions_adddup2(&actions, channelFd, 100);
      posix_spawn_file_actions_adddup2(&actions, 100, kChildFd);
      posix_spawn_file_actions_addclose(&actions, 100);
    } else {
      posix_spawn_file_actions_adddup2(&actions, channelFd, kChildFd);
    }
    env.emplace_back("OBJLINK_CHANNEL_FD=3");
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = exe, arg1 = "/Embedding";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ObjLinkLog(8, "cannot start %s: %s", exe.c_str(), std::strerror(rc));
    return -1;
  }
  // Reaped when it ends, so that no zombie stays.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return pid;
}

bool ProcessAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

std::string ClassSocket(REFCLSID clsid) { return RuntimeFolder() + "/cls-" + GuidToString(clsid); }
std::string ActiveSocket(REFCLSID clsid) { return RuntimeFolder() + "/rot-" + GuidToString(clsid); }

// ---------------------------------------------------------------------------------------------
// Registrations
// ---------------------------------------------------------------------------------------------
struct State::Registration {
  CLSID clsid{};
  bool classObject = false;  // else an active object
  std::shared_ptr<Root> root;
  std::unique_ptr<Listener> listener;
};

DWORD AddRegistration(std::shared_ptr<State::Registration> reg) {
  std::lock_guard<std::mutex> hold(S().regLock);
  DWORD cookie = S().nextCookie++;
  S().registrations[cookie] = std::move(reg);
  return cookie;
}

std::shared_ptr<State::Registration> LocalClass(REFCLSID clsid) {
  std::lock_guard<std::mutex> hold(S().regLock);
  for (auto& [cookie, reg] : S().registrations) {
    if (reg->classObject && reg->clsid == clsid) return reg;
  }
  return nullptr;
}

HRESULT RevokeRegistration(DWORD cookie, bool classObject) {
  std::shared_ptr<State::Registration> reg;
  {
    std::lock_guard<std::mutex> hold(S().regLock);
    auto it = S().registrations.find(cookie);
    if (it == S().registrations.end() || it->second->classObject != classObject) return E_INVALIDARG;
    reg = it->second;
    S().registrations.erase(it);
  }
  if (reg->listener) reg->listener->Stop();
  ComPtr<IUnknown> gone;
  {
    std::lock_guard<std::mutex> hold(reg->root->lock);
    reg->root->revoked = true;
    reg->root->weak = nullptr;
    gone = std::move(reg->root->strong);
  }
  return S_OK;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Runtime folder and class table
// ---------------------------------------------------------------------------------------------
namespace {
std::string RuntimeFolderPath() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return std::string(x) + "/copier";
  return "/tmp/copier-" + std::to_string(::geteuid());
}

// Makes the folder when it is missing; "" when it serves, else what is wrong with it.
std::string RuntimeFolderProblem(const std::string& base) {
  if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
    return "cannot make the runtime folder " + base + ": " + std::strerror(errno);
  struct stat st{};
  if (::lstat(base.c_str(), &st) != 0) return "cannot use the runtime folder " + base + ": " + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "the runtime folder " + base + " is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "the runtime folder " + base + " is not a folder";
  if (st.st_uid != ::geteuid())
    return "the runtime folder " + base + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & 0077) != 0) ::chmod(base.c_str(), 0700);
  return {};
}
}  // namespace

std::string RuntimeFolder() {
  const std::string base = RuntimeFolderPath();
  if (const std::string problem = RuntimeFolderProblem(base); !problem.empty()) {
    ObjLinkLog(8, "%s: refused", problem.c_str());
    return "/nonexistent-objlink-folder";
  }
  return base;
}

bool RuntimeFolderUsable(std::string* problem) {
  std::string why = RuntimeFolderProblem(RuntimeFolderPath());
  if (problem) *problem = why;
  return why.empty();
}

namespace {
std::string ClassTablePath() {
  if (const char* p = std::getenv("OBJLINK_CLASS_TABLE"); p && *p) return p;
  return ModuleDirectory() + "/classes.tab";
}

bool LoadClassTable(std::vector<ClassEntry>* out) {
  const std::string path = ClassTablePath();
  std::string text;
  if (!ReadWholeFile(path, text)) {
    if (errno != ENOENT) ObjLinkLog(8, "class table %s: cannot read: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  std::istringstream in(text);
  const std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string progId, clsid, exe, use;
    if (!(fields >> progId >> clsid >> exe >> use)) continue;
    ClassEntry e;
    if (!GuidFromString(clsid, &e.clsid) || (use != "single" && use != "multiple")) {
      ObjLinkLog(8, "class table %s: bad line \"%s\"", path.c_str(), line.c_str());
      continue;
    }
    e.progId = progId;
    e.executable = exe == "-" ? "" : (exe[0] == '/' ? exe : dir + "/" + exe);
    e.singleUse = use == "single";
    out->push_back(std::move(e));
  }
  return true;
}
}  // namespace

bool FindClassByProgId(const std::string& progId, ClassEntry* out) {
  std::vector<ClassEntry> all;
  LoadClassTable(&all);
  for (auto& e : all) {
    if (e.progId == progId) {
      *out = e;
      return true;
    }
  }
  return false;
}

bool FindClassById(REFCLSID clsid, ClassEntry* out) {
  std::vector<ClassEntry> all;
  LoadClassTable(&all);
  for (auto& e : all) {
    if (e.clsid == clsid) {
      *out = e;
      return true;
    }
  }
  return false;
}

HRESULT CLSIDFromProgID(const char* progId, CLSID* out) {
  if (!progId || !out) return E_POINTER;
  ClassEntry e;
  if (!FindClassByProgId(progId, &e)) return CO_E_CLASSSTRING;
  *out = e.clsid;
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Class objects and activation
// ---------------------------------------------------------------------------------------------
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD context, DWORD flags, DWORD* cookie) {
  if (!factory || !cookie) return E_POINTER;
  *cookie = 0;
  CoInitialize();
  auto reg = std::make_shared<State::Registration>();
  reg->clsid = clsid;
  reg->classObject = true;
  reg->root = std::make_shared<Root>();
  reg->root->kind = Root::Kind::Factory;
  reg->root->strong = ComPtr<IUnknown>(factory);
  reg->root->home = GetCurrentThreadId();
  reg->root->singleUse = flags == REGCLS_SINGLEUSE;
  if (context & CLSCTX_LOCAL_SERVER) {
    const char* channel = std::getenv("OBJLINK_CHANNEL_FD");
    if (reg->root->singleUse && channel != nullptr) {
      // Started for one creation: serve the channel the creator handed over.
      const int fd = std::atoi(channel);
      ::unsetenv("OBJLINK_CHANNEL_FD");
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      reg->root->creationChannel = true;
      Adopt(fd, reg->root);
    } else {
      const std::string path = ClassSocket(clsid);
      const int fd = ListenAt(path);
      if (fd < 0) {
        ObjLinkLog(8, "cannot serve class %s at %s", GuidToString(clsid).c_str(), path.c_str());
        return CO_E_SERVER_EXEC_FAILURE;
      }
      reg->listener = std::make_unique<Listener>(fd, path, reg->root);
    }
  }
  *cookie = AddRegistration(std::move(reg));
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) { return RevokeRegistration(cookie, true); }

namespace {
// Connects to a multiple-use class's server, starting it when none runs.
int ConnectOrStart(const ClassEntry& e) {
  const std::string path = ClassSocket(e.clsid);
  int fd = ConnectTo(path);
  if (fd >= 0) return fd;
  if (e.executable.empty()) return -1;
  const std::string lockPath = path + ".lock";
  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return -1;
  while (::flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
  }
  fd = ConnectTo(path);  // another client may have started it meanwhile
  if (fd < 0) {
    const pid_t pid = Spawn(e.executable, -1);
    const DWORD start = GetTickCount();
    const DWORD limit = ScaledTimeout(kServerStartTimeoutMs);
    while (pid > 0 && fd < 0 && GetTickCount() - start < limit) {
      Sleep(10);
      fd = ConnectTo(path);
      if (fd < 0 && !ProcessAlive(pid)) break;
    }
    if (fd < 0) ObjLinkLog(8, "server %s did not offer its class", e.executable.c_str());
  }
  ::flock(lockFd, LOCK_UN);
  ::close(lockFd);
  return fd;
}
}  // namespace

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  CoInitialize();
  if (auto reg = LocalClass(clsid)) {
    ComPtr<IUnknown> factory;
    DWORD home;
    {
      std::lock_guard<std::mutex> hold(reg->root->lock);
      factory = reg->root->strong;
      home = reg->root->home;
    }
    ComPtr<IClassFactory> cf;
    HRESULT hr = factory.As(IID_IClassFactory, &cf);
    if (FAILED(hr)) return hr;
    ComPtr<IUnknown> object;
    hr = RunInApartment(home, [&] {
      HRESULT h = cf->CreateInstance(nullptr, iid, object.OutVoid());
      if (SUCCEEDED(h)) object = WrapForApartment(object, home);
      return h;
    });
    if (FAILED(hr)) return hr;
    if (ProxyCore* core = AsProxyCore(object.get())) core->MarkKnown(iid);
    return object->QueryInterface(iid, out);
  }
  if (!(context & CLSCTX_LOCAL_SERVER)) return REGDB_E_CLASSNOTREG;
  ClassEntry e;
  if (!FindClassById(clsid, &e)) return REGDB_E_CLASSNOTREG;
  if (e.singleUse) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return E_OUTOFMEMORY;
    const pid_t pid = e.executable.empty() ? -1 : Spawn(e.executable, sv[1]);
    ::close(sv[1]);
    if (pid < 0) {
      ::close(sv[0]);
      return CO_E_SERVER_EXEC_FAILURE;
    }
    return RootCall(Adopt(sv[0], nullptr), kRootCreateInstance, iid, out);
  }
  // A server that was ending when it was reached drops the request unanswered: reach it anew
  // (by then it has withdrawn its class, so another one is started).
  HRESULT hr = RPC_E_DISCONNECTED;
  for (int attempt = 0; attempt < kActivationAttempts && hr == RPC_E_DISCONNECTED; ++attempt) {
    const int fd = ConnectOrStart(e);
    if (fd < 0) return CO_E_SERVER_EXEC_FAILURE;
    hr = RootCall(Adopt(fd, nullptr), kRootCreateInstance, iid, out);
  }
  return hr;
}

// ---------------------------------------------------------------------------------------------
// Running objects
// ---------------------------------------------------------------------------------------------
HRESULT RegisterActiveObject(IUnknown* object, REFCLSID clsid, DWORD flags, DWORD* cookie) {
  if (!object || !cookie) return E_POINTER;
  *cookie = 0;
  CoInitialize();
  const std::string path = ActiveSocket(clsid);
  const int fd = ListenAt(path);
  if (fd < 0) return E_FAIL;
  auto reg = std::make_shared<State::Registration>();
  reg->clsid = clsid;
  reg->root = std::make_shared<Root>();
  reg->root->kind = Root::Kind::Active;
  reg->root->home = GetCurrentThreadId();
  if (flags & ACTIVEOBJECT_WEAK) {
    reg->root->weak = object;
  } else {
    reg->root->strong = ComPtr<IUnknown>(object);
  }
  reg->listener = std::make_unique<Listener>(fd, path, reg->root);
  *cookie = AddRegistration(std::move(reg));
  return S_OK;
}

HRESULT RevokeActiveObject(DWORD cookie, void*) { return RevokeRegistration(cookie, false); }

HRESULT GetActiveObject(REFCLSID clsid, void*, IUnknown** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  CoInitialize();
  const std::string path = ActiveSocket(clsid);
  const int fd = ConnectTo(path);
  if (fd < 0) {
    if (errno == ECONNREFUSED) ::unlink(path.c_str());  // stale entry
    return MK_E_UNAVAILABLE;
  }
  return RootCall(Adopt(fd, nullptr), kRootGetActive, IID_IUnknown, reinterpret_cast<void**>(out));
}

namespace {
// The table's class id, or one made from the ProgID's bytes for a class not in the table.
CLSID KeyOfProgId(const char* progId) {
  CLSID clsid;
  if (SUCCEEDED(CLSIDFromProgID(progId, &clsid))) return clsid;
  std::uint8_t h[16] = {};
  std::uint64_t a = 1469598103934665603ull, b = 1099511628211ull;
  for (const char* p = progId; *p; ++p) {
    a = (a ^ static_cast<std::uint8_t>(*p)) * 1099511628211ull;
    b = (b ^ static_cast<std::uint8_t>(*p)) * 1469598103934665603ull + 7;
  }
  std::memcpy(h, &a, 8);
  std::memcpy(h + 8, &b, 8);
  std::memcpy(&clsid, h, 16);
  return clsid;
}
}  // namespace

HRESULT GetActiveObject(const char* progId, IUnknown** out) {
  if (!progId) return E_POINTER;
  return GetActiveObject(KeyOfProgId(progId), nullptr, out);
}

HRESULT RegisterActiveObject(IUnknown* object, const char* progId, DWORD flags, DWORD* cookie) {
  if (!progId) return E_POINTER;
  return RegisterActiveObject(object, KeyOfProgId(progId), flags, cookie);
}

CallTimeLimit::CallTimeLimit(DWORD ms) : previous_(t_callLimitMs) { t_callLimitMs = ms; }
CallTimeLimit::~CallTimeLimit() { t_callLimitMs = previous_; }
DWORD CallTimeLimit::Current() { return t_callLimitMs; }

}  // namespace win
