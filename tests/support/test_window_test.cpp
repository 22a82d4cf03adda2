#include "support/test_window.h"

#include <gtest/gtest.h>

namespace testsupport {
namespace {

// The oracle itself must be right before other tests lean on it.
TEST(TestWindow, ReportsWhatItHolds) {
  auto w = TestWindow::Create("oracle");
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ((*w)->EntryText(), "");
  ASSERT_TRUE((*w)->SetEntryText("héllo \"x\" 😀"));
  EXPECT_EQ((*w)->EntryText(), "héllo \"x\" 😀");
  ASSERT_TRUE((*w)->SetViewText("a\nb\tc"));
  EXPECT_EQ((*w)->ViewText(), "a\nb\tc");
  EXPECT_TRUE((*w)->FocusView());
  EXPECT_NE((*w)->WindowId(), 0u);
}

}  // namespace
}  // namespace testsupport
