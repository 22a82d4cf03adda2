// Bounded queues between threads, and waiting on the first of several of
// them (plus contexts and timeouts) with Select.
//
//   base::Channel<int> ch(64);
//   ch.TrySend(1);                          // never waits; false when full or closed
//   ch.Send(ctx, 2);                        // waits while full; false when closed or ctx done
//   std::optional<int> v = ch.Receive(ctx); // empty once closed and drained, or ctx done
//   ch.Close();                             // receivers drain what is left, then see the end
//
//   base::Select()
//       .Receive(hotkeys, [&](std::optional<Event> e) { ... })  // empty: closed
//       .Done(ctx, [&] { ... })
//       .Wait();                                                 // runs exactly one case
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/waiter.h"

namespace base {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool TrySend(T v) {
    {
      std::lock_guard<std::mutex> l(m_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    n_.NotifyAll();
    return true;
  }

  bool Send(T v) { return Send(Context::Background(), std::move(v)); }

  bool Send(const Context& ctx, T v) {
    auto w = detail::Waiter::ForThisThread();
    n_.Add(w);
    ctx.AddWaiter(w);
    bool sent = false;
    for (;;) {
      {
        std::lock_guard<std::mutex> l(m_);
        if (closed_) break;
        if (q_.size() < cap_) {
          q_.push_back(std::move(v));
          sent = true;
          break;
        }
      }
      if (ctx.Done()) break;
      w->Wait(ctx.Deadline());
    }
    ctx.RemoveWaiter(w);
    n_.Remove(w);
    if (sent) n_.NotifyAll();
    return sent;
  }

  std::optional<T> Receive() { return Receive(Context::Background()); }

  // Buffered values are still delivered after Close; a done context wins
  // over waiting, not over a value that is already there.
  std::optional<T> Receive(const Context& ctx) {
    if (auto r = TryReceive(); r.ready) return std::move(r.value);
    auto w = detail::Waiter::ForThisThread();
    n_.Add(w);
    ctx.AddWaiter(w);
    std::optional<T> out;
    for (;;) {
      if (auto r = TryReceive(); r.ready) {
        out = std::move(r.value);
        break;
      }
      if (ctx.Done()) break;
      w->Wait(ctx.Deadline());
    }
    ctx.RemoveWaiter(w);
    n_.Remove(w);
    return out;
  }

  // Receive with a time limit of its own.
  std::optional<T> ReceiveFor(std::chrono::nanoseconds wait) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), wait);
    auto v = Receive(ctx);
    cancel();
    return v;
  }

  struct TryResult {
    bool ready = false;      // a value was taken, or the channel is closed and empty
    std::optional<T> value;  // empty when ready because closed
  };
  TryResult TryReceive() {
    TryResult r;
    {
      std::lock_guard<std::mutex> l(m_);
      if (!q_.empty()) {
        r.ready = true;
        r.value = std::move(q_.front());
        q_.pop_front();
      } else if (closed_) {
        r.ready = true;
      }
    }
    if (r.value) n_.NotifyAll();  // a sender may be waiting for room
    return r;
  }

  // Returns true for the call that closed the channel; later calls are no-ops.
  bool Close() {
    {
      std::lock_guard<std::mutex> l(m_);
      if (closed_) return false;
      closed_ = true;
    }
    n_.NotifyAll();
    return true;
  }

  bool Closed() const {
    std::lock_guard<std::mutex> l(m_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> l(m_);
    return q_.size();
  }
  size_t Capacity() const { return cap_; }

  void AddWaiter(const std::shared_ptr<detail::Waiter>& w) { n_.Add(w); }
  void RemoveWaiter(const std::shared_ptr<detail::Waiter>& w) { n_.Remove(w); }

 private:
  const size_t cap_;
  mutable std::mutex m_;
  std::deque<T> q_;
  bool closed_ = false;
  detail::Notifier n_;
};

// A one-shot signal: closed once, seen by every waiter from then on.
class Event {
 public:
  void Close() { ch_.Close(); }
  bool IsClosed() const { return ch_.Closed(); }
  void Wait() { ch_.Receive(); }
  // True when closed within d.
  bool WaitFor(std::chrono::nanoseconds d) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), d);
    ch_.Receive(ctx);
    cancel();
    return IsClosed();
  }
  Channel<std::monostate>& channel() { return ch_; }

 private:
  Channel<std::monostate> ch_{1};
};

// Waits for the first ready case and runs its handler. Cases are tried from a
// random starting point so that no source starves another.
class Select {
 public:
  template <typename T, typename F>
  Select& Receive(Channel<T>& ch, F handler) {
    Case c;
    c.poll = [&ch, handler]() mutable -> std::function<void()> {
      auto r = ch.TryReceive();
      if (!r.ready) return nullptr;
      return [handler, v = std::move(r.value)]() mutable { handler(std::move(v)); };
    };
    c.add = [&ch](const std::shared_ptr<detail::Waiter>& w) { ch.AddWaiter(w); };
    c.remove = [&ch](const std::shared_ptr<detail::Waiter>& w) { ch.RemoveWaiter(w); };
    cases_.push_back(std::move(c));
    return *this;
  }

  template <typename F>
  Select& Closed(Event& ev, F handler) {
    return Receive(ev.channel(), [handler](std::optional<std::monostate>) mutable { handler(); });
  }

  template <typename F>
  Select& Done(const Context& ctx, F handler) {
    Case c;
    c.poll = [ctx, handler]() mutable -> std::function<void()> {
      if (!ctx.Done()) return nullptr;
      return handler;
    };
    c.add = [ctx](const std::shared_ptr<detail::Waiter>& w) { ctx.AddWaiter(w); };
    c.remove = [ctx](const std::shared_ptr<detail::Waiter>& w) { ctx.RemoveWaiter(w); };
    c.deadline = ctx.Deadline();
    cases_.push_back(std::move(c));
    return *this;
  }

  template <typename F>
  Select& After(std::chrono::nanoseconds d, F handler) {
    auto at = std::chrono::steady_clock::now() + d;
    Case c;
    c.poll = [at, handler]() mutable -> std::function<void()> {
      if (std::chrono::steady_clock::now() < at) return nullptr;
      return handler;
    };
    c.deadline = at;
    cases_.push_back(std::move(c));
    return *this;
  }

  // Runs one handler. With no cases it returns at once.
  void Wait() {
    if (cases_.empty()) return;
    auto w = detail::Waiter::ForThisThread();
    std::optional<detail::TimePoint> deadline;
    for (auto& c : cases_) {
      if (c.add) c.add(w);
      if (c.deadline && (!deadline || *c.deadline < *deadline)) deadline = c.deadline;
    }
    thread_local std::minstd_rand rng{std::random_device{}()};
    size_t start = rng() % cases_.size();
    std::function<void()> fire;
    while (!fire) {
      for (size_t i = 0; i < cases_.size() && !fire; ++i) {
        fire = cases_[(start + i) % cases_.size()].poll();
      }
      if (!fire) w->Wait(deadline);
    }
    for (auto& c : cases_) {
      if (c.remove) c.remove(w);
    }
    fire();
  }

 private:
  struct Case {
    std::function<std::function<void()>()> poll;
    std::function<void(const std::shared_ptr<detail::Waiter>&)> add, remove;
    std::optional<detail::TimePoint> deadline;
  };
  std::vector<Case> cases_;
};

}  // namespace base
