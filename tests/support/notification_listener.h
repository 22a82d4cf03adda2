// Test support: a notification service (org.freedesktop.Notifications) on the
// session bus that records each notification instead of showing it, so tests
// see exactly what the program posted.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace testsupport {

struct Notification {
  std::string appName, summary, body, category;
  uint32_t id = 0;                   // as the service answered, from 1 on
  std::vector<std::string> actions;  // key, label, key, label, ...
};

class NotificationListener {
 public:
  // Connects to the session bus at address and takes the service's name; it
  // tells clients it has the capabilities given.
  static base::Result<std::unique_ptr<NotificationListener>> Start(
      const std::string& address, std::vector<std::string> capabilities = {"body"});
  ~NotificationListener();  // releases the name

  NotificationListener(const NotificationListener&) = delete;
  NotificationListener& operator=(const NotificationListener&) = delete;

  // The next notification posted, or none within timeout.
  std::optional<Notification> Next(std::chrono::milliseconds timeout);

  // Tells the clients that the user pressed the button of notification id
  // whose key is action, as a service does (the ActionInvoked signal).
  base::Result<void> InvokeAction(uint32_t id, const std::string& action);

  struct Impl;

 private:
  explicit NotificationListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
