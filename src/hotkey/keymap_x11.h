// The keyboard map as the key listeners (hotkey, drift) read it, by keycode,
// and the notifications that say it changed.
#pragma once

#include <X11/Xlib.h>

#include <array>

#include "hotkey/keys.h"

namespace hotkey {

struct KeyboardMap {
  static constexpr int kKeycodes = 256;
  // X keycode → virtual keycode; the chosen push-to-talk key's keys all map
  // to its keycode.
  std::array<int, kKeycodes> keycode{};
  // By what the key does: a modifier keysym in any group, or a place in the
  // server's modifier map.
  std::array<bool, kKeycodes> modifier{};
  // The keys that are the chosen push-to-talk key.
  std::array<bool, kKeycodes> hotkey{};

  // Reads the server's current map. Keys it cannot name keep a keycode of
  // their own (kUnmappedBase + X keycode) and count as no modifier.
  static KeyboardMap Read(Display* d, const Key& chosen);
};

// Asks the server to tell d of keymap changes; returns XKB's event base, or
// -1 when the server has no XKB (core MappingNotify still arrives).
int WatchKeymap(Display* d);

// Whether ev says the keymap changed.
bool IsKeymapChange(const XEvent& ev, int xkb_event_base);

}  // namespace hotkey
