/*
 * Finds the modifier keys of a keymap, by the modifier map first and by the keysyms of each
 * remaining key.
 */
#include "x11/keymap.h"

#include <X11/keysym.h>

namespace x11 {

bool IsModifierKeysym(KeySym ks) {
  // Shift_L .. Hyper_R, and the ISO lock, level and group keys (XK_ISO_Lock ..
  // XK_ISO_Level5_Lock); Xlib's IsModifierKey leaves Level5 out.
  if (ks >= XK_Shift_L && ks <= XK_Hyper_R) return true;
  if (ks >= XK_ISO_Lock && ks <= XK_ISO_Level5_Lock) return true;
  return ks == XK_Mode_switch || ks == XK_Num_Lock;
}

std::bitset<256> ModifierKeycodes(XkbDescPtr xkb) {
  std::bitset<256> out;
  if (!xkb || !xkb->map) return out;
  for (int kc = xkb->min_key_code; kc <= xkb->max_key_code && kc < 256; ++kc) {
    // A nonzero entry settles it without looking at the keysyms.
    if (xkb->map->modmap && xkb->map->modmap[kc] != 0) {
      out.set(kc);
      continue;
    }
    // Counts the symbols of all groups together: two groups four levels wide give 8, so one loop
    // covers every level.
    const int n = XkbKeyNumSyms(xkb, kc);
    const KeySym* syms = XkbKeySymsPtr(xkb, kc);
    for (int i = 0; i < n; ++i) {
      if (IsModifierKeysym(syms[i])) {
        out.set(kc);
        break;
      }
    }
  }
  return out;
}

std::bitset<256> ModifierKeycodes(Display* d) {
  KeyboardDescPtr xkb(XkbGetMap(d, XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd));
  return ModifierKeycodes(xkb.get());
}

}  // namespace x11
