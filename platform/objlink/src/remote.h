// Shared by the parts of the cross-process link: frames, process-wide state, connections and
// remote proxies.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "internal.h"
#include "platform/call_screen.h"
#include "service_account.h"

namespace win {
namespace remote {

// ---------------------------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------------------------
enum FrameKind : std::uint8_t { kRequest = 1, kReply = 2, kRelease = 3 };
// Methods of object 0, the root of a connection.
constexpr std::uint32_t kRootCreateInstance = 1;
constexpr std::uint32_t kRootGetActive = 2;
// Method 0 of any object: QueryInterface for the frame's interface id.
constexpr std::uint32_t kMethodQueryInterface = 0;
// How many of its time limits a call waits in all for a peer that is slow, not hung
// (CallTimeLimit).
constexpr int kSlowPeerLimits = 4;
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

extern thread_local DWORD t_callLimitMs;

// The peer of a connected socket must be this user. Its pid goes to *pid.
bool PeerIsSameUser(int fd, int* pid);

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

  std::mutex servedLock;  // connections of other programs served (not kin): all, and by process
  std::size_t served = 0;
  std::map<int, std::size_t> servedBy;

  std::mutex regLock;  // registrations
  DWORD nextCookie = 1;
  struct Registration;
  std::map<DWORD, std::shared_ptr<Registration>> registrations;
};
State& S();

void ReleaseOnHome(ComPtr<IUnknown> object, DWORD home);

// Drops n references held through a connection; the object goes when none is left.
void DropExportRefs(std::uint32_t id, std::uint32_t n);

// ---------------------------------------------------------------------------------------------
// Connections and remote proxies
// ---------------------------------------------------------------------------------------------
class RemoteProxy;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // served: one of the connections of other programs counted against kMaxServedConnections.
  Connection(int fd, int peerPid, std::shared_ptr<Root> root, bool served = false);
  ~Connection();

  void Start();

  HRESULT Call(std::uint32_t objectId, REFIID iid, std::uint32_t method, Args& in, Args& out);
  // Bounded as a call is (CallTimeLimit): a peer that takes no release in time is cut off.
  void SendRelease(std::uint32_t id, std::uint32_t n);
  // Counts one call of `bytes` among the peer's calls not yet answered until the hold goes.
  ServiceHold HoldInService(std::size_t bytes);
  bool closed() const { return closed_.load(); }
  int peerPid() const { return peerPid_; }
  std::mutex& lock() { return lock_; }
  std::map<std::uint32_t, RemoteProxy*>& imports() { return imports_; }
  // Under lock(): opened by this process, and no proxy, reference held by the peer or call left.
  bool UnusedLocked() const { return !root_ && imports_.empty() && held_.empty() && pending_.empty(); }
  void Close(const char* why);

 private:
  // A frame waiting to be written.
  struct OutFrame {
    std::string bytes;
    bool answer = false;
    std::size_t counted = 0;  // an answer: the bytes its call counts against the bounds
  };
  void ReadLoop();
  // Handles the frame already read, then reads what has arrived of the next one (its head, or,
  // once it is counted, the rest of it) and handles it; false when the connection is to be closed:
  // why, unless it is closed already. Under readLock_.
  bool ReadOne(std::string* why);
  // Handles the frame the buffer holds once it is whole; false when the connection was closed.
  bool HandleBuffered();
  // What becomes of the frame beginning the buffer, judged by its head before more of it is read.
  enum class Verdict {
    kMore,     // its head is not all here
    kCounted,  // counted against the bounds: it is read whole
    kWait,     // the bounds have no room for it: nothing counted, the reader held
    kRefused,  // no frame this connection takes: closed, with a record
  };
  Verdict JudgeFront();
  // Counts the frame whose head begins the buffer (of `len` bytes; `call`: a call, one among the
  // peer's calls not yet answered) against the bounds, before its bytes are all read, when they
  // allow (false: they do not, nothing counted). Under readLock_.
  bool CountFrameBegun(std::uint32_t len, bool call);
  bool HandleFrame(const char* p, std::size_t n);
  bool HandleRequest(Reader& r, std::size_t bytes);
  bool HandleReply(Reader& r);
  bool HandleRelease(Reader& r);
  // Answers a call whose frame counted `counted` bytes; never waits for the peer.
  void Reply(std::uint32_t callId, HRESULT hr, Args& out, std::size_t counted);
  class Answer;

