// kelo-wlkey: plays the user at the keyboard of a Wayland compositor through
// a virtual keyboard of its own with an ordinary "us" keymap, so tests and
// the demo press keys (Alt_R, a, ...) the way a user does, compositor key
// bindings included.
//
//   kelo-wlkey press|release|tap KEYSYM [press|release|tap KEYSYM ...]
//   kelo-wlkey -     the same commands, one per line on standard input; each
//                    is answered "ok" or "error: ..." once the compositor has
//                    seen it. The keyboard lives until standard input ends.
//   kelo-wlkey --layout de ...   another layout than "us"
// A KEYSYM of the form code:108 names the key by its XKB keycode instead.
//
// A new virtual keyboard makes the focused window lose and regain focus, so a
// test keeps one player running rather than starting one per key.
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "wayland/virtual-keyboard-unstable-v1-client-protocol.h"

namespace {

struct Globals {
  wl_seat* seat = nullptr;
  zwp_virtual_keyboard_manager_v1* manager = nullptr;
};

void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto* g = static_cast<Globals*>(data);
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && !g->seat) {
    g->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
    g->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
  }
}
void onGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

class Player {
 public:
  bool Open(const std::string& layout, std::string& error) {
    display_ = wl_display_connect(nullptr);
    if (!display_) return (error = "cannot connect to the Wayland compositor", false);
    wl_registry* registry = wl_display_get_registry(display_);
    wl_registry_add_listener(registry, &kRegistryListener, &globals_);
    if (wl_display_roundtrip(display_) < 0)
      return (error = "the compositor does not answer", false);
    if (!globals_.seat || !globals_.manager) {
      return (error = "the compositor offers no seat or no virtual keyboard", false);
    }
    xkb_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_rule_names names{"evdev", "pc105", layout.c_str(), "", ""};
    keymap_ = xkb_ ? xkb_keymap_new_from_names(xkb_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
    if (!keymap_) return (error = "xkbcommon cannot build the us keymap", false);
    state_ = xkb_state_new(keymap_);
    keyboard_ =
        zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(globals_.manager, globals_.seat);
    char* text = xkb_keymap_get_as_string(keymap_, XKB_KEYMAP_FORMAT_TEXT_V1);
    size_t size = std::strlen(text) + 1;
    int fd = memfd_create("kelo-wlkey", MFD_CLOEXEC);
    bool written = fd >= 0 && write(fd, text, size) == static_cast<ssize_t>(size);
    std::free(text);
    if (!written) return (error = "cannot write the keymap", false);
    zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<uint32_t>(size));
    close(fd);
    if (wl_display_roundtrip(display_) < 0) return (error = "the compositor went away", false);
    return true;
  }

  // One command: "press Alt_R", "tap a".
  bool Run(const std::string& action, const std::string& name, std::string& error) {
    const bool press = action == "press" || action == "tap";
    const bool release = action == "release" || action == "tap";
    if (!press && !release) return (error = "unknown action \"" + action + "\"", false);
    xkb_keycode_t code = XKB_KEYCODE_INVALID;
    if (name.rfind("code:", 0) == 0) {
      code = static_cast<xkb_keycode_t>(std::atoi(name.c_str() + 5));
      if (!xkb_keymap_key_get_name(keymap_, code)) code = XKB_KEYCODE_INVALID;
    } else {
      xkb_keysym_t sym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS);
      if (sym == XKB_KEY_NoSymbol) {
        sym = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_CASE_INSENSITIVE);
      }
      if (sym != XKB_KEY_NoSymbol) code = keycodeOf(sym);
    }
    if (code == XKB_KEYCODE_INVALID) return (error = "no key types \"" + name + "\"", false);
    if (press) key(code, true);
    if (release) key(code, false);
    if (wl_display_roundtrip(display_) < 0) return (error = "the compositor went away", false);
    return true;
  }

 private:
  // The key whose first level is sym on the first group.
  xkb_keycode_t keycodeOf(xkb_keysym_t sym) const {
    for (xkb_keycode_t kc = xkb_keymap_min_keycode(keymap_); kc <= xkb_keymap_max_keycode(keymap_);
         ++kc) {
      const xkb_keysym_t* syms = nullptr;
      int n = xkb_keymap_key_get_syms_by_level(keymap_, kc, 0, 0, &syms);
      for (int i = 0; i < n; ++i) {
        if (syms[i] == sym) return kc;
      }
    }
    return XKB_KEYCODE_INVALID;
  }

  // The key, then the modifiers it leaves, as a keyboard driver reports them.
  void key(xkb_keycode_t code, bool down) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - epoch_);
    zwp_virtual_keyboard_v1_key(
        keyboard_, static_cast<uint32_t>(ms.count()), code - 8,
        down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    xkb_state_update_key(state_, code, down ? XKB_KEY_DOWN : XKB_KEY_UP);
    zwp_virtual_keyboard_v1_modifiers(
        keyboard_, xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED),
        xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
        xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED),
        xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE));
  }

  std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
  wl_display* display_ = nullptr;
  Globals globals_;
  xkb_context* xkb_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  xkb_state* state_ = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
};

int usage() {
  std::fprintf(stderr,
               "usage: kelo-wlkey [--layout XKB] press|release|tap KEYSYM [...] | kelo-wlkey "
               "[--layout XKB] -\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string layout = "us";
  if (argc >= 3 && std::strcmp(argv[1], "--layout") == 0) {
    layout = argv[2];
    argv[2] = argv[0];
    argv += 2;
    argc -= 2;
  }
  const bool interactive = argc == 2 && std::strcmp(argv[1], "-") == 0;
  if (!interactive && (argc < 3 || argc % 2 == 0)) return usage();
  Player player;
  std::string error;
  if (!player.Open(layout, error)) {
    std::fprintf(stderr, "kelo-wlkey: %s\n", error.c_str());
    return 1;
  }
  if (!interactive) {
    for (int i = 1; i + 1 < argc; i += 2) {
      if (!player.Run(argv[i], argv[i + 1], error)) {
        std::fprintf(stderr, "kelo-wlkey: %s\n", error.c_str());
        return 1;
      }
    }
    return 0;
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string action, name, extra;
    words >> action >> name >> extra;
    if (action.empty()) continue;
    if (name.empty() || !extra.empty()) {
      std::cout << "error: expected ACTION KEYSYM" << std::endl;
    } else if (player.Run(action, name, error)) {
      std::cout << "ok" << std::endl;
    } else {
      std::cout << "error: " << error << std::endl;
      if (error == "the compositor went away") return 1;
    }
  }
  return 0;
}
