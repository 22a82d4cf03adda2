// Input control on the headless sway desktop.
#include <gtest/gtest.h>

#include "permissions/permissions.h"

namespace permissions {
namespace {

TEST(PermissionsWaylandTest, SwayOffersInputControlAndNoXServerDoes) {
  EXPECT_TRUE(AccessibilityGranted(InputLayer::kWayland));
  EXPECT_FALSE(AccessibilityGranted(InputLayer::kX11)) << "the desktop has no X server";
}

}  // namespace
}  // namespace permissions
