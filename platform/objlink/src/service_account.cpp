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

ServiceAccount::ServiceAccount() {
  // The C library raises its threshold for mapping a block of its own each time such a block is
  // freed; above it, large blocks come from the heaps of the threads that took them, where they
  // stay resident once freed. Kept at its first value, a frame or text of a flood is mapped and
  // given back when it is freed.
  mallopt(M_MMAP_THRESHOLD, kMapThresholdBytes);
  // Every thread that allocates under contention gets a heap of its own, up to eight per CPU:
  // with a thread for each connection, a few hundred clients' small texts spread over a hundred
  // heaps, each keeping its free room. A few heaps serve a process of this link's kind.
  mallopt(M_ARENA_MAX, kMaxArenas);
}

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
  static ServiceAccount* account = new ServiceAccount;  // outlives every connection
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
  std::lock_guard<std::mutex> hold(lock_);
  const std::uint64_t one = 1;
  for (int fd : held_) (void)!::write(fd, &one, sizeof one);
}

bool ServiceAccount::Allows(std::size_t own, bool stranger) const {
  // Whatever their number, other programs' first calls together stay within the bound: each is
  // counted from its frame's first bytes, so the next one sees it.
  const std::size_t total = total_.load();
  if (own == 0 && stranger) return total < kMaxTotalBytesInService;
  return WithinShare(own, 0, total, busy_.load(), kMaxTotalBytesInService);
}

bool ServiceAccount::AllowsOrHolds(std::size_t own, bool stranger, int wake) {
  std::lock_guard<std::mutex> hold(lock_);
  const bool allows = Allows(own, stranger);
  if (allows) {
    held_.erase(wake);
  } else {
    held_.insert(wake);
  }
  return allows;
}

bool ServiceAccount::TryAdd(std::size_t own, std::size_t bytes, bool stranger, int wake) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!Allows(own, stranger)) {
    held_.insert(wake);
    return false;
  }
  held_.erase(wake);
  total_ += bytes;
  if (own == 0 && bytes > 0) ++busy_;
  return true;
}

void ServiceAccount::Forget(int wake) {
  std::lock_guard<std::mutex> hold(lock_);
  held_.erase(wake);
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

void Connection::EndService(std::size_t bytes) {
  std::lock_guard<std::mutex> hold(writeLock_);
  --callsInService_;
  InServiceLocked(bytes, false);
  if (readerHeld_ && ReadingAllowedLocked()) {
    readerHeld_ = false;
    Wake();
  }
}

}  // namespace remote

void GiveBackFreedMemorySoon() { remote::Trimmer::Process().Soon(); }

}  // namespace win
