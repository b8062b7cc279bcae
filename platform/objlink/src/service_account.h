// What every connection of this process has read of its peers' calls and not yet answered,
// together (kMaxTotalBytesInService): a connection past its share waits to read more calls as it
// does at its own bound, and is woken when the others' answers make room. Made with the process's
// first connection, it keeps large blocks mapped on their own (kMapThresholdBytes), so that what a
// flood held goes back to the system once freed.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <list>
#include <unordered_map>

#include "platform/objlink.h"

namespace win {
namespace remote {

// What all connections of a process may have in service together: past it, a connection reads
// more calls only while it holds no more than its share (platform/share_bound.h), so that the peer
// holding the most waits first and a peer with nothing waiting is always read.
constexpr std::size_t kMaxTotalBytesInService = 2 * kMaxBytesInService;
// The C library's own first threshold for mapping a block on its own.
constexpr int kMapThresholdBytes = 128 * 1024;
// The heaps (malloc arenas) of the process at most.
constexpr int kMaxArenas = 4;

// Readers held for the account wait in line: a fall of what is in service wakes, in the order
// they were held, only those the freed room can take (each one's next frame counted against the
// room as if taken), not every reader held.
class ServiceAccount {
 public:
  // The process's account (its first use also sets the C library's heaps, above).
  static ServiceAccount& Process();
  explicit ServiceAccount(std::size_t bound = kMaxTotalBytesInService) : bound_(bound) {}
  // A connection's bytes in service went from `before` to `after`; a fall wakes the held readers
  // the room now takes.
  void Change(std::size_t before, std::size_t after);
  // Whether a connection holding `own` bytes may read a frame of `adding` bytes (0: not known
  // yet). A connection of another program (`stranger`, not the process's starter nor one it
  // started) holding nothing is read while the bound has room; a kin one always; past the bound
  // any other only while what it holds with the frame stays within its share.
  bool Allows(std::size_t own, std::size_t adding, bool stranger) const;
  // The same, and the reader woken through the eventfd `wake` is held in line when it may not
  // (keeping its place when it was already) and leaves the line when it may, so that no fall is
  // missed between the two.
  bool AllowsOrHolds(std::size_t own, std::size_t adding, bool stranger, int wake);
  // The reader leaves the line (its connection ends, or it waits for its own bound instead).
  void Forget(int wake);
  // As Allows, and when it does, the connection's bytes in service go from `own` to own + bytes
  // at once, so that no other connection reads on the room meanwhile; when it does not, as
  // AllowsOrHolds.
  bool TryAdd(std::size_t own, std::size_t bytes, bool stranger, int wake);
  std::size_t Total() const { return total_.load(); }
  // Readers in line, woken or not (for tests).
  std::size_t Held() const;

 private:
  struct Reader {
    int wake;
    std::size_t own, adding;
    bool stranger;
    bool woken = false;  // told of room, not yet back for it
  };
  bool AllowsAt(std::size_t total, std::size_t own, std::size_t adding, bool stranger) const;
  // Under lock_: a reader not allowed stays in line (at its place) or joins its end; one allowed
  // leaves it. Room told to a reader that does not take it goes to the next.
  void HoldLocked(int wake, std::size_t own, std::size_t adding, bool stranger);
  void LeaveLocked(int wake);
  // Under lock_: wakes, in order, the readers in line that the room takes, each counted as taking
  // what its next frame needs.
  void WakeWhatFitsLocked();
  const std::size_t bound_;
  std::atomic<std::size_t> total_{0}, busy_{0};
  mutable std::mutex lock_;
  std::list<Reader> line_;
  std::unordered_map<int, std::list<Reader>::iterator> inLine_;
  std::size_t promised_ = 0;  // what the woken readers' frames need, under lock_
  // Readers checking the room under lock_, and readers in line: a fall with neither wakes nobody.
  std::atomic<std::size_t> checking_{0}, lined_{0};
};

}  // namespace remote
}  // namespace win
