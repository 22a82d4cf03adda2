// The push-to-talk hotkey listener: every key press and release of the X
// session, as the controller's virtual keycodes (Right Alt is 61), on one
// process-wide queue. It only listens; keys keep their meaning everywhere.
//
//   auto q = hotkey::Start();          // once, by the controller
//   if (!q) return q.error();
//   auto ev = (*q)->Receive(ctx);      // Event{61, 10} when Right Alt goes down
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/error.h"
#include "hotkey/keys.h"

namespace hotkey {

inline constexpr int kKeyDown = 10;
inline constexpr int kKeyUp = 11;

struct Event {
  int Keycode = 0;    // virtual keycode (see VirtualKeycode), 16 bits
  int EventType = 0;  // kKeyDown or kKeyUp
  // The key modifies others (Shift, Alt, AltGr, ...), by what it does on the
  // current layout rather than where it sits.
  bool Modifier = false;
  bool operator==(const Event&) const = default;
};

inline constexpr size_t kQueueCapacity = 64;

// The process-wide queue, never closed.
base::Channel<Event>& Queue();

// Starts listening and returns the queue; keys that are the chosen
// push-to-talk key come as its keycode. In an X11 session it listens on
// $DISPLAY; on sway it adds key bindings for the chosen key over sway's IPC
// (see hotkey_sway.h); in every session it also takes `kelo ptt` commands on a
// socket (see ptt.h), on other Wayland compositors only those. A later call returns the same queue
// and starts nothing; after a failure a later call tries again.
// The error says what is missing, in the form "XInput2 key listener failed —
// DISPLAY is not set: run kelo in an X11 session whose X server has XInput
// 2.2, then restart the daemon".
base::Result<base::Channel<Event>*> Start(const Key& hotkey = DefaultKey());

// Opens the kelo ptt socket ahead of Start, so that `kelo status` answers
// while the daemon still signs in or waits for permissions; the socket takes
// presses only once Start has run. Start opens it when this has not.
void Serve(const Key& hotkey = DefaultKey());

// The daemon's state, one line of JSON, for `kelo status` (see ptt.h); from
// any thread, never waits.
void PublishStatus(std::string json);

// Makes key the push-to-talk key of what Start started, at once: X11 maps
// the new key's keys to its keycode, sway binds the new key and lets the old
// one go, kelo ptt presses the new one. Call it only while the old key is up
// (sway 1.7 crashes when a binding goes while its key is held). Before Start,
// it only chooses the key Start will use. On an error the old key stays.
base::Result<void> Switch(const Key& key);

// Undoes what Start added to the desktop (sway's key bindings, the kelo ptt
// socket) and stops listening; for a process that is about to end by a
// signal, where nothing else would. A later Start starts again.
void Stop();

// Ends the process on SIGINT or SIGTERM with the signal's own status, but
// first runs finish (bounded by its own means) and Stop(). Call it before any
// thread starts: every thread inherits the mask, and only the one waiting
// here takes the signal.
void StopOnSignal(std::function<void()> finish = {});

// Offers an event to Queue() without waiting; dropped when the queue is full.
void goKeyEvent(int keycode, int event_type, bool modifier = false);

// One listener on one display, calling sink on its own thread for every key
// event except the program's own releases of held modifiers (see
// x11/ledger.h). It follows keymap changes (setxkbmap, a keyboard
// plugged in). Start() runs one for the process.
class Listener {
 public:
  struct Options {
    std::string display;  // "" means $DISPLAY
    Key hotkey = DefaultKey();
  };
  using Sink = std::function<void(const Event&)>;
  static base::Result<std::unique_ptr<Listener>> Create(const Options& options, Sink sink);
  ~Listener();
  // From the next key event on, from any thread.
  void SetHotkey(const Key& key);

 private:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hotkey
