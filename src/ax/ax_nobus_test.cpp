// Runs with no accessibility bus to be found: no display, and a session bus
// address where nothing listens.
#include <gtest/gtest.h>

#include "ax/ax.h"

namespace ax {
namespace {

TEST(AXNoBus, EveryOperationGivesItsNegativeResult) {
  for (int i = 0; i < 2; ++i) {  // a failed connection is tried again, not left half-made
    EXPECT_EQ(checkPolishSupport(), std::make_pair(false, int64_t{0}));
    EXPECT_EQ(ReadValue(), std::make_pair(std::string(), false));
    EXPECT_FALSE(ReplaceText(0, 0, "x"));
    FocusedAccessor a;
    EXPECT_EQ(a.ReadValue(), std::make_pair(std::string(), false));
    EXPECT_FALSE(a.ReplaceRange(0, 1, "y"));
  }
}

}  // namespace
}  // namespace ax
