/*
 * Pins down which number a key gets, which spellings choose a hotkey, and what becomes of events
 * that nobody reads. The first two tests are plain lookups. The last one feeds goKeyEvent and
 * reads the results back through Queue(), which is shared state, so it has to empty the queue
 * before it counts.
 */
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
  // Names in the key table give fixed numbers. The last two rows fall back to 0x100 plus the low
  // byte of the X keycode: 248 gives 504, while 300 is first cut to 44 and so comes out as 300
  // again.
  const Case cases[] = {
      {"RALT", 108, 61},
      {"LVL3", 92, 61},
      {"LALT", 64, 58},
      {"LFSH", 50, 56},
      {"RTSH", 62, 60},
      {"LCTL", 37, 59},
      {"RCTL", 105, 62},
      {"LWIN", 133, 55},
      {"RWIN", 134, 54},
      {"CAPS", 66, 57},
      {"AC01", 38, 0},
      {"RTRN", 36, 36},
      {"LEFT", 113, 123},
      {"BKSP", 22, 51},
      {"COMP", 135, 110},
      {"FK13", 191, 105},
      {"I248", 248, kUnmappedBase + 248},  // no virtual keycode: kept apart from all real ones
      {"", 300, kUnmappedBase + (300 & 0xFF)},
  };
  for (const auto& c : cases) EXPECT_EQ(VirtualKeycode(c.name, c.x_keycode), c.want) << c.name;
  EXPECT_TRUE(IsUnreported(57));
  EXPECT_FALSE(IsUnreported(61));
}

TEST(FindKey, AcceptsEachChoiceHoweverItIsWritten) {
  struct Case {
    const char* written;
    const char* name;
    int keycode;
  };
  const Case cases[] = {
      {"Right Alt", "Right Alt", 61},
      {"right-alt", "Right Alt", 61},
      {"RIGHT_ALT", "Right Alt", 61},
      {"rightalt", "Right Alt", 61},
      {"Right Ctrl", "Right Ctrl", 62},
      {"menu", "Menu", 110},
      {"Right Super", "Right Super", 54},
      {"scroll lock", "Scroll Lock", kUnmappedBase + 0x100},
      {"Pause", "Pause", kUnmappedBase + 0x101},
      {"F13", "F13", 105},
      {"f20", "F20", 90},
      {"F24", "F24", kUnmappedBase + 0x105},
  };
  for (const auto& c : cases) {
    auto k = FindKey(c.written);
    ASSERT_TRUE(k) << c.written << ": " << k.error().message();
    EXPECT_EQ(k->Name, c.name);
    EXPECT_EQ(k->Keycode(), c.keycode) << c.written;
  }
  EXPECT_EQ(DefaultKey().Name, "Right Alt");
  // Six named keys plus the twelve from F13 to F24.
  EXPECT_EQ(Keys().size(), 18u);
  EXPECT_EQ(DefaultKey().Spoken(), "Right Alt (alt)");
  EXPECT_EQ(FindKey("F13")->Spoken(), "F13");

  // Case, spaces, '-' and '_' are forgiven but other characters are not, so the '!' spoils an
  // otherwise good name.
  for (const char* bad : {"", "Left Alt", "F25", "AltGr", "Right Alt!"}) {
    auto k = FindKey(bad);
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error().message(),
              fmt::format("unknown hotkey \"{}\" — choose one of: Right Alt, Right Ctrl, Menu, "
                          "Right Super, Scroll Lock, Pause, F13, F14, F15, F16, F17, F18, F19, "
                          "F20, F21, F22, F23, F24",
                          bad));
  }
}

TEST(Queue, HoldsSixtyFourAndDropsTheRest) {
  auto& q = Queue();
  while (q.TryReceive().value) {
  }
  for (int i = 0; i < 65; ++i) goKeyEvent(i, kKeyDown);
  EXPECT_EQ(q.Size(), 64u);
  // The oldest 64 survive, in the order they were sent.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(q.TryReceive().value, (Event{i, kKeyDown}));
  EXPECT_FALSE(q.TryReceive().value) << "the 65th event was dropped, not queued";
  goKeyEvent(0x12345, kKeyUp);
  EXPECT_EQ(q.TryReceive().value, (Event{0x2345, kKeyUp})) << "keycodes are kept to 16 bits";
  goKeyEvent(61, kKeyDown, true);
  EXPECT_EQ(q.TryReceive().value, (Event{61, kKeyDown, true}));
}

}  // namespace
}  // namespace hotkey
