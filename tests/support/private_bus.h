// Test support: a private D-Bus session bus in a scratch home, optionally with
// a real gnome-keyring secrets daemon on it, so credential tests never touch
// the user's own keyring. Both daemons are children of the test process,
// stopped when the object goes (and sent SIGTERM if the test dies).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "support/child_process.h"

namespace testsupport {

class PrivateBus {
 public:
  // Starts the bus; with_keyring also starts gnome-keyring-daemon's secrets
  // component on it, unlocked with an empty password, and waits until it
  // answers on the bus. Nothing is activated on demand on this bus.
  static base::Result<std::unique_ptr<PrivateBus>> Start(bool with_keyring);
  ~PrivateBus();

  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& Address() const { return address_; }
  const std::filesystem::path& Home() const { return home_; }

  // Points this process at the bus and the scratch home (DBUS_SESSION_BUS_ADDRESS,
  // HOME, XDG_*), so the system store uses them.
  void Export() const;

 private:
  PrivateBus() = default;
  base::Result<void> startBus();
  base::Result<void> startKeyring();

  std::filesystem::path scratch_, home_;
  std::string address_;
  // In this order, so the keyring stops before the bus it is on.
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> keyring_;
};

// One private bus for the whole test process, with or without a keyring:
// libsecret and GDBus keep one session-bus connection per process.
class BusEnvironment : public ::testing::Environment {
 public:
  explicit BusEnvironment(bool withKeyring) : withKeyring_(withKeyring) {}
  void SetUp() override {
    auto b = PrivateBus::Start(withKeyring_);
    ASSERT_TRUE(b.has_value()) << b.error().message();
    bus_ = std::move(*b);
    bus_->Export();
  }
  void TearDown() override { bus_.reset(); }

 private:
  bool withKeyring_;
  std::unique_ptr<PrivateBus> bus_;
};

}  // namespace testsupport
