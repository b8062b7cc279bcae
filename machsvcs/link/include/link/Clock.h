// Millisecond clock and timers of the device link.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "link/Kernel.h"

namespace devlink {

class ReferenceClock;
class Timer;

class TimerDriver {
 public:
  virtual ~TimerDriver() = default;
  virtual uint32_t GetTime() = 0;
  virtual void SetTime(uint32_t value) = 0;
  virtual void Tick() = 0;
};

class RTClockDriver : public TimerDriver {
 public:
  static constexpr uint32_t kDefaultPeriod = 20000;  // wrap period of the raw counter

  explicit RTClockDriver(uint32_t period);
  uint32_t GetTime() override { return raw_.load(std::memory_order_relaxed); }
  void SetTime(uint32_t value) override { raw_.store(value, std::memory_order_relaxed); }
  void Tick() override;
  uint32_t Now();

  // The raw counter's update by the clock thread: adds ms, dropping to 0 at the period.
  void Advance(uint32_t ms);

  uint32_t Period() const { return period_; }
  ReferenceClock* Clock() const { return clock_; }

 private:
  friend class ReferenceClock;
  uint32_t period_;
  ReferenceClock* clock_ = nullptr;
  std::atomic<uint32_t> raw_{0};
  std::mutex nowLock_;
  uint32_t epoch_ = 0;
  uint32_t lastRaw_ = 0;
};

class ReferenceClock : public Register {
 public:
  ReferenceClock(const char* name, RTClockDriver* driver);
  ~ReferenceClock() override;

  RTClockDriver* Driver() const { return driver_; }
  bool HasActiveTimers();
  // Held while a timer of this clock fires: owners take it to tear down a timer's task safely.
  std::recursive_mutex& FireLock() { return fireLock_; }

  // The process-wide clock that every event's fire time is read from.
  static void SetProcessClock(ReferenceClock* clock);
  static uint32_t ProcessNow();

 private:
  friend class Timer;
  friend class RTClockDriver;
  void Append(Timer* t);
  void Unlink(Timer* t);

  RTClockDriver* driver_;
  // fireLock_ is held while a timer fires and while a timer is destroyed, so that no timer is
  // destroyed between being picked and firing; lock_ guards the list only (never held in a fire).
  std::recursive_mutex fireLock_;
  std::mutex lock_;
  Timer* head_ = nullptr;
  Timer* tail_ = nullptr;
};

class Timer : public Register {
 public:
  Timer(const char* name, ReferenceClock* clock, bool periodic);
  ~Timer() override;

  void Start(uint32_t ms);
  Event* Expired() { return &expired_; }
  bool IsActive() const { return active_; }
  uint32_t Interval() const { return interval_; }

 private:
  friend class ReferenceClock;
  friend class RTClockDriver;
  bool periodic_;
  uint32_t interval_ = 0;
  uint32_t startTick_ = 0;
  Event expired_{"Expired"};
  ReferenceClock* clock_;
  Timer* next_ = nullptr;
  Timer* prev_ = nullptr;
  bool active_ = false;
};

}  // namespace devlink
