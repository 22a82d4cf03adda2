// Polling for what reaches another process asynchronously (key presses, the
// accessibility bus hearing where the focus is).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Calls f until it returns want, for at most limit; returns the last value.
template <typename T>
T Eventually(const std::function<T()>& f, const T& want,
             std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + limit;
  T got = f();
  while (got != want && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    got = f();
  }
  return got;
}

}  // namespace testsupport
