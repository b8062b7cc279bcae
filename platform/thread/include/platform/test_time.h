// How long the tests wait. A build whose every thread runs several times slower (ThreadSanitizer)
// has a factor above 1, and the test helpers' limits grow by it; other builds keep their limits.
// The system's own time-outs do not change with it.
#pragma once

namespace win {

// The build's factor (COPIER_TEST_TIME_SCALE), at least 1.
int TestTimeScale();
// A test's limit (ms or s) in this build.
inline int TestLimit(int limit) { return limit * TestTimeScale(); }

}  // namespace win
