/*
 * Holds the fixed tables that turn XKB place names into virtual keycodes and list the keys a user
 * may choose. A chosen Key stores no number: Keycode() looks its PlaceName up in the same table
 * that serves ordinary keys, so the two agree. FindKey compares folded spellings, and builds its
 * error text from the list it searches.
 */
#include "hotkey/keys.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "base/format.h"

namespace hotkey {

namespace {

// Keys the controller's keycodes have no number for, above every X keycode.
constexpr int kOwnBase = 0x200;

// XKB key names to the virtual keycodes the controller speaks.
const std::unordered_map<std::string_view, int>& keyTable() {
  // clang-format off
  static const auto* table = new std::unordered_map<std::string_view, int>{
      {"AC01", 0},  {"AC02", 1},  {"AC03", 2},   {"AC04", 3},   {"AC06", 4},   {"AC05", 5},
      {"AB01", 6},  {"AB02", 7},  {"AB03", 8},   {"AB04", 9},   {"LSGT", 10},  {"AB05", 11},
      {"AD01", 12}, {"AD02", 13}, {"AD03", 14},  {"AD04", 15},  {"AD06", 16},  {"AD05", 17},
      {"AE01", 18}, {"AE02", 19}, {"AE03", 20},  {"AE04", 21},  {"AE06", 22},  {"AE05", 23},
      {"AE12", 24}, {"AE09", 25}, {"AE07", 26},  {"AE11", 27},  {"AE08", 28},  {"AE10", 29},
      {"AD12", 30}, {"AD09", 31}, {"AD07", 32},  {"AD11", 33},  {"AD08", 34},  {"AD10", 35},
      {"RTRN", 36}, {"AC09", 37}, {"AC07", 38},  {"AC11", 39},  {"AC08", 40},  {"AC10", 41},
      {"BKSL", 42}, {"AB08", 43}, {"AB10", 44},  {"AB06", 45},  {"AB07", 46},  {"AB09", 47},
      {"TAB", 48},  {"SPCE", 49}, {"TLDE", 50},  {"BKSP", 51},  {"ESC", 53},   {"RWIN", 54},
      {"LWIN", 55}, {"LFSH", 56}, {"CAPS", 57},  {"LALT", 58},  {"LCTL", 59},  {"RTSH", 60},
      {"RALT", 61}, {"RCTL", 62}, {"FK17", 64},  {"KPDL", 65},  {"KPMU", 67},  {"KPAD", 69},
      {"NMLK", 71}, {"KPDV", 75}, {"KPEN", 76},  {"KPSU", 78},  {"FK18", 79},  {"FK19", 80},
      {"KPEQ", 81}, {"KP0", 82},  {"KP1", 83},   {"KP2", 84},   {"KP3", 85},   {"KP4", 86},
      {"KP5", 87},  {"KP6", 88},  {"KP7", 89},   {"FK20", 90},  {"KP8", 91},   {"KP9", 92},
      {"FK05", 96}, {"FK06", 97}, {"FK07", 98},  {"FK03", 99},  {"FK08", 100}, {"FK09", 101},
      {"FK11", 103}, {"FK13", 105}, {"FK16", 106}, {"FK14", 107}, {"FK10", 109}, {"MENU", 110},
      {"COMP", 110}, {"FK12", 111}, {"FK15", 113}, {"INS", 114},  {"HOME", 115}, {"PGUP", 116},
      {"DELE", 117}, {"FK04", 118}, {"END", 119},  {"FK02", 120}, {"PGDN", 121}, {"FK01", 122},
      {"LEFT", 123}, {"RGHT", 124}, {"DOWN", 125}, {"UP", 126},
      {"SCLK", kOwnBase + 0}, {"PAUS", kOwnBase + 1}, {"FK21", kOwnBase + 2},
      {"FK22", kOwnBase + 3}, {"FK23", kOwnBase + 4}, {"FK24", kOwnBase + 5},
      // Other names the same keys go by.
      {"LMTA", 55}, {"RMTA", 54}, {"LVL3", 61},
  };
  // clang-format on
  return *table;
}

constexpr int kCapsLock = 57;

// The order matters: the first entry is the default, and error messages list the names in this
// order. Each PlaceName must be in keyTable, because Keycode() passes 0 as the X keycode and a
// missing name would silently become 0x100.
constexpr Key kKeys[] = {
    {"Right Alt", "alt", "RALT", "Alt_R"},
    {"Right Ctrl", "ctrl", "RCTL", "Control_R"},
    {"Menu", "", "COMP", "Menu"},
    {"Right Super", "super", "RWIN", "Super_R"},
    {"Scroll Lock", "", "SCLK", "Scroll_Lock"},
    {"Pause", "", "PAUS", "Pause"},
    {"F13", "", "FK13", "F13"},
    {"F14", "", "FK14", "F14"},
    {"F15", "", "FK15", "F15"},
    {"F16", "", "FK16", "F16"},
    {"F17", "", "FK17", "F17"},
    {"F18", "", "FK18", "F18"},
    {"F19", "", "FK19", "F19"},
    {"F20", "", "FK20", "F20"},
    {"F21", "", "FK21", "F21"},
    {"F22", "", "FK22", "F22"},
    {"F23", "", "FK23", "F23"},
    {"F24", "", "FK24", "F24"},
};

// Reduces a spelling to what counts for comparison: "Right-Alt", "RIGHT_ALT" and "right alt" all
// become "rightalt".
std::string fold(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '-' || c == '_') continue;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes of non-ASCII text can be.
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace

int VirtualKeycode(std::string_view name, int x_keycode) {
  if (auto it = keyTable().find(name); it != keyTable().end()) return it->second;
  // The mask keeps fallbacks within 0x100 to 0x1FF, clear of the table's real codes below and of
  // kOwnBase at 0x200 above. X keycode 248 becomes 504.
  return kUnmappedBase + (x_keycode & 0xFF);
}

bool IsUnreported(int keycode) { return keycode == kCapsLock; }

std::string Key::Spoken() const {
  return Word.empty() ? std::string(Name) : fmt::format("{} ({})", Name, Word);
}

std::span<const Key> Keys() { return kKeys; }

// The reference points into a constant table, so it stays valid for the whole run.
const Key& DefaultKey() { return kKeys[0]; }

base::Result<Key> FindKey(std::string_view name) {
  const std::string want = fold(name);
  for (const Key& k : kKeys) {
    // Input made up of nothing but separators folds to an empty string and is treated as unknown.
    // A match is returned as a copy.
    if (!want.empty() && fold(k.Name) == want) return k;
  }
  std::string names;
  for (const Key& k : kKeys) {
    if (!names.empty()) names += ", ";
    names += k.Name;
  }
  // The message quotes the name as the user wrote it, not the folded form.
  return base::Fail(
      base::Errorf("unknown hotkey {} — choose one of: {}", base::Quote(name), names));
}

}  // namespace hotkey
