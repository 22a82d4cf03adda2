// Time behind a seam, so tests of timing rules (the 300 ms tap, flashes,
// ticks, grace periods) advance a fake clock instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "base/context.h"

namespace base {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // A timer: a context that ends once d has passed on this clock, for Select.
  // Calling the cancel function stops it early and releases it.
  virtual std::pair<Context, CancelFunc> After(std::chrono::nanoseconds d) const = 0;
  // The process's real monotonic clock.
  static const Clock& Real();
};

// A clock that moves only when told to. Safe to use from any thread.
class FakeClock : public Clock {
 public:
  TimePoint Now() const override { return TimePoint(std::chrono::nanoseconds(ns_.load())); }
  std::pair<Context, CancelFunc> After(std::chrono::nanoseconds d) const override;
  // Moves the clock on and fires the timers that are due.
  void Advance(std::chrono::nanoseconds d);
  // Timers started and neither fired nor stopped: a test waits for the code
  // under test to start its timer before it advances the clock.
  size_t Pending() const;

 private:
  struct Timer {
    TimePoint at;
    Context ctx;
    CancelFunc cancel;
  };
  std::atomic<int64_t> ns_{1'000'000'000};
  mutable std::mutex m_;
  mutable std::vector<Timer> timers_;  // guarded by m_
};

}  // namespace base
