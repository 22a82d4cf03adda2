// The keyboard injector over XTest.
//
// Characters the current keyboard map has are typed with their own keys (and
// Shift where their level needs it), whatever the layout. Any other character
// goes through a spare keycode (one without symbols) that is mapped to the
// character's keysym. Toolkits re-read the keymap lazily after a mapping
// change, so a spare keycode keeps its symbol for the whole burst and a little
// after it, and is reused for another symbol only after a short wait; every
// spare keycode is put back shortly after the last burst, and at destruction.
//
// Modifiers the user holds (the push-to-talk key itself, say) are released
// before typing, so the target sees plain keys; every key press posted here is
// noted in the synthetic-event ledger (synthetic.h) first.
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
    // How long spare keycodes stay mapped after the last burst.
    std::chrono::milliseconds restore_delay{50};
    // Before a spare keycode that was just typed gets a new symbol, the
    // target must have read the presses: the injector pings the active window
    // and waits for the answer, or waits this long when it does not answer
    // pings. Only text with more distinct unmapped symbols than spare keycodes
    // waits at all.
    std::chrono::milliseconds reuse_wait{150};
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
  // Puts every spare keycode back at once.
  void RestoreNow();

 private:
  struct Impl;
  explicit X11Injector(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace inject
