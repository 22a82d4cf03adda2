/*
 * Turns timers into contexts. The real clock leaves the wait to a steady-clock deadline, while the
 * fake one keeps a list of cancel functions that Advance calls once its own time reaches them.
 */
#include "base/clock.h"

#include <algorithm>

namespace base {

namespace {
class RealClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  std::pair<Context, CancelFunc> After(std::chrono::nanoseconds d) const override {
    return WithTimeout(Context::Background(), d);
  }
};
}  // namespace

const Clock& Clock::Real() {
  static const RealClock clock;
  return clock;
}

std::pair<Context, CancelFunc> FakeClock::After(std::chrono::nanoseconds d) const {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // A wait of zero or less ends at once and never enters timers_, so Pending does not count it.
  if (d <= std::chrono::nanoseconds::zero()) {
    cancel();
    return {ctx, cancel};
  }
  std::lock_guard<std::mutex> l(m_);
  timers_.push_back({Now() + d, ctx, cancel});
  return {ctx, cancel};
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  ns_ += d.count();
  std::vector<CancelFunc> due;
  {
    std::lock_guard<std::mutex> l(m_);
    auto now = Now();
    // Stopped timers are swept out along with the due ones. A 300 ms timer started at 1 s has at =
    // 1.3 s; advancing by exactly 300 ms makes at equal now, so it fires.
    auto it = std::partition(timers_.begin(), timers_.end(),
                             [&](const Timer& t) { return t.at > now && !t.ctx.Done(); });
    for (auto i = it; i != timers_.end(); ++i) due.push_back(i->cancel);
    timers_.erase(it, timers_.end());
  }
  // m_ is released by now, so a woken thread can start its next timer without queuing behind this
  // loop.
  for (auto& c : due) c();
}

size_t FakeClock::Pending() const {
  std::lock_guard<std::mutex> l(m_);
  return std::count_if(timers_.begin(), timers_.end(),
                       [](const Timer& t) { return !t.ctx.Done(); });
}

}  // namespace base
