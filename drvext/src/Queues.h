// Gavrel's packet queue and the reply-type table of the RNDIS translation.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "platform/thread.h"

namespace gavrel {

using win::DWORD;

// Blocking first-in-first-out queue of copied byte blocks with a message id; one consumer.
// A zero-length item with id 0 is the end marker.
class CEltMessageQueue {
 public:
  CEltMessageQueue();
  virtual ~CEltMessageQueue();
  CEltMessageQueue(const CEltMessageQueue&) = delete;
  CEltMessageQueue& operator=(const CEltMessageQueue&) = delete;

  // 1 when appended, 0 when memory runs out.
  int Send(const std::uint8_t* bytes, DWORD length, DWORD id);
  // Waits for an item. 1: copied out and removed. 0: size smaller than the head item (its
  // length stored, item kept), or the end marker taken by a size-0 probe.
  int Receive(std::uint8_t* destination, DWORD size, DWORD* length, DWORD* id);
  void Flush();

 private:
  struct Item {
    std::vector<std::uint8_t> bytes;
    DWORD id = 0;
  };
  win::CCriticalSection lock_;
  win::HANDLE signal_;
  std::deque<Item> items_;
};

// Expected reply kind per UDP port, in insertion order.
class Identities {
 public:
  Identities();
  ~Identities();
  Identities(const Identities&) = delete;
  Identities& operator=(const Identities&) = delete;

  void AddReplyType(std::uint16_t port, std::uint32_t kind);
  std::uint32_t TakeReplyType(std::uint16_t port);  // 0 when none
  bool Lock();
  void Unlock();

 private:
  struct ReplyTypeEntry {
    std::uint16_t port;
    std::uint32_t kind;
  };
  win::HANDLE mutex_;
  std::vector<ReplyTypeEntry> entries_;
};

}  // namespace gavrel
