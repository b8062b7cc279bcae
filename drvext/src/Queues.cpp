#include "Queues.h"

#include <cstring>
#include <new>

#include "Trace.h"

namespace gavrel {

constexpr DWORD kReplyTypesLockTimeoutMs = 5000;

CEltMessageQueue::CEltMessageQueue() : signal_(win::CreateEvent(false, false)) {}

CEltMessageQueue::~CEltMessageQueue() {
  if (signal_) win::CloseHandle(signal_);
}

int CEltMessageQueue::Send(const std::uint8_t* bytes, DWORD length, DWORD id) {
  Item item;
  try {
    item.bytes.assign(bytes, bytes + length);  // copied outside the lock
  } catch (const std::bad_alloc&) {
    return 0;
  }
  item.id = id;
  lock_.Lock();
  try {
    items_.push_back(std::move(item));
  } catch (const std::bad_alloc&) {
    lock_.Unlock();
    return 0;
  }
  lock_.Unlock();
  win::SetEvent(signal_);
  return 1;
}

int CEltMessageQueue::Receive(std::uint8_t* destination, DWORD size, DWORD* length, DWORD* id) {
  lock_.Lock();
  while (items_.empty()) {
    lock_.Unlock();
    win::WaitForSingleObject(signal_, win::INFINITE);
    lock_.Lock();
  }
  Item& head = items_.front();
  DWORD n = static_cast<DWORD>(head.bytes.size());
  *length = n;
  int result = 0;
  if (size < n) {
    // a size probe: the item stays
  } else if (size == 0) {
    *id = head.id;
    items_.pop_front();  // the end marker is consumed by the probe
  } else {
    if (n) std::memcpy(destination, head.bytes.data(), n);
    *id = head.id;
    items_.pop_front();
    result = 1;
  }
  bool more = !items_.empty();
  lock_.Unlock();
  if (more) win::SetEvent(signal_);
  return result;
}

void CEltMessageQueue::Flush() {
  lock_.Lock();
  int count = 0;
  for (const Item& item : items_) {
    Trace("Gavrel.dll:  Flushing %d byte messages from queue\n", static_cast<int>(item.bytes.size()));
    ++count;
  }
  items_.clear();
  Trace("Gavrel.dll:  Flushed %d messages from queue\n", count);
  lock_.Unlock();
}

Identities::Identities() : mutex_(win::CreateMutex(nullptr, false, nullptr)) {
  if (!mutex_)
    Trace("Gavrel.dll::Identities:Error: CreateMutex failed, error code: %d\n", static_cast<int>(win::GetLastError()));
}

Identities::~Identities() {
  if (mutex_ && !win::CloseHandle(mutex_))
    Trace("Gavrel.dll::~Identities:Error: CloseHandle failed, error code: %d\n", static_cast<int>(win::GetLastError()));
}

bool Identities::Lock() {
  DWORD r = win::WaitForSingleObject(mutex_, kReplyTypesLockTimeoutMs);
  if (r == win::WAIT_OBJECT_0) return true;
  if (r == win::WAIT_ABANDONED_0) {
    Trace("Gavrel.dll::Lock:Error: got ownership of abandoned mutex object\n");
    return true;
  }
  if (r == win::WAIT_TIMEOUT)
    Trace("Gavrel.dll::Lock:Error: timed out trying to get mutex ownership\n");
  else
    Trace("Gavrel.dll::Lock:Error: failed, error code: %d\n", static_cast<int>(win::GetLastError()));
  return false;
}

void Identities::Unlock() {
  if (!win::ReleaseMutex(mutex_))
    Trace("Gavrel.dll::Unlock:Error: ReleaseMutex failed, error code: %d\n", static_cast<int>(win::GetLastError()));
}

void Identities::AddReplyType(std::uint16_t port, std::uint32_t kind) {
  if (!Lock()) return;  // unprotected: the entry is not recorded
  try {
    entries_.push_back({port, kind});
  } catch (const std::bad_alloc&) {
  }
  Unlock();
}

std::uint32_t Identities::TakeReplyType(std::uint16_t port) {
  if (!Lock()) return 0;
  std::uint32_t kind = 0;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->port == port) {
      kind = it->kind;
      entries_.erase(it);
      break;
    }
  }
  Unlock();
  return kind;
}

}  // namespace gavrel
