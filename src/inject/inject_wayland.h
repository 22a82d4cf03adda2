// The keyboard injector on Wayland compositors that offer the virtual-keyboard
// protocol (wlroots: sway, Hyprland, river, ...).
//
// One virtual keyboard lives as long as the injector: each new one makes the
// focused window lose and regain focus. Its keymap is ours: every burst is
// typed from a keymap holding exactly the characters it needs (one keycode per
// distinct code point, any Unicode), plus BackSpace, Left, Return and Tab.
//
// The protocol has no back-pressure: the compositor forwards key events to the
// target as fast as they come, and a target that falls behind is disconnected
// once its socket fills. Keys therefore go out in chunks at a bounded rate,
// each chunk confirmed by a round trip to the compositor before the next.
//
// The frontmost application is the activated toplevel's app_id, from the
// foreign-toplevel protocol when the compositor offers it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "inject/inject.h"
#include "inject/own_edits.h"

namespace inject {

class WaylandInjector : public KeyInjector {
 public:
  struct Options {
    std::string display;  // "" means $WAYLAND_DISPLAY (or wayland-0)
    // Which applications get Return presses for newlines (see RouteText).
    std::function<bool(std::string_view)> is_return_key_app = IsReturnKeyApp;
    // Pacing: at most `burst` characters go out at once, and the rest at
    // `chars_per_second`. A GTK window on headless sway reads 240-800
    // characters a second, depending on the load, and survives 500 sent at
    // once; 4,000 at once get it disconnected.
    int chars_per_second = 200;
    int burst = 200;
    // Characters per chunk between compositor round trips.
    int chunk = 40;
    // The longest wait for the compositor to answer a round trip.
    std::chrono::milliseconds compositor_wait{5000};
    // Where each burst is noted before it goes out, so the drift detector
    // knows its echo; nullptr notes nothing.
    OwnEdits* own = &Own();
  };

  // Fails when the compositor cannot be reached or offers no virtual keyboard
  // or seat; the error names what is missing.
  static base::Result<std::unique_ptr<WaylandInjector>> Create(Options options);
  ~WaylandInjector() override;

  // The KeyInjector operations log a failure (the compositor gone or not
  // answering) once; these say what happened. After a failure nothing more is
  // typed.
  base::Result<void> Type(std::string_view text);
  base::Result<void> PressBackspace(int count);
  base::Result<void> PressShiftLeft(int count);

  void TypeString(std::string_view text) override;
  void Backspace(int count) override;
  void ShiftLeftN(int count) override;
  std::string FrontmostBundleID() override;

  // Whether the compositor offers the foreign-toplevel protocol.
  bool HasToplevels();
  // How many keymaps this injector has uploaded.
  size_t KeymapUploads();

  struct Impl;  // defined beside the protocol listeners that fill it

 private:
  explicit WaylandInjector(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace inject
