#include "hotkey/hotkey.h"

#include <gtest/gtest.h>

namespace hotkey {
namespace {

TEST(VirtualKeycode, NamesThePlaceOnTheKeyboard) {
  struct Case {
    const char* name;
    int x_keycode;
    int want;
  };
  const Case cases[] = {
      {"RALT", 108, 61}, {"LVL3", 92, 61}, {"LALT", 64, 58},  {"LFSH", 50, 56},
      {"RTSH", 62, 60},  {"LCTL", 37, 59}, {"RCTL", 105, 62}, {"LWIN", 133, 55},
      {"RWIN", 134, 54}, {"CAPS", 66, 57}, {"AC01", 38, 0},   {"RTRN", 36, 36},
      {"LEFT", 113, 123}, {"BKSP", 22, 51},
      {"I248", 248, kUnmappedBase + 248},  // no virtual keycode: kept apart from all real ones
      {"", 300, kUnmappedBase + (300 & 0xFF)},
  };
  for (const auto& c : cases) EXPECT_EQ(VirtualKeycode(c.name, c.x_keycode), c.want) << c.name;
  EXPECT_TRUE(IsUnreported(57));
  EXPECT_FALSE(IsUnreported(61));
}

TEST(Queue, HoldsSixtyFourAndDropsTheRest) {
  auto& q = Queue();
  while (q.TryReceive().value) {
  }
  for (int i = 0; i < 65; ++i) goKeyEvent(i, kKeyDown);
  EXPECT_EQ(q.Size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(q.TryReceive().value, (Event{i, kKeyDown}));
  EXPECT_FALSE(q.TryReceive().value) << "the 65th event was dropped, not queued";
  goKeyEvent(0x12345, kKeyUp);
  EXPECT_EQ(q.TryReceive().value, (Event{0x2345, kKeyUp})) << "keycodes are kept to 16 bits";
}

}  // namespace
}  // namespace hotkey
