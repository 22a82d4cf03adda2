#include "drift/drift.h"

#include <mutex>

namespace drift {

namespace {
std::atomic<bool> gEnabled{false};
}  // namespace

std::string String(Kind kind) {
  switch (kind) {
    case KindKey:
      return "key";
    case KindMouse:
      return "mouse";
    case KindFocus:
      return "focus";
  }
  return "?";
}

base::Channel<Event>& Queue() {
  static auto* queue = new base::Channel<Event>(1);  // lives until exit
  return *queue;
}

void tryEmit(base::Channel<Event>& queue, Event e) { queue.TrySend(e); }

void Enable() {
  while (Queue().TryReceive().value) {
  }
  gEnabled = true;
}

void Disable() { gEnabled = false; }

base::Result<base::Channel<Event>*> Start(const hotkey::Key& hotkey) {
  static std::mutex mu;
  static std::unique_ptr<Detector> detector;  // stopped at exit
  std::lock_guard<std::mutex> l(mu);
  if (!detector) {
    Detector::Options options;
    options.hotkey = hotkey;
    auto created = Detector::Create(options, &Queue(), &gEnabled);
    if (!created) {
      return base::Fail(base::Errorf(
          "drift: XInput2 event listener failed — {}: run kelo in an X11 session whose X server "
          "has XInput 2.2",
          created.error().message()));
    }
    detector = std::move(*created);
  }
  return &Queue();
}

}  // namespace drift
