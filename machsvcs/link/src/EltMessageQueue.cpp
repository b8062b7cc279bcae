/*
 * A first-in, first-out queue that hands packets between threads, each with a message id. Both
 * Send forms copy the bytes into a block that starts with a 16-bit length, and Append links it in
 * and sets the event. Receive waits on that event and gives the block to its caller, who must free
 * it with delete[]. The rule kept under lock_ is that the event is set while items are queued and
 * reset once the list is empty.
 */
#include "link/EltMessageQueue.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "link/CriticalSectionObj.h"

namespace devlink {

CEltMessageQueue::CEltMessageQueue() { itemReady_ = win::CreateEvent(true, false); }

CEltMessageQueue::~CEltMessageQueue() {
  Clear();
  win::CloseHandle(itemReady_);
}

void CEltMessageQueue::Append(Item* item) {
  CCriticalSectionObj lock(&lock_, "CEltMessageQueue", true);
  if (tail_ != nullptr) tail_->next = item; else head_ = item;
  tail_ = item;
  win::SetEvent(itemReady_);
}

bool CEltMessageQueue::Send(const uint8_t* packet, int32_t messageId) {
  auto* item = new (std::nothrow) Item{nullptr, 0, messageId, nullptr};
  if (item == nullptr) return false;
  // The block already begins with its length, which memcpy reads without needing alignment. A null
  // packet queues an item that carries the message id alone.
  if (packet != nullptr) {
    uint16_t length;
    std::memcpy(&length, packet, sizeof length);
    item->packet = new (std::nothrow) uint8_t[sizeof length + length];
    if (item->packet == nullptr) {
      delete item;
      return false;
    }
    std::memcpy(item->packet, packet, sizeof length + length);
    item->length = length;
  }
  Append(item);
  return true;
}

bool CEltMessageQueue::Send(const uint8_t* bytes, uint16_t length, int32_t messageId) {
  char text[64];
  std::snprintf(text, sizeof text, "CEltMessageQueue : Send length = %d\n", length);
  win::OutputDebugString(text);
  auto* item = new (std::nothrow) Item{nullptr, 0, messageId, nullptr};
  if (item == nullptr) return false;
  if (bytes != nullptr && length != 0) {
    // Three bytes give a five-byte block: the length 3 in two bytes, then the data.
    item->packet = new (std::nothrow) uint8_t[sizeof length + length];
    if (item->packet == nullptr) {
      delete item;
      return false;
    }
    std::memcpy(item->packet, &length, sizeof length);
    std::memcpy(item->packet + sizeof length, bytes, length);
    item->length = length;
  }
  Append(item);
  return true;
}

win::DWORD CEltMessageQueue::Receive(uint8_t** packet, int32_t* messageId, win::DWORD timeoutMs) {
  *packet = nullptr;
  *messageId = 0;
  CCriticalSectionObj lock(&lock_, "CEltMessageQueue", true);
  win::DWORD result = 0;
  if (head_ == nullptr) {
    // Append needs this lock, so waiting with it held would keep out the very item awaited.
    lock.Unlock();
    win::DWORD r = win::MsgWaitForMultipleObjects(1, &itemReady_, false, timeoutMs, win::QS_ALLINPUT);
    lock.Lock();
    if (r == win::WAIT_OBJECT_0) {
      // Another receiver may have emptied the list between the wake-up and the relock; that is
      // reported as a timeout.
      result = head_ != nullptr ? 0 : kTimeout;
    } else if (r == win::WAIT_OBJECT_0 + 1) {
      result = kQuitMessage;
      win::OutputDebugString("CEltMessageQueue : Receive : rec quit msg\n");
    } else if (r == win::WAIT_ABANDONED_0) {
      result = kAbandoned;
      win::OutputDebugString("CEltMessageQueue::Receive - wait abandoned abnormally\n");
    } else if (r == win::WAIT_TIMEOUT) {
      result = kTimeout;
      win::OutputDebugString("CEltMessageQueue::Receive - timeout\n");
    } else {
      result = r;
      win::OutputDebugString("CEltMessageQueue::Receive - wait ended abnormally\n");
    }
  }
  if (result == 0) {
    Item* item = head_;
    head_ = item->next;
    // A stale tail_ would make the next Append write into the deleted item.
    if (head_ == nullptr) tail_ = nullptr;
    *packet = item->packet;
    *messageId = item->messageId;
    delete item;
    win::OutputDebugString("CEltMessageQueue : Receive : OK\n");
  }
  if (head_ == nullptr) win::ResetEvent(itemReady_);
  return result;
}

void CEltMessageQueue::Clear() {
  CCriticalSectionObj lock(&lock_, "CEltMessageQueue", true);
  while (head_ != nullptr) {
    Item* item = head_;
    head_ = item->next;
    delete[] item->packet;
    delete item;
  }
  tail_ = nullptr;
  win::ResetEvent(itemReady_);
}

}  // namespace devlink
