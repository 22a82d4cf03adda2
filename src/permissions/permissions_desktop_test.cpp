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
  EXPECT_TRUE(AccessibilityGranted());
  {
    ScopedEnv none("DISPLAY", nullptr);
    EXPECT_FALSE(AccessibilityGranted());
  }
  {
    ScopedEnv gone("DISPLAY", ":97");  // no server there
    EXPECT_FALSE(AccessibilityGranted());
  }
}

TEST(PermissionsDesktopTest, MicrophoneIsPulseAudiosSource) {
  EXPECT_TRUE(MicrophoneGranted());
  EXPECT_TRUE(RequestMicrophoneAccess());
}

}  // namespace
}  // namespace permissions
