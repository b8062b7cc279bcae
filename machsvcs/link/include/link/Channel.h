// Bounded single-threaded message queues of the reactive kernel.
#pragma once

#include <cstdint>
#include <memory>

#include "link/Kernel.h"

namespace devlink {

// Messages chain through their own next pointer, so queueing one needs no separate node, but a
// message can sit in only one such chain at a time.
class Message {
 public:
  virtual void Touch() {}
  // Virtual, so that deleting a derived message through a Message pointer runs the derived
  // destructor too.
  virtual ~Message() = default;
  Message* next = nullptr;
};

class Channel {
 public:
  Channel(const char* name, uint16_t depth);
  virtual ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  void Send(Message* m);
  Message* Receive(bool wait = false);
  Event* MessageAvailable();

  uint16_t Count() const { return count_; }
  uint16_t Depth() const { return depth_; }
  const char* Name() const { return name_; }

 private:
  const char* name_;
  uint16_t depth_;
  bool closed_ = false;
  bool overflowReported_ = false;
  std::unique_ptr<Event> available_;
  uint16_t count_ = 0;
  Message* head_ = nullptr;
  Message* tail_ = nullptr;
};

}  // namespace devlink
