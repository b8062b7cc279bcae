// Calls an object lets the link answer for it.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/objlink.h"

namespace win {

// IDispatch::Invoke's method number on the link (its slot).
constexpr std::uint32_t kInvokeMethod = 6;

// Implemented beside its interfaces by an object some of whose calls do nothing (a sink that
// drops some events). A call from another process is offered to it on the link's reader thread
// before it goes to the object's apartment; one it passes over is answered there and then with
// S_OK and no results, and neither reaches the object nor wakes its apartment. Runs on any
// thread while the object is held; it must not touch the object's state.
class CallScreen {
 public:
  virtual bool DoesNothing(REFIID iid, std::uint32_t method, const std::vector<VARIANT>& in) const = 0;

 protected:
  ~CallScreen() = default;
};

}  // namespace win
