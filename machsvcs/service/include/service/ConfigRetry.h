// What the session controller does when a configuration run stops before the connection is
// complete. The first stop after the link came up (or the session started) is told; later stops
// of the same series are only logged. A stop the copier may get past (a sequence that failed its
// tries) is tried again from the first step after a pause that grows from 10 s to 60 s; one that
// the same copier would give again (its serial number, the version folder) waits for the link to
// come back or the session to start again.
#pragma once

#include <cstdint>
#include <functional>

#include "service/ThreadTimer.h"

namespace machsvcs {

class ConfigRetry {
 public:
  enum class State {
    kRunning,   // a run of the series goes on (or none stopped yet)
    kPausing,   // stopped; the next try is due when the pause ends
    kStopped,   // stopped for good in this series
  };
  static constexpr uint32_t kFirstPauseMs = 10000, kLongestPauseMs = 60000;

  struct Stop {
    bool tell = false;      // the first stop of the series
    uint32_t pauseMs = 0;   // 0: not tried again
  };

  // again: runs the configuration from its first step (on the thread that armed the timer).
  explicit ConfigRetry(std::function<void()> again) : again_(std::move(again)) {}

  // A run stopped; retryable: a try may end otherwise.
  Stop Stopped(bool retryable);
  // A new series: the link came up, the session started, the configuration completed, or the
  // link or the session went. The pause, if any, ends without a try.
  void Reset();

  State Current() const { return state_; }
  int Stops() const { return stops_; }

 private:
  std::function<void()> again_;
  State state_ = State::kRunning;
  int stops_ = 0;
  ThreadTimer timer_;
};

}  // namespace machsvcs
