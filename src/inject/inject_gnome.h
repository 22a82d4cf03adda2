// The keyboard injector on GNOME under Wayland: mutter's own remote-desktop
// interface (org.gnome.Mutter.RemoteDesktop on the session bus).
//
// One remote-desktop session lives as long as the injector. Mutter asks no
// consent for it (the portal's RemoteDesktop of GNOME 43 asks at every start,
// which would make a daemon unusable); in exchange any program on the user's
// session bus may open one, as it may the portal's. The session belongs to the
// bus connection that created it, so the injector keeps a connection of its
// own and the session ends with it.
//
// Mutter types a keysym only when the active layout has a key for it (others
// are dropped without a word), so the injector reads the layout from the
// compositor: characters the layout types go as keysyms, the rest are
// inserted into the focused field through the accessibility interface, and
// fail with an error where that cannot be done. Nothing is dropped silently.
//
// Pacing: a target that stops reading while keys queue up for it is
// disconnected by the compositor. Keys go out in small bursts, each waiting
// for mutter's replies; the focused application then answers accessibility
// calls, one for each key event it has been sent, so that no more than a few
// dozen key events ever wait for it, however long it stalls.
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

class GnomeInjector : public KeyInjector {
 public:
  struct Options {
    std::string bus_address;  // "" means the session bus
    std::string display;      // the Wayland socket for the layout; "" means $WAYLAND_DISPLAY
    std::function<bool(std::string_view)> is_return_key_app = IsReturnKeyApp;
    // What reaches the focused field through the accessibility interface.
    AccessibleTarget target;
    // Key events per burst: a press and a release each, and Shift's.
    int burst = 8;
    // The longest wait for one of mutter's replies.
    std::chrono::milliseconds reply_wait{5000};
    // The longest wait for a target that answered before and has stopped
    // answering; the keys then go on, paced as for a target that never answers.
    std::chrono::milliseconds stall_wait{20000};
    // Where each burst is noted before it goes out; nullptr notes nothing.
    OwnEdits* own = &Own();
  };

  // Fails when mutter's interface cannot be reached or the session does not
  // start; the error says which.
  static base::Result<std::unique_ptr<GnomeInjector>> Create(Options options);
  ~GnomeInjector() override;

  // The KeyInjector operations log a failure once; these say what happened.
  // After the session has closed (the user ended it from the desktop, or mutter
  // went away) nothing more is typed.
  base::Result<void> Type(std::string_view text);
  base::Result<void> PressBackspace(int count);
  base::Result<void> PressShiftLeft(int count);

  void TypeString(std::string_view text) override;
  void Backspace(int count) override;
  void ShiftLeftN(int count) override;
  std::string FrontmostBundleID() override;

  // Whether the session is started and has not closed.
  bool Started();
  // Whether the active layout types c as a key (it goes as a keysym).
  bool OnLayout(char32_t c);

  struct Impl;

 private:
  explicit GnomeInjector(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace inject
