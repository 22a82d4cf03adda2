// Cancellation and deadlines for work that spans threads, in the manner of
// Go's context package: a Context is a cheap, copyable handle; cancelling a
// context cancels all contexts derived from it.
//
//   auto [ctx, cancel] = base::WithCancel(base::Context::Background());
//   worker(ctx);         // worker checks ctx.Done() or waits with Select
//   cancel();            // ctx.Err() now reports "context canceled"
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/waiter.h"

namespace base {

extern const Sentinel ErrCanceled;          // "context canceled"
extern const Sentinel ErrDeadlineExceeded;  // "context deadline exceeded"

namespace detail {
struct ContextState;
}

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The root: never cancelled, no deadline.
  static Context Background();

  // True once cancelled or past the deadline (its own or an ancestor's).
  bool Done() const;
  // Why the context is done; empty while it is not.
  std::optional<Error> Err() const;
  std::optional<TimePoint> Deadline() const;

  // Blocks until done.
  void Wait() const;
  // Blocks until done or d has passed; returns Done().
  bool WaitFor(std::chrono::nanoseconds d) const;

  // For Select: register a waiter woken when the context is cancelled.
  // Deadlines are not signalled; waiters sleep until Deadline() instead.
  void AddWaiter(const std::shared_ptr<detail::Waiter>& w) const;
  void RemoveWaiter(const std::shared_ptr<detail::Waiter>& w) const;

 private:
  friend std::pair<Context, std::function<void()>> WithDeadlineImpl(const Context&,
                                                                    std::optional<TimePoint>);
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;  // null for Background
};

using CancelFunc = std::function<void()>;

// A child context and the function that cancels it. The function may be
// called any number of times, from any thread.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d);

}  // namespace base
