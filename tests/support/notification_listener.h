// Test support: a notification service (org.freedesktop.Notifications) on the
// session bus that records each notification instead of showing it, so tests
// see exactly what the program posted.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace testsupport {

struct Notification {
  std::string appName, summary, body, category;
};

class NotificationListener {
 public:
  // Connects to the session bus at address and takes the service's name.
  static base::Result<std::unique_ptr<NotificationListener>> Start(const std::string& address);
  ~NotificationListener();  // releases the name

  NotificationListener(const NotificationListener&) = delete;
  NotificationListener& operator=(const NotificationListener&) = delete;

  // The next notification posted, or none within timeout.
  std::optional<Notification> Next(std::chrono::milliseconds timeout);

  struct Impl;

 private:
  explicit NotificationListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
