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

namespace hotkey {

inline constexpr int kKeyDown = 10;
inline constexpr int kKeyUp = 11;
inline constexpr int kRightAlt = 61;

struct Event {
  int Keycode = 0;    // virtual keycode (see VirtualKeycode), 16 bits
  int EventType = 0;  // kKeyDown or kKeyUp
  bool operator==(const Event&) const = default;
};

inline constexpr size_t kQueueCapacity = 64;

// The process-wide queue, never closed.
base::Channel<Event>& Queue();

// Starts listening on $DISPLAY and returns the queue. A later call returns
// the same queue and starts nothing; after a failure a later call tries again.
// The error says what is missing, in the form "XInput2 key listener failed —
// DISPLAY is not set: run kelo in an X11 session whose X server has XInput
// 2.2, then restart the daemon".
base::Result<base::Channel<Event>*> Start();

// Offers an event to Queue() without waiting; dropped when the queue is full.
void goKeyEvent(int keycode, int event_type);

// The virtual keycode for a key, by its XKB key name ("RALT", "AC01"), which
// names the key's place on the keyboard whatever the layout. Keys without a
// virtual keycode get kUnmappedBase plus their X keycode.
inline constexpr int kUnmappedBase = 0x100;
int VirtualKeycode(std::string_view xkb_key_name, int x_keycode);

// Keys that are never reported (Caps Lock).
bool IsUnreported(int virtual_keycode);

// One listener on one display, calling sink(virtual keycode, event type) on
// its own thread for every key event except the program's own releases of
// held modifiers (see inject/synthetic.h). Start() runs one for the process.
class Listener {
 public:
  using Sink = std::function<void(int keycode, int event_type)>;
  static base::Result<std::unique_ptr<Listener>> Create(const std::string& display, Sink sink);
  ~Listener();

 private:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hotkey
