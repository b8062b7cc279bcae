// The tick source of the device link's timers: a clock driver and the "rtc" clock, ticked by a
// thread of their own every period (or at once when woken) with the milliseconds since its last tick.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "link/Clock.h"
#include "link/Timing.h"

namespace devlink {

class SimulatedTimerThread {
 public:
  explicit SimulatedTimerThread(uint32_t periodMs = timing::kSimulatedTickMs);
  ~SimulatedTimerThread();  // stops the thread; the clock's timers must be gone by then
  SimulatedTimerThread(const SimulatedTimerThread&) = delete;
  SimulatedTimerThread& operator=(const SimulatedTimerThread&) = delete;

  ReferenceClock* Clock() { return &clock_; }
  // Brings the next tick forward.
  void Wake();

 private:
  void Run();

  const uint32_t periodMs_;
  RTClockDriver driver_{RTClockDriver::kDefaultPeriod};
  ReferenceClock clock_{"rtc", &driver_};
  std::mutex lock_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool woken_ = false;
  std::thread thread_;  // last: started when the rest is ready
};

}  // namespace devlink
