// Time for the account code behind one seam, so tests of the refresher's
// ticks, expiries and back-off waits never sleep.
#pragma once

#include <chrono>
#include <functional>

#include "base/clock.h"
#include "base/context.h"

namespace auth {

struct Timing {
  // Expiries and "now" for every renewal decision.
  const base::Clock* clock = &base::Clock::Real();
  // The wall clock, only to place a key's "created_at" on clock's scale and
  // to show expiries in the log.
  std::function<std::chrono::system_clock::time_point()> wallNow = [] {
    return std::chrono::system_clock::now();
  };
  // Waits d; false when ctx ended first.
  std::function<bool(const base::Context&, std::chrono::nanoseconds)> sleep =
      [](const base::Context& ctx, std::chrono::nanoseconds d) { return !ctx.WaitFor(d); };
};

}  // namespace auth
