// The keyboard injector over XTest.
//
// Characters the current keyboard map has, at any level of the current group,
// are typed with their own keys and that level's modifiers (Shift, AltGr,
// Level5); keypad keys are never used for text. Any other character goes
// through a spare keycode (one without symbols) mapped to the character's
// keysym. Toolkits look a key's symbol up when they read the press, not when
// it is sent, so a spare keycode keeps its symbol while the target may still
// read a press of it: spare keycodes stay mapped across bursts, are reused
// least-recently-used, get a new symbol only after the target has answered a
// round trip (or, when it cannot, after a wait and never while its process is
// stopped), and are put back only when typing has been idle for a while.
// Every change is one mapping request, since each makes every X client (the
// window manager too) re-read the keymap. The tables follow keymap changes
// (setxkbmap, a new keyboard).
//
// Modifiers the user holds (the push-to-talk key itself, say) are released
// before typing, so the target sees plain keys; every key press posted here is
// noted in the synthetic-event ledger (x11/ledger.h) first.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "inject/inject.h"

namespace inject {

class X11Injector : public KeyInjector {
 public:
  struct Options {
    std::string display;  // "" means $DISPLAY
    // Which applications get Return presses for newlines (see RouteText).
    std::function<bool(std::string_view)> is_return_key_app = IsReturnKeyApp;
    // How long typing must be idle before spare keycodes are put back.
    std::chrono::milliseconds restore_delay{3000};
    // Before a spare keycode that was just typed gets a new symbol, the
    // target must have read the presses: the injector pings the target window
    // and waits for the answer, or waits this long when it does not answer
    // pings. Only text with more distinct unmapped symbols than spare keycodes
    // waits at all.
    std::chrono::milliseconds reuse_wait{1000};
    // The longest wait for a target that is slow to answer or stopped.
    std::chrono::milliseconds target_wait{10000};
  };

  // Fails when the display cannot be opened or lacks XTEST or XKB; the error
  // names what is missing.
  static base::Result<std::unique_ptr<X11Injector>> Create(Options options);
  ~X11Injector() override;

  void TypeString(std::string_view text) override;
  void Backspace(int count) override;
  void ShiftLeftN(int count) override;
  std::string FrontmostBundleID() override;

  // How many spare keycodes carry a symbol of ours right now.
  size_t RemappedKeys();
  // How many keymap change requests this injector has sent.
  size_t KeymapChanges();
  // Puts every spare keycode back at once.
  void RestoreNow();

 private:
  struct Impl;
  explicit X11Injector(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace inject
