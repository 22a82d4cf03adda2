// The keyboard map as XKB describes it, and which of its keys are modifiers.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <bitset>

#include "base/unique_c_ptr.h"

namespace x11 {

inline void FreeKeyboard(XkbDescPtr xkb) { XkbFreeKeyboard(xkb, 0, True); }
using KeyboardDescPtr = base::UniqueCPtr<XkbDescRec, FreeKeyboard>;

// Whether a keysym is a modifier: Shift, Control, Caps/Shift Lock, Meta, Alt,
// Super, Hyper, ISO_Level3/Level5 Shift, Latch or Lock, Mode_switch,
// Num Lock and the group shifts and locks.
bool IsModifierKeysym(KeySym ks);

// Keycodes that are modifiers: any key with a modifier keysym at some level of
// some group, or with a place in the modifier map. On most European layouts
// Right Alt is ISO_Level3_Shift and reaches the modifier map only through its
// action, so the map alone misses it. xkb needs XkbKeySymsMask and
// XkbModifierMapMask. Rebuild it when the keymap changes (MappingNotify,
// XkbMapNotify, XkbNewKeyboardNotify).
std::bitset<256> ModifierKeycodes(XkbDescPtr xkb);
// The same, for the core keyboard's current keymap; all false when it cannot be read.
std::bitset<256> ModifierKeycodes(Display* d);

}  // namespace x11
