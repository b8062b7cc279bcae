// Every time-out and period of the device link, in milliseconds.
#pragma once

#include <cstdint>

namespace devlink::timing {

inline constexpr uint32_t kBindTimerMs = 2000;          // GETADDR answer awaited
inline constexpr uint32_t kRpcTimeoutMs = 10000;        // reply of a sent call awaited
inline constexpr uint32_t kWorkerTimerWaitMs = 1000;    // worker wait while timers exist
inline constexpr uint32_t kWorkerIdleWaitMs = 20000;    // worker wait without timers
inline constexpr uint32_t kWorkerStopWaitMs = 10000;    // destructor waits for the worker
inline constexpr uint32_t kTftpTickMs = 500;            // transfer timer period
inline constexpr uint32_t kTftpProgressLimitMs = 2000;  // no progress within this: a problem
inline constexpr uint32_t kTftpCloseLimitMs = 5000;     // closing wait after abort or done
inline constexpr uint32_t kTftpWindowTimerMs = 1000;    // final close delay
inline constexpr uint32_t kSimulatedTickMs = 100;       // tick period of the clock thread (test double)

// A named time-out as used at run time: shortened by tests through the platform's one injection
// point (win::SetTimeoutDivisorForTesting); never 0 for a nonzero input.
uint32_t Scaled(uint32_t ms);

}  // namespace devlink::timing
