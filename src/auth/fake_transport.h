// Test doubles for the account code: a transport answering by URL path with
// scripted replies and recording every request, and timing on a fake clock.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "auth/timing.h"
#include "auth/transport.h"
#include "base/channel.h"
#include "base/clock.h"

namespace auth::testing {

class FakeTransport {
 public:
  using Handler = std::function<base::Result<HttpResponse>(const HttpRequest&)>;

  // Replies for requests whose URL contains path, used in order; the last
  // one repeats.
  void Reply(const std::string& path, std::vector<HttpResponse> replies) {
    std::lock_guard l(mu_);
    auto q = std::make_shared<std::deque<HttpResponse>>(replies.begin(), replies.end());
    handlers_[path] = [q](const HttpRequest&) -> base::Result<HttpResponse> {
      HttpResponse r = q->front();
      if (q->size() > 1) q->pop_front();
      return r;
    };
  }
  void Handle(const std::string& path, Handler h) {
    std::lock_guard l(mu_);
    handlers_[path] = std::move(h);
  }

  void Reset() {
    std::lock_guard l(mu_);
    handlers_.clear();
    requests_.clear();
  }

  std::vector<HttpRequest> Requests(const std::string& path) const {
    std::lock_guard l(mu_);
    std::vector<HttpRequest> out;
    for (const auto& r : requests_) {
      if (r.url.find(path) != std::string::npos) out.push_back(r);
    }
    return out;
  }

  Transport AsTransport() {
    return [this](const base::Context&, const HttpRequest& req) -> base::Result<HttpResponse> {
      Handler h;
      {
        std::lock_guard l(mu_);
        requests_.push_back(req);
        for (const auto& [path, handler] : handlers_) {
          if (req.url.find(path) != std::string::npos) h = handler;
        }
      }
      if (!h) return base::Fail(base::Errorf("dial {}: connection refused", req.url));
      return h(req);
    };
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::vector<HttpRequest> requests_;
};

// Timing on a fake clock. Back-off waits return at once, moving the clock on
// and recording how long they were; waits of `period` (the refresher's) hold
// until the test lets one tick run.
class FakeTiming {
 public:
  explicit FakeTiming(std::chrono::nanoseconds period = std::chrono::seconds(60))
      : period_(period) {}

  Timing Get() {
    Timing t;
    t.clock = &clock_;
    t.wallNow = [this] { return Wall(); };
    t.sleep = [this](const base::Context& ctx, std::chrono::nanoseconds d) {
      if (d == period_) {
        ++sleepers_;
        idle_.TrySend(0);
        auto permit = permits_.Receive(ctx);
        --sleepers_;
        if (!permit) return false;
        clock_.Advance(d);
        return true;
      }
      if (d == realWait_) return !ctx.WaitFor(d);
      {
        std::lock_guard l(mu_);
        waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      }
      clock_.Advance(d);
      return !ctx.Done();
    };
    t.sleepTick = t.sleep;
    return t;
  }

  // The wall clock starts at the real time instead of a fixed date (for a
  // service whose answers carry real times). Before Get.
  void WallFromNow() { wallAtStart_ = std::chrono::system_clock::now(); }

  // Waits of d block on their context for real (a sign-in's time-out).
  void WaitForRealOn(std::chrono::nanoseconds d) { realWait_ = d; }

  // Waits (at most 10 s) until a refresher sleeps between ticks.
  bool WaitIdle() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    bool ok = idle_.Receive(ctx).has_value();
    cancel();
    return ok;
  }
  // Lets one refresher tick run and waits (at most 10 s) until it is done.
  bool RunTick() {
    if (!permits_.TrySend(0)) return false;
    return WaitIdle();
  }
  // Refreshers now waiting for their next tick.
  int Sleepers() const { return sleepers_.load(); }

  std::vector<std::chrono::milliseconds> Waits() {
    std::lock_guard l(mu_);
    return waits_;
  }
  base::FakeClock& Clock() { return clock_; }
  // The wall clock: it moves with the fake clock, and on its own by JumpWall.
  WallTime Wall() const {
    return wallAtStart_ + (clock_.Now() - start_) + std::chrono::nanoseconds(jumped_.load());
  }
  // The wall clock moves on while the monotonic one stands still, as over a
  // suspend.
  void JumpWall(std::chrono::nanoseconds d) { jumped_ += d.count(); }

 private:
  const std::chrono::nanoseconds period_;
  std::chrono::nanoseconds realWait_{-1};
  base::FakeClock clock_;
  const base::Clock::TimePoint start_ = clock_.Now();
  // 2026-01-02T03:04:05Z
  std::chrono::system_clock::time_point wallAtStart_{std::chrono::seconds(1767323045)};
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
  base::Channel<int> permits_{1};
  base::Channel<int> idle_{64};
  std::atomic<int> sleepers_{0};
  std::atomic<int64_t> jumped_{0};
};

}  // namespace auth::testing
