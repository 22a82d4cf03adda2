/*
 * Builds the per-keycode tables the listeners index on each key event, and tells them when to
 * build them again. Read starts from fallback numbers and refines them with XKB names, the
 * modifier map and keysyms, as far as the server supplies each.
 */
#include "hotkey/keymap_x11.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <string>

#include "x11/keymap.h"

namespace hotkey {

KeyboardMap KeyboardMap::Read(Display* d, const Key& chosen) {
  KeyboardMap m;
  // Filled first, so that an early return still leaves each keycode with a distinct number.
  for (int kc = 0; kc < kKeycodes; ++kc) m.keycode[kc] = VirtualKeycode("", kc);
  const KeySym chosenSym = XStringToKeysym(std::string(chosen.Keysym).c_str());
  const int chosenCode = chosen.Keycode();

  x11::KeyboardDescPtr xkb(
      XkbGetMap(d, XkbKeySymsMask | XkbKeyTypesMask | XkbModifierMapMask, XkbUseCoreKbd));
  if (!xkb) return m;
  const bool named =
      XkbGetNames(d, XkbKeyNamesMask | XkbKeyAliasesMask, xkb.get()) == Success && xkb->names;
  for (int kc = xkb->min_key_code; kc <= xkb->max_key_code && kc < kKeycodes; ++kc) {
    std::string_view name;
    if (named) {
      // XKB names fill up to four bytes and need not end in NUL.
      const char* n = xkb->names->keys[kc].name;
      name = std::string_view(n, strnlen(n, XkbKeyNameLength));
      m.keycode[kc] = VirtualKeycode(name, kc);
    }
    bool isChosen = !name.empty() && name == chosen.PlaceName;
    bool isModifier = xkb->map->modmap && xkb->map->modmap[kc] != 0;
    // The first level of each group is what the key is; the rest are what
    // it types with other modifiers held.
    for (int g = 0; g < XkbKeyNumGroups(xkb, kc); ++g) {
      KeySym sym = XkbKeySymEntry(xkb, kc, 0, g);
      if (x11::IsModifierKeysym(sym)) isModifier = true;
      // Without the NoSymbol test, an unknown keysym name would match every key with an empty
      // first level.
      if (chosenSym != NoSymbol && sym == chosenSym) isChosen = true;
    }
    m.modifier[kc] = isModifier;
    if (isChosen) {
      m.hotkey[kc] = true;
      // Overrides the number of the key's place: a backslash key remapped to F13 reports 105, not
      // 42.
      m.keycode[kc] = chosenCode;
    }
  }
  return m;
}

int WatchKeymap(Display* d) {
  int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(d, &opcode, &event, &error, &major, &minor)) return -1;
  const unsigned long mask = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
  XkbSelectEvents(d, XkbUseCoreKbd, mask, mask);
  return event;
}

bool IsKeymapChange(const XEvent& ev, int xkb_event_base) {
  // MappingPointer concerns mouse buttons, not keys.
  if (ev.type == MappingNotify) return ev.xmapping.request != MappingPointer;
  if (xkb_event_base < 0 || ev.type != xkb_event_base) return false;
  const auto* x = reinterpret_cast<const XkbAnyEvent*>(&ev);
  return x->xkb_type == XkbNewKeyboardNotify || x->xkb_type == XkbMapNotify;
}

}  // namespace hotkey
