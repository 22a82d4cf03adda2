/*
 * Keeps contexts as a tree of shared states in which cancelling one marks it, wakes its waiters
 * and then walks down to its children. The With functions all meet in WithDeadlineImpl, which
 * links the child and settles its deadline. A deadline is noticed only when someone asks through
 * check, so the waiting methods must sleep no longer than the deadline and then ask again.
 */
#include "base/context.h"

#include <algorithm>
#include <vector>

namespace base {

const Sentinel ErrCanceled{"context canceled"};
const Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex m;
  std::optional<Error> err;
  std::optional<Context::TimePoint> deadline;  // the earliest in the chain
  // Strong upwards and weak downwards: a child keeps its parent alive, while strong links both
  // ways would form a cycle that is never freed.
  std::shared_ptr<ContextState> parent;
  std::vector<std::weak_ptr<ContextState>> children;
  Notifier notifier;

  void cancel(const Error& why) {
    std::vector<std::weak_ptr<ContextState>> kids;
    {
      std::lock_guard<std::mutex> l(m);
      // The first reason stays; a later cancel changes nothing and wakes nobody.
      if (err) return;
      err = why;
      kids.swap(children);
    }
    // Done outside the lock because a woken waiter calls Done, which takes m again.
    notifier.NotifyAll();
    for (auto& k : kids) {
      if (auto c = k.lock()) c->cancel(why);
    }
  }

  // Checks the deadline lazily: nobody needs a timer thread to see it pass.
  std::optional<Error> check() {
    std::optional<Context::TimePoint> dl;
    {
      std::lock_guard<std::mutex> l(m);
      if (err) return err;
      dl = deadline;
    }
    if (dl && std::chrono::steady_clock::now() >= *dl) {
      // cancel locks m itself, so the lock above must be gone by here. err is read back afterwards
      // because another thread may have cancelled first with a different reason.
      cancel(ErrDeadlineExceeded.error());
      std::lock_guard<std::mutex> l(m);
      return err;
    }
    return std::nullopt;
  }
};

}  // namespace detail

Context Context::Background() { return Context(nullptr); }

bool Context::Done() const { return s_ && s_->check().has_value(); }

std::optional<Error> Context::Err() const {
  if (!s_) return std::nullopt;
  return s_->check();
}

std::optional<Context::TimePoint> Context::Deadline() const {
  if (!s_) return std::nullopt;
  std::lock_guard<std::mutex> l(s_->m);
  return s_->deadline;
}

void Context::AddWaiter(const std::shared_ptr<detail::Waiter>& w) const {
  if (s_) s_->notifier.Add(w);
}

void Context::RemoveWaiter(const std::shared_ptr<detail::Waiter>& w) const {
  if (s_) s_->notifier.Remove(w);
}

void Context::Wait() const {
  if (!s_) {
    // Background never ends; block forever as Go's would.
    auto w = std::make_shared<detail::Waiter>();
    for (;;) w->Wait(std::nullopt);
  }
  auto w = detail::Waiter::ForThisThread();
  // Registered before the first Done test; the other way round, a cancel between the two would
  // wake nobody.
  AddWaiter(w);
  while (!Done()) w->Wait(Deadline());
  RemoveWaiter(w);
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  auto until = std::chrono::steady_clock::now() + d;
  auto w = detail::Waiter::ForThisThread();
  AddWaiter(w);
  while (!Done() && std::chrono::steady_clock::now() < until) {
    auto dl = Deadline();
    // With a deadline 50 ms away and d of 200 ms this sleeps 50 ms, and the loop's Done then sees
    // the deadline pass.
    w->Wait(dl ? std::min(*dl, until) : until);
  }
  RemoveWaiter(w);
  return Done();
}

std::pair<Context, CancelFunc> WithDeadlineImpl(const Context& parent,
                                                std::optional<Context::TimePoint> deadline) {
  auto s = std::make_shared<detail::ContextState>();
  if (parent.s_) {
    auto& p = *parent.s_;
    // One lock covers reading err and adding the child, so a concurrent cancel is either seen here
    // or finds the child in the list.
    std::lock_guard<std::mutex> l(p.m);
    s->parent = parent.s_;
    s->deadline = p.deadline;
    if (p.err) {
      s->err = p.err;
    } else {
      p.children.push_back(s);
    }
  }
  // A child can only shorten the time: under a parent with 5 s left, asking for 10 s keeps 5 s and
  // asking for 2 s gives 2 s.
  if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;
  // Weak, so a stored cancel function does not keep the state alive; once the state is gone,
  // calling it does nothing.
  std::weak_ptr<detail::ContextState> weak = s;
  CancelFunc cancel = [weak] {
    auto st = weak.lock();
    if (!st) return;
    st->cancel(ErrCanceled.error());
    // Drop the parent's link so long-lived parents do not collect dead children.
    if (auto p = st->parent) {
      std::lock_guard<std::mutex> l(p->m);
      auto& kids = p->children;
      kids.erase(std::remove_if(kids.begin(), kids.end(),
                                [&](const std::weak_ptr<detail::ContextState>& k) {
                                  auto c = k.lock();
                                  // Links to siblings that have expired without being cancelled go
                                  // too.
                                  return !c || c == st;
                                }),
                 kids.end());
    }
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadlineImpl(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint deadline) {
  return WithDeadlineImpl(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return WithDeadlineImpl(parent, std::chrono::steady_clock::now() + d);
}

}  // namespace base
