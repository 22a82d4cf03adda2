// Time behind a seam, so tests of timing rules (the 300 ms tap, flashes,
// ticks) advance a fake clock instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>

namespace base {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // The process's real monotonic clock.
  static const Clock& Real();
};

// A clock that moves only when told to. Safe to read from any thread.
class FakeClock : public Clock {
 public:
  TimePoint Now() const override { return TimePoint(std::chrono::nanoseconds(ns_.load())); }
  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  std::atomic<int64_t> ns_{1'000'000'000};
};

}  // namespace base
