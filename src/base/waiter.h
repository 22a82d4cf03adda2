// The wake-up plumbing shared by Channel, Context and Select. Not for use
// outside base: hand-over between threads goes through those three.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace base::detail {

using TimePoint = std::chrono::steady_clock::time_point;

// One blocked thread. A notification that arrives before the thread sleeps is
// remembered, so a waiter registered before checking its condition never
// misses a wake-up.
class Waiter {
 public:
  void Notify() {
    {
      std::lock_guard<std::mutex> l(m_);
      signaled_ = true;
    }
    cv_.notify_one();
  }
  // Returns when notified or at the deadline; clears the notification.
  void Wait(std::optional<TimePoint> deadline) {
    std::unique_lock<std::mutex> l(m_);
    if (deadline) {
      cv_.wait_until(l, *deadline, [&] { return signaled_; });
    } else {
      cv_.wait(l, [&] { return signaled_; });
    }
    signaled_ = false;
  }
  // The calling thread's own waiter: a thread blocks on one thing at a time.
  static std::shared_ptr<Waiter> ForThisThread() {
    thread_local std::shared_ptr<Waiter> w = std::make_shared<Waiter>();
    return w;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool signaled_ = false;
};

// The waiters registered with one source. The source calls NotifyAll after
// any change that might make a waiter's condition true.
class Notifier {
 public:
  void Add(const std::shared_ptr<Waiter>& w) {
    std::lock_guard<std::mutex> l(m_);
    waiters_.push_back(w);
  }
  void Remove(const std::shared_ptr<Waiter>& w) {
    std::lock_guard<std::mutex> l(m_);
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it != waiters_.end()) waiters_.erase(it);
  }
  void NotifyAll() {
    std::lock_guard<std::mutex> l(m_);
    for (auto& w : waiters_) w->Notify();
  }

 private:
  std::mutex m_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace base::detail
