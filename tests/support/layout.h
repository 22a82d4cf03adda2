// The headless desktop's keyboard layout, switched for one test as a user
// would with setxkbmap, and back to "us" after it. Include after the X11
// headers' users (it includes XKBlib).
#pragma once

#include <X11/XKBlib.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace testsupport {

class ScopedLayout {
 public:
  explicit ScopedLayout(const std::string& layout, const std::string& variant = "") {
    ok_ = SetLayout(layout, variant);
  }
  ~ScopedLayout() { SetLayout("us"); }
  ScopedLayout(const ScopedLayout&) = delete;
  ScopedLayout& operator=(const ScopedLayout&) = delete;
  bool ok() const { return ok_; }

  static bool SetLayout(const std::string& layout, const std::string& variant = "") {
    std::vector<std::string> args = {"setxkbmap", "-layout", layout};
    if (!variant.empty()) args.insert(args.end(), {"-variant", variant});
    return RunCommand(args) == 0;
  }

 private:
  bool ok_ = false;
};

// The X keycode of the key with this XKB name ("RALT", "FK13"), 0 when the
// keyboard has none.
inline int KeycodeNamed(Display* d, std::string_view name) {
  int found = 0;
  if (XkbDescPtr xkb = XkbGetMap(d, 0, XkbUseCoreKbd)) {
    if (XkbGetNames(d, XkbKeyNamesMask, xkb) == Success && xkb->names) {
      for (int kc = xkb->min_key_code; kc <= xkb->max_key_code && !found; ++kc) {
        const char* n = xkb->names->keys[kc].name;
        if (std::string_view(n, strnlen(n, XkbKeyNameLength)) == name) found = kc;
      }
    }
    XkbFreeKeyboard(xkb, 0, True);
  }
  return found;
}

}  // namespace testsupport
