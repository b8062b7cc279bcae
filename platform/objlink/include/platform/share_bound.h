// What a program's clients have waiting, together: a bound over all of them beside each client's
// own.
#pragma once

#include <algorithm>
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

}  // namespace win
