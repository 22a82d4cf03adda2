// The drift detector: notices the user moving on while the program types
// (a click, a typed key, another window activated) and reports it on a
// one-slot queue, so the controller can cancel the running dictation.
//
//   auto q = drift::Start();   // once, by the controller
//   drift::Enable();           // at a session's start: clears stale drift
//   ...                        // (*q)->Receive(ctx) yields Event{KindKey}, ...
//   drift::Disable();          // on every way out of the session
//
// Key and mouse drift are reported only while enabled; focus drift always.
// The program's own synthetic keys are never drift (x11/ledger.h), nor
// are modifiers or the push-to-talk key, whatever the layout makes of them.
//
// On Wayland no client sees another's keys or clicks: there the focused
// application's own accessibility events stand in (text inserted or deleted,
// the caret moved, which is what a click does), less the echo of what the
// injector typed (inject/own_edits.h).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/error.h"
#include "hotkey/keys.h"
#include "inject/own_edits.h"

namespace drift {

enum Kind : int { KindKey = 0, KindMouse = 1, KindFocus = 2 };

// "key", "mouse", "focus"; "?" for any other value.
std::string String(Kind kind);

struct Event {
  Kind kind = KindKey;
  bool operator==(const Event&) const = default;
};

// The process-wide queue: one slot, never closed.
base::Channel<Event>& Queue();

// Starts the detector of the session's desktop layer (inject/backend.h) and
// returns the queue. A later call returns the same queue and starts nothing;
// after a failure a later call tries again. The error says what is missing,
// in the form "drift: XInput2 event listener failed — DISPLAY is not set: run
// kelo in an X11 session whose X server has XInput 2.2" (on Wayland: "drift:
// Wayland focus listener failed — ...").
base::Result<base::Channel<Event>*> Start(const hotkey::Key& hotkey = hotkey::DefaultKey());

// From now on pressing key is no drift, and the old key is; for a
// push-to-talk key switched while running.
void SetHotkey(const hotkey::Key& key);

// Throws away drift still waiting in the queue, then reports key and mouse drift.
void Enable();
// Stops reporting key and mouse drift.
void Disable();

// Offers an event without waiting; dropped when one is already waiting.
void tryEmit(base::Channel<Event>& queue, Event e);

// One detector on one display. Start() runs one for the process with Queue()
// and the process-wide enabled flag.
class Detector {
 public:
  struct Options {
    std::string display;                        // "" means $DISPLAY
    pid_t own_pid = getpid();                   // windows of this process are never focus drift
    hotkey::Key hotkey = hotkey::DefaultKey();  // pressing it is never drift
  };
  static base::Result<std::unique_ptr<Detector>> Create(const Options& options,
                                                        base::Channel<Event>* queue,
                                                        std::atomic<bool>* enabled);
  ~Detector();
  // From the next key event on, from any thread.
  void SetHotkey(const hotkey::Key& key);

 private:
  struct Impl;
  explicit Detector(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The detector on a wlroots compositor: focus from the activated toplevel
// (zwlr_foreign_toplevel_manager_v1), keys and clicks from the AT-SPI events
// of the focused element. Without an accessibility bus it watches focus only.
//
// GNOME lists its windows to no ordinary client; there the windows'
// activation comes from AT-SPI too. A window deactivated with no accessible
// window activated soon after went to an application without accessibility,
// which counts as moving on as well.
class WaylandDetector {
 public:
  enum class Windows { kCompositor, kAccessibility };
  struct Options {
    Windows windows = Windows::kCompositor;  // where window activation is seen
    std::string display;                     // "" means $WAYLAND_DISPLAY
    inject::OwnEdits* own = &inject::Own();  // what our own typing changes
    std::chrono::milliseconds wait{5000};    // the longest wait for an answer at start
    // How long a window may be inactive and then active again (a menu of its
    // own, a dialog) without that being a move.
    std::chrono::milliseconds reactivation{300};
  };
  static base::Result<std::unique_ptr<WaylandDetector>> Create(const Options& options,
                                                               base::Channel<Event>* queue,
                                                               std::atomic<bool>* enabled);
  ~WaylandDetector();
  // Whether text and caret changes are watched (an accessibility bus was found).
  bool WatchesText() const;

  struct Impl;

 private:
  explicit WaylandDetector(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace drift
