// The keys as the controller sees them: virtual keycodes by the key's place
// on the keyboard, and the keys a user may choose as the push-to-talk key.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hotkey {

inline constexpr int kRightAlt = 61;

// The virtual keycode for a key, by its XKB key name ("RALT", "AC01"), which
// names the key's place on the keyboard whatever the layout. Keys without a
// virtual keycode get kUnmappedBase plus their X keycode.
inline constexpr int kUnmappedBase = 0x100;
int VirtualKeycode(std::string_view xkb_key_name, int x_keycode);

// Keys that are never reported (Caps Lock).
bool IsUnreported(int virtual_keycode);

// A key that may be the push-to-talk key.
struct Key {
  std::string_view Name;       // as the user sees and writes it: "Right Alt"
  std::string_view Word;       // the modifier's short word in "hold Right Alt (alt)", or ""
  std::string_view PlaceName;  // its place on the keyboard, as XKB names it: "RALT"
  // A key remapped to produce this keysym (by name, "F13") counts as this
  // key too, wherever it sits.
  std::string_view Keysym;
  int Keycode() const { return VirtualKeycode(PlaceName, 0); }
  // "Right Alt (alt)", "F13": the key as the texts that name it show it.
  std::string Spoken() const;
  bool operator==(const Key& o) const { return Name == o.Name; }
};

// Right Alt first (the default), then the rest in the order offered.
std::span<const Key> Keys();
const Key& DefaultKey();

// The key of that name, ignoring case, spaces, '-' and '_' ("right-alt",
// "f13"). Fails with: unknown hotkey "X" — choose one of: Right Alt, ...
base::Result<Key> FindKey(std::string_view name);

}  // namespace hotkey
