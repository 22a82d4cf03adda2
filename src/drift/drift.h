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
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/error.h"
#include "hotkey/keys.h"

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

// Starts the detector on $DISPLAY and returns the queue. A later call returns
// the same queue and starts nothing; after a failure a later call tries again.
// The error says what is missing, in the form "drift: XInput2 event listener
// failed — DISPLAY is not set: run kelo in an X11 session whose X server has
// XInput 2.2".
base::Result<base::Channel<Event>*> Start(const hotkey::Key& hotkey = hotkey::DefaultKey());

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

 private:
  struct Impl;
  explicit Detector(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace drift
