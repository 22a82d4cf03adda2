// The two checks against the headless desktop's X server and PulseAudio.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "permissions/permissions.h"

namespace permissions {
namespace {

// Sets a variable for the test's scope (unset when value is null).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PermissionsDesktopTest, InputControlNeedsTheDisplay) {
  EXPECT_TRUE(AccessibilityGranted(InputLayer::kX11));
  {
    ScopedEnv none("DISPLAY", nullptr);
    EXPECT_FALSE(AccessibilityGranted(InputLayer::kX11));
  }
  {
    ScopedEnv gone("DISPLAY", ":97");  // no server there
    EXPECT_FALSE(AccessibilityGranted(InputLayer::kX11));
  }
  // An X server is no Wayland compositor.
  ScopedEnv noCompositor("WAYLAND_DISPLAY", "/nonexistent/wayland-9");
  EXPECT_FALSE(AccessibilityGranted(InputLayer::kWayland));
}

TEST(PermissionsDesktopTest, MicrophoneIsPulseAudiosSource) {
  EXPECT_TRUE(MicrophoneGranted());
  EXPECT_TRUE(RequestMicrophoneAccess());
}

}  // namespace
}  // namespace permissions