  // Frames go out through one queue, in order; whoever holds the writing writes it. A call's or
  // release's frame is written by its sender, who waits for room at most limitMs; an answer is
  // written at once as far as the socket takes it, the rest by the reader thread.
  bool Send(std::string frame, DWORD limitMs = INFINITE);
  void QueueAnswer(std::string frame, std::size_t counted);
  // Under writeLock_: queues a frame; the count of bytes ever queued once it is written.
  std::uint64_t EnqueueLocked(OutFrame frame);
  // With the writing held: writes queued frames until `until` bytes were ever written or none is
  // left, waiting for room at most waitMs (0: not at all). False only on a failed write.
  bool WriteQueued(std::uint64_t until, DWORD waitMs);
  // Lets go of the writing; frames left are the reader thread's to write (woken unless it is the
  // one letting go).
  void ReleaseWriting(bool wakeReader);
  // Unless another thread holds the writing: writes what the socket takes now. False on a failed
  // write.
  bool WriteWhatFits(bool wakeReader);
  // Under writeLock_: whether the peer's calls not yet answered allow reading more of them.
  bool ReadingAllowedLocked() const {
    return callsInService_ < kMaxCallsInService && bytesInService_ < kMaxBytesInService &&
           ServiceAccount::Process().Allows(bytesInService_, waitingBytes_, served_);
  }
  // Under writeLock_: whether the process's account allows reading the next frame; when it does
  // not, the reader waits in the account's line.
  bool AccountAllowsLocked() {
    const bool allows = ServiceAccount::Process().AllowsOrHolds(bytesInService_, waitingBytes_, served_, wake_);
    inLine_ = inLine_ || !allows;
    return allows;
  }
  // Under writeLock_: the peer's calls not yet answered grow or shrink by `bytes`, in the process's
  // account too.
  void InServiceLocked(std::size_t bytes, bool more);
  // ... or the frame being read was counted as it began: it is read whole whatever the bounds.
  bool ReadingAllowed() {
    std::lock_guard<std::mutex> hold(writeLock_);
    return frontCounted_ || ReadingAllowedLocked();
  }
  // Whether a thread of the peer process runs or waits for a CPU (a slow peer, not a hung one).
  bool PeerRunnable() const;
  void Wake();
  // A frame of `bytes` counted in service is done with (`call`: a call, answered).
  void EndService(std::size_t bytes, bool call = true);
  void EncodeArgs(Writer& w, Args& args);
  bool DecodeArgs(Reader& r, Args* args);
  void EncodeValue(Writer& w, VARIANT& v);
  bool DecodeValue(Reader& r, VARIANT* v);
  std::uint32_t ExportObject(IUnknown* p);

  const int fd_;
  const int peerPid_;
  const bool served_;
  std::shared_ptr<Root> root_;
  HANDLE readable_;
  const int wake_;  // eventfd: wakes the reader thread
  std::mutex readLock_;
  std::string inbuf_;  // received bytes of frames not yet handled; under readLock_
  // The frame beginning inbuf_ is counted in service; set under readLock_ and writeLock_.
  std::atomic<bool> frontCounted_{false};
  std::atomic<bool> closed_{false};
  std::mutex writeLock_;  // everything down to lock_
  std::condition_variable writeFree_;
  bool writing_ = false;  // a thread holds the writing
  std::deque<OutFrame> out_;  // only the writer takes frames out: the front stays put meanwhile
  std::size_t frontWritten_ = 0;
  std::uint64_t queuedBytes_ = 0, writtenBytes_ = 0;  // ever
  std::uint32_t answersWaiting_ = 0;
  DWORD answersSince_ = 0;  // the last byte written, or the first answer queued after none waited
  std::uint32_t callsInService_ = 0;  // the peer's calls read and not yet answered
  std::size_t bytesInService_ = 0;
  bool readerHeld_ = false;  // the reader thread waits for calls to be answered
  bool inLine_ = false;      // in the process account's line of readers (woken or not)
  std::uint32_t waitingBytes_ = 0;  // the frame whose head waits for room: its size
  bool heldNoted_ = false;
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

// A connection over a connected socket (fd), served by root when not null; started.
// A connection over fd; peerPid names the peer where the socket cannot (one end of a socket pair
// handed to a child reports its creator, this process).
std::shared_ptr<Connection> Adopt(int fd, std::shared_ptr<Root> root, int peerPid = 0, bool served = false);

// Connections of other programs that a process serves at once (accepted on the sockets of its
// classes and running objects): past it a connection is closed as it comes, with a record. The
// program that started the process and the programs it started are neither counted nor refused.
constexpr std::size_t kMaxServedConnections = 1024;
// What one process of another program may hold of them: past it, that process's next connection
// is closed as it comes, with a record, and the rest stays for the others.
constexpr std::size_t kMaxServedPerProcess = kMaxServedConnections / 4;
// Room for one more served connection of process `pid`; a served connection gives its room back
// as it ends.
enum class ServedRoom { kTaken, kProcessAtShare, kAllTaken };
ServedRoom TakeServedRoom(int pid);
void GiveServedRoom(int pid);
// The program that started this process, or one that this process started.
bool IsKin(int pid);

}  // namespace remote
}  // namespace win
