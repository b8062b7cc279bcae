// What every connection of this process has read of its peers' calls and not yet answered,
// together (kMaxTotalBytesInService): a connection past its share waits to read more calls as it
// does at its own bound, and is woken when the others' answers make room. Once it has fallen to
// nearly nothing after a flood, the memory freed is given back.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <set>

#include "platform/objlink.h"
#include "platform/share_bound.h"

namespace win {
namespace remote {

// What all connections of a process may have in service together: past it, a connection reads
// more calls only while it holds no more than its share (platform/share_bound.h), so that the peer
// holding the most waits first and a peer with nothing waiting is always read.
constexpr std::size_t kMaxTotalBytesInService = 4 * kMaxBytesInService;

class ServiceAccount {
 public:
  static ServiceAccount& Process();
  // A connection's bytes in service went from `before` to `after`; a fall wakes the readers held
  // for the account.
  void Change(std::size_t before, std::size_t after);
  // Whether a connection holding `own` bytes may read another call.
  bool Allows(std::size_t own) const;
  // The same, and the reader woken through the eventfd `wake` is remembered as held when it may
  // not (and forgotten when it may), so that no fall is missed between the two.
  bool AllowsOrHolds(std::size_t own, int wake);
  void Forget(int wake);
  std::size_t Total() const { return total_.load(); }

 private:
  std::atomic<std::size_t> total_{0}, busy_{0};
  FreedMemory freed_;
  std::mutex lock_;
  std::set<int> held_;
};

}  // namespace remote
}  // namespace win
