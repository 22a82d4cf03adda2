// Time for the account code behind one seam, so tests of the refresher's
// ticks, expiries and back-off waits never sleep.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

#include "base/clock.h"
#include "base/context.h"

namespace auth {

// Expiries of keys and tokens are wall-clock instants: the monotonic clock
// stops while the machine is suspended, and a key does not.
using WallTime = std::chrono::system_clock::time_point;

// How far the wall clock may run ahead of the monotonic one between two
// looks before we take it for a resume from suspend.
inline constexpr std::chrono::seconds kResumeMargin{30};
// How often a wait between ticks looks for a resume.
inline constexpr std::chrono::seconds kResumeCheck{10};

// Waits d on the monotonic clock, but ends early (true) once the wall clock
// has run kResumeMargin ahead of it; false when ctx ended first.
inline bool SleepNoticingResume(const base::Context& ctx, std::chrono::nanoseconds d) {
  using std::chrono::steady_clock;
  using std::chrono::system_clock;
  const auto mono0 = steady_clock::now();
  const auto wall0 = system_clock::now();
  for (;;) {
    auto left = d - (steady_clock::now() - mono0);
    if (left <= std::chrono::nanoseconds::zero()) return true;
    if (ctx.WaitFor(std::min<std::chrono::nanoseconds>(left, kResumeCheck))) return false;
    if ((system_clock::now() - wall0) - (steady_clock::now() - mono0) > kResumeMargin) {
      return true;
    }
  }
}

struct Timing {
  // The refresher's ticks, and against the wall clock, how a resume from
  // suspend is noticed.
  const base::Clock* clock = &base::Clock::Real();
  // "now" for every expiry and renewal decision.
  std::function<WallTime()> wallNow = [] { return std::chrono::system_clock::now(); };
  // Waits d; false when ctx ended first.
  std::function<bool(const base::Context&, std::chrono::nanoseconds)> sleep =
      [](const base::Context& ctx, std::chrono::nanoseconds d) { return !ctx.WaitFor(d); };
  // The refresher's wait between ticks: like sleep, but it may end early,
  // when the machine has resumed from a suspend.
  std::function<bool(const base::Context&, std::chrono::nanoseconds)> sleepTick =
      SleepNoticingResume;
};

}  // namespace auth
