#include "service_account.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>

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
}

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

bool ServiceAccount::Allows(std::size_t own) const {
  return WithinShare(own, 0, total_.load(), busy_.load(), kMaxTotalBytesInService);
}

bool ServiceAccount::AllowsOrHolds(std::size_t own, int wake) {
  std::lock_guard<std::mutex> hold(lock_);
  const bool allows = Allows(own);
  if (allows) {
    held_.erase(wake);
  } else {
    held_.insert(wake);
  }
  return allows;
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
}  // namespace win
