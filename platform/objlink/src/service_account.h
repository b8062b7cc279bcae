// What every connection of this process has read of its peers' calls and not yet answered,
// together (kMaxTotalBytesInService): a connection past its share waits to read more calls as it
// does at its own bound, and is woken when the others' answers make room. Made with the process's
// first connection, it keeps large blocks mapped on their own (kMapThresholdBytes), so that what a
// flood held goes back to the system once freed.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <set>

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

class ServiceAccount {
 public:
  static ServiceAccount& Process();
  // A connection's bytes in service went from `before` to `after`; a fall wakes the readers held
  // for the account.
  void Change(std::size_t before, std::size_t after);
  // Whether a connection holding `own` bytes may read another call. A connection of another
  // program (`stranger`, not the process's starter nor one it started) holding nothing is read
  // while the bound has room; a kin one always.
  bool Allows(std::size_t own, bool stranger) const;
  // The same, and the reader woken through the eventfd `wake` is remembered as held when it may
  // not (and forgotten when it may), so that no fall is missed between the two.
  bool AllowsOrHolds(std::size_t own, bool stranger, int wake);
  void Forget(int wake);
  // As Allows, and when it does, the connection's bytes in service go from `own` to own + bytes
  // at once, so that no other connection reads on the room meanwhile; when it does not, as
  // AllowsOrHolds.
  bool TryAdd(std::size_t own, std::size_t bytes, bool stranger, int wake);
  std::size_t Total() const { return total_.load(); }

 private:
  ServiceAccount();
  std::atomic<std::size_t> total_{0}, busy_{0};
  std::mutex lock_;
  std::set<int> held_;
};

}  // namespace remote
}  // namespace win
