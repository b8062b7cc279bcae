/*
 * Keeps a first-in, first-out linked list that owns its messages: Send takes each one over, queued
 * or deleted, Receive passes the oldest to the caller, and the destructor deletes the rest. No
 * lock is taken here.
 */
#include "link/Channel.h"

#include "link/Diag.h"

namespace devlink {

Channel::Channel(const char* name, uint16_t depth) : name_(name), depth_(depth) {}

Channel::~Channel() {
  closed_ = true;
  while (head_ != nullptr) {
    Message* m = head_;
    head_ = m->next;
    delete m;
  }
  tail_ = nullptr;
  count_ = 0;
}

void Channel::Send(Message* m) {
  if (m == nullptr) return;
  if (closed_) {
    delete m;
    return;
  }
  if (count_ >= 2u * depth_) {
    delete m;
    if (!overflowReported_) {
      Diag("*** Messages being DELETED in Channel ");
      overflowReported_ = true;
    }
    return;
  }
  m->next = nullptr;
  if (tail_ != nullptr) tail_->next = m; else head_ = m;
  tail_ = m;
  ++count_;
  if (available_) available_->Fire();
}

Message* Channel::Receive(bool) {
  if (closed_ || head_ == nullptr) return nullptr;
  // Tested before the count drops: with depth 10 and 20 queued, the first Receive leaves the flag
  // set and the second clears it.
  if (overflowReported_ && count_ < 2u * depth_) overflowReported_ = false;
  --count_;
  Message* m = head_;
  head_ = m->next;
  if (head_ == nullptr) tail_ = nullptr;
  m->next = nullptr;
  return m;
}

Event* Channel::MessageAvailable() {
  if (!available_) available_ = std::make_unique<Event>("message available");
  return available_.get();
}

}  // namespace devlink
