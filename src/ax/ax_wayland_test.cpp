// Accessibility text access against a native GTK window on headless sway:
// the polish path works as it does on X11. What the fields hold is checked
// through the test window's own pipe too.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "ax/ax.h"
#include "inject/inject_wayland.h"
#include "support/eventually.h"
#include "support/test_window.h"

namespace ax {
namespace {

using namespace std::chrono_literals;
using testsupport::TestWindow;
using Support = std::pair<bool, int64_t>;
using Value = std::pair<std::string, bool>;

TEST(AXWayland, ReadAndReplaceInTheFocusedFieldOfANativeWindow) {
  // A window is active only once the seat has a keyboard.
  auto keyboard = inject::WaylandInjector::Create({});
  ASSERT_TRUE(keyboard) << keyboard.error().message();
  auto w = TestWindow::Create("kelo-ax-wayland");
  ASSERT_TRUE(w) << w.error().message();

  ASSERT_TRUE((*w)->FocusEntry());
  ASSERT_TRUE((*w)->SetEntryText("héllo wörld"));
  EXPECT_EQ(testsupport::Eventually<Support>(checkPolishSupport, {true, 11}), Support(true, 11));
  ASSERT_TRUE((*keyboard)->PressShiftLeft(3));  // the selection starts 3 to the left
  EXPECT_EQ(testsupport::Eventually<Support>(checkPolishSupport, {true, 8}), Support(true, 8));
  EXPECT_TRUE(ReplaceText(6, 5, "wêlt 😀"));
  EXPECT_EQ((*w)->WaitEntryText("héllo wêlt 😀"), "héllo wêlt 😀");
  EXPECT_EQ(ReadValue(), Value("héllo wêlt 😀", true));

  ASSERT_TRUE((*w)->FocusView());
  const std::string before = "first line\nzweite Zeile ü\n";
  ASSERT_TRUE((*w)->SetViewText(before));
  EXPECT_EQ(testsupport::Eventually<Value>(ReadValue, {before, true}), Value(before, true));
  EXPECT_TRUE(ReplaceText(11, 6, "second"));
  EXPECT_TRUE(ReplaceText(0, 0, "→ "));
  const std::string want = "→ first line\nsecond Zeile ü\n";
  EXPECT_EQ((*w)->WaitViewText(want), want);
  EXPECT_EQ(ReadValue(), Value(want, true));
  // The caret ends after the inserted text, where streamed text continues.
  EXPECT_EQ(checkPolishSupport(), Support(true, 2));
  // And typing goes on from there.
  ASSERT_TRUE((*keyboard)->Type("x"));
  EXPECT_EQ((*w)->WaitViewText("→ x" + want.substr(4)), "→ x" + want.substr(4));
}

}  // namespace
}  // namespace ax
