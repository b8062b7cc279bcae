// What a program's clients have waiting, together: a bound over all of them beside each client's
// own, and the memory given back once it has gone.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace win {

// Past the bound over all clients, a client may add more only while what it has stays within its
// share of the bound (the bound over the clients with something waiting). The client holding the
// most is so always the one refused first, and a client with nothing waiting is never refused: a
// small request still goes while a flooder holds the room. `own`: what the client holds; `total`:
// what all clients hold; `busy`: how many hold anything (this one among them when own > 0).
constexpr bool WithinShare(std::size_t own, std::size_t adding, std::size_t total, std::size_t busy,
                           std::size_t bound) {
  if (own == 0 || total + adding <= bound) return true;
  return own + adding <= bound / std::max<std::size_t>(busy, 1);
}

// The C library keeps large freed blocks in its heaps, where they stay resident: once what clients
// had waiting falls (near) to nothing after it held much, the freed memory is given back.
class FreedMemory {
 public:
  static constexpr std::size_t kWorthBytes = std::size_t{16} << 20;
  static constexpr std::size_t kLowBytes = std::size_t{1} << 20;

  // What is waiting went from `before` to `after` bytes. Giving back may take some milliseconds,
  // once after each flood.
  void Changed(std::size_t before, std::size_t after) {
    if (after > before) {
      std::size_t high = high_.load();
      while (after > high && !high_.compare_exchange_weak(high, after)) {
      }
      return;
    }
    if (after <= kLowBytes && high_.load() >= kWorthBytes && high_.exchange(0) >= kWorthBytes) malloc_trim(0);
  }

 private:
  std::atomic<std::size_t> high_{0};  // the most waiting since memory was last given back
};

}  // namespace win
