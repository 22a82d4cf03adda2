#include "hotkey/hotkey.h"

#include <mutex>

namespace hotkey {

base::Channel<Event>& Queue() {
  static auto* queue = new base::Channel<Event>(kQueueCapacity);  // lives until exit
  return *queue;
}

void goKeyEvent(int keycode, int event_type, bool modifier) {
  Queue().TrySend(Event{keycode & 0xFFFF, event_type, modifier});
}

base::Result<base::Channel<Event>*> Start(const Key& hotkey) {
  static std::mutex mu;
  static std::unique_ptr<Listener> listener;  // stopped at exit
  std::lock_guard<std::mutex> l(mu);
  if (!listener) {
    auto created = Listener::Create({.display = "", .hotkey = hotkey}, [](const Event& e) {
      goKeyEvent(e.Keycode, e.EventType, e.Modifier);
    });
    if (!created) {
      return base::Fail(base::Errorf(
          "XInput2 key listener failed — {}: run kelo in an X11 session whose X server has "
          "XInput 2.2, then restart the daemon",
          created.error().message()));
    }
    listener = std::move(*created);
  }
  return &Queue();
}

}  // namespace hotkey
