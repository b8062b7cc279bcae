#include "service_account.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/give_back.h"
#include "platform/objlink.h"
#include "platform/share_bound.h"
#include "remote.h"

namespace win {
namespace remote {

namespace {
// Gives freed memory back a second after it is asked to, at most once a second: the heaps keep
// the free room of what clients held (in the middle of a heap, where the heap cannot shrink)
// until it is handed back.
class Trimmer {
 public:
  static Trimmer& Process() {
    static Trimmer* trimmer = new Trimmer;  // its thread runs for the life of the process
    return *trimmer;
  }
  void Soon() {
    std::lock_guard<std::mutex> hold(lock_);
    wanted_ = true;
    if (!started_) {
      try {
        std::thread([this] { Run(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {
        ObjLinkLog(8, "no thread to give freed memory back: given back now");
        malloc_trim(0);
        wanted_ = false;
        return;
      }
    }
    wake_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wake_.wait(hold, [this] { return wanted_; });
      hold.unlock();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      hold.lock();
      wanted_ = false;
      hold.unlock();
      malloc_trim(0);
      hold.lock();
    }
  }
  std::mutex lock_;
  std::condition_variable wake_;
  bool wanted_ = false, started_ = false;
};
}  // namespace

ServiceAccount& ServiceAccount::Process() {
  static ServiceAccount* account = [] {
    // The C library raises its threshold for mapping a block of its own each time such a block
    // is freed; above it, large blocks come from the heaps of the threads that took them, where
    // they stay resident once freed. Kept at its first value, a frame or text of a flood is
    // mapped and given back when it is freed.
    mallopt(M_MMAP_THRESHOLD, kMapThresholdBytes);
    // Every thread that allocates under contention gets a heap of its own, up to eight per CPU:
    // with a thread for each connection, a few hundred clients' small texts spread over a hundred
    // heaps, each keeping its free room. A few heaps serve a process of this link's kind.
    mallopt(M_ARENA_MAX, kMaxArenas);
    return new ServiceAccount;  // outlives every connection
  }();
  return *account;
}

void ServiceAccount::Change(std::size_t before, std::size_t after) {
  if (after == before) return;
  if (after > before) {
    total_ += after - before;
  } else {
    total_ -= before - after;
  }
  if (before == 0) ++busy_;
  if (after == 0) --busy_;
  if (after > before) return;
  // A reader checks the room only after it counts itself among those checking, and leaves that
  // count once it is in line: a fall that sees neither finds no reader to wake.
  if (checking_.load() == 0 && lined_.load() == 0) return;
  std::lock_guard<std::mutex> hold(lock_);
  WakeWhatFitsLocked();
}

bool ServiceAccount::AllowsAt(std::size_t total, std::size_t own, std::size_t adding, bool stranger) const {
  // Whatever their number, other programs' first frames together stay within the bound: each is
  // counted from its first bytes, so the next one sees it.
  if (own == 0 && stranger) return total < bound_;
  return WithinShare(own, adding, total, busy_.load(), bound_);
}

bool ServiceAccount::Allows(std::size_t own, std::size_t adding, bool stranger) const {
  return AllowsAt(total_.load(), own, adding, stranger);
}

bool ServiceAccount::AllowsOrHolds(std::size_t own, std::size_t adding, bool stranger, int wake) {
  std::lock_guard<std::mutex> hold(lock_);
  ++checking_;
  const bool allows = Allows(own, adding, stranger);
  // One allowed stays in line, told of its room, until it takes it (TryAdd) or leaves.
  if (!allows) HoldLocked(wake, own, adding, stranger);
  --checking_;
  return allows;
}

bool ServiceAccount::TryAdd(std::size_t own, std::size_t bytes, bool stranger, int wake) {
  std::lock_guard<std::mutex> hold(lock_);
  ++checking_;
  const bool allows = Allows(own, bytes, stranger);
  if (allows) {
    total_ += bytes;
    if (own == 0 && bytes > 0) ++busy_;
    LeaveLocked(wake);
  } else {
    HoldLocked(wake, own, bytes, stranger);
  }
  --checking_;
  return allows;
}

void ServiceAccount::Forget(int wake) {
  std::lock_guard<std::mutex> hold(lock_);
  LeaveLocked(wake);
}

std::size_t ServiceAccount::Held() const {
  std::lock_guard<std::mutex> hold(lock_);
  return line_.size();
}

void ServiceAccount::HoldLocked(int wake, std::size_t own, std::size_t adding, bool stranger) {
  const auto at = inLine_.find(wake);
  if (at == inLine_.end()) {
    line_.push_back(Reader{wake, own, adding, stranger});
    inLine_.emplace(wake, std::prev(line_.end()));
    ++lined_;
    return;
  }
  Reader& r = *at->second;
  const bool wasWoken = r.woken;
  if (wasWoken) promised_ -= r.adding;
  r.own = own;
  r.adding = adding;
  r.stranger = stranger;
  r.woken = false;
  // Told of room another took: it keeps its place, and what is left may be another's.
  if (wasWoken) WakeWhatFitsLocked();
}

void ServiceAccount::LeaveLocked(int wake) {
  const auto at = inLine_.find(wake);
  if (at == inLine_.end()) return;
  const bool wasWoken = at->second->woken;
  if (wasWoken) promised_ -= at->second->adding;
  line_.erase(at->second);
  inLine_.erase(at);
  --lined_;
  // Room it was told of and did not take (or took less of) goes to the next.
  if (wasWoken) WakeWhatFitsLocked();
}

void ServiceAccount::WakeWhatFitsLocked() {
  std::size_t projected = total_.load() + promised_;
  const std::uint64_t one = 1;
  for (Reader& r : line_) {
    if (r.woken || !AllowsAt(projected, r.own, r.adding, r.stranger)) continue;
    r.woken = true;
    promised_ += r.adding;
    projected += r.adding;
    (void)!::write(r.wake, &one, sizeof one);
  }
}

// A connection's side of the account.

ServiceHold Connection::HoldInService(std::size_t bytes) {
  {
    std::lock_guard<std::mutex> hold(writeLock_);
    ++callsInService_;
    InServiceLocked(bytes, true);
  }
  class Hold {
   public:
    Hold(std::weak_ptr<Connection> conn, std::size_t bytes)
        : conn_(std::move(conn)), bytes_(bytes) {}
    ~Hold() {
      if (auto c = conn_.lock()) c->EndService(bytes_);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    std::weak_ptr<Connection> conn_;
    std::size_t bytes_;
  };
  return std::make_shared<Hold>(weak_from_this(), bytes);
}

void Connection::InServiceLocked(std::size_t bytes, bool more) {
  const std::size_t before = bytesInService_;
  bytesInService_ = more ? before + bytes : before - std::min(before, bytes);
  ServiceAccount::Process().Change(before, bytesInService_);
}

void Connection::EndService(std::size_t bytes, bool call) {
  std::lock_guard<std::mutex> hold(writeLock_);
  if (call) --callsInService_;
  InServiceLocked(bytes, false);
  if (readerHeld_ && ReadingAllowedLocked()) {
    readerHeld_ = false;
    Wake();
  }
}

}  // namespace remote

void GiveBackFreedMemorySoon() { remote::Trimmer::Process().Soon(); }

}  // namespace win
