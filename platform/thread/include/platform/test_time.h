// How long the tests wait. A build whose every thread runs several times slower (ThreadSanitizer)
// has a factor above 1, and the test helpers' limits grow by it; other builds keep their limits.
// The system's own time-outs do not change with it.
#pragma once

#include <chrono>

namespace win {

// The build's factor (COPIER_TEST_TIME_SCALE), at least 1.
int TestTimeScale();
// A test's limit (ms or s) in this build.
inline int TestLimit(int limit) { return limit * TestTimeScale(); }

// A test's wait: runs step() (a pump or a short sleep) until done() holds or limitMs (grown by the
// build's factor) has passed on the steady clock, however many turns that takes; done()'s last value.
template <class Done, class Step>
bool TestWaitUntil(Done&& done, int limitMs, Step&& step) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(TestLimit(limitMs));
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    step();
  }
  return true;
}

}  // namespace win
