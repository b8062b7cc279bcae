// Thread-safe queue of byte packets between the driver box thread and a link driver's send thread.
#pragma once

#include <cstdint>

#include "platform/thread.h"

namespace devlink {

class CEltMessageQueue {
 public:
  // Results of Receive besides 0 (an item was taken).
  static constexpr win::DWORD kQuitMessage = 1;
  static constexpr win::DWORD kAbandoned = 0x80;
  static constexpr win::DWORD kTimeout = 0x102;

  CEltMessageQueue();
  virtual ~CEltMessageQueue();
  CEltMessageQueue(const CEltMessageQueue&) = delete;
  CEltMessageQueue& operator=(const CEltMessageQueue&) = delete;

  // A length-prefixed packet (16-bit length in machine byte order, then the bytes); null queues an
  // item without packet.
  bool Send(const uint8_t* packet, int32_t messageId);
  // Bare bytes: queued as a length-prefixed copy (no packet for length 0 or null bytes).
  bool Send(const uint8_t* bytes, uint16_t length, int32_t messageId);
  // Takes the oldest item; the packet (length-prefixed, or null) then belongs to the caller, who
  // frees it with FreePacket.
  win::DWORD Receive(uint8_t** packet, int32_t* messageId, win::DWORD timeoutMs);
  void Clear();
  static void FreePacket(uint8_t* packet) { delete[] packet; }

 private:
  struct Item {
    uint8_t* packet;
    uint16_t length;
    int32_t messageId;
    Item* next;
  };
  void Append(Item* item);

  win::CRITICAL_SECTION lock_;
  win::HANDLE itemReady_;
  Item* head_ = nullptr;
  Item* tail_ = nullptr;
};

}  // namespace devlink
