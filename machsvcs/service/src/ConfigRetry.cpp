/*
 * Decides after each stop whether and when to try again, and marks the first stop since Reset as
 * the one to tell.
 */
#include "service/ConfigRetry.h"

#include <algorithm>

namespace machsvcs {

ConfigRetry::Stop ConfigRetry::Stopped(bool retryable) {
  Stop stop;
  stop.tell = stops_ == 0;
  ++stops_;
  timer_.Stop();
  if (!retryable) {
    state_ = State::kStopped;
    return stop;
  }
  uint32_t pause = kFirstPauseMs;
  // The first stop waits kFirstPauseMs and the third four times that, up to kLongestPauseMs.
  for (int i = 1; i < stops_ && pause < kLongestPauseMs; ++i) pause *= 2;
  stop.pauseMs = std::min(pause, kLongestPauseMs);
  state_ = State::kPausing;
  if (!timer_.Arm(stop.pauseMs, [this] {
        state_ = State::kRunning;
        again_();
      })) {
    state_ = State::kStopped;
    stop.pauseMs = 0;
  }
  return stop;
}

void ConfigRetry::Reset() {
  timer_.Stop();
  state_ = State::kRunning;
  stops_ = 0;
}

}  // namespace machsvcs
