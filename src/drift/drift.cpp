/*
 * Picks one drift detector for the process and connects it to the shared queue and the enabled
 * flag. Start chooses by desktop layer under a mutex and hands both pointers to the detector,
 * which from then on sends events by itself. Enable and Disable only flip the flag the detector
 * reads, so they take no lock and start or stop no detector.
 */
#include "drift/drift.h"

#include <mutex>

#include "base/log.h"
#include "inject/backend.h"
#include "inject/inject.h"
#include "inject/own_edits.h"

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

// Never deleted, so a detector whose thread still runs while statics are destroyed at exit has a
// valid queue to send to.
base::Channel<Event>& Queue() {
  static auto* queue = new base::Channel<Event>(1);  // lives until exit
  return *queue;
}

void tryEmit(base::Channel<Event>& queue, Event e) { queue.TrySend(e); }

void Enable() {
  // Drained before the flag is set: a leftover event would end the new session at once, and
  // draining afterwards could swallow a fresh key event.
  while (Queue().TryReceive().value) {
  }
  inject::Own().ForgetCaret();
  gEnabled = true;
}

void Disable() { gEnabled = false; }

namespace {
std::mutex gMu;
std::unique_ptr<Detector> gDetector;        // guarded by gMu; stopped at exit
std::unique_ptr<WaylandDetector> gWayland;  // guarded by gMu
}  // namespace

void SetHotkey(const hotkey::Key& key) {
  std::lock_guard<std::mutex> l(gMu);
  // With no Detector running, as on the Wayland layers, the key is dropped, not kept for a later
  // Start.
  if (gDetector) gDetector->SetHotkey(key);
}

base::Result<base::Channel<Event>*> Start(const hotkey::Key& hotkey) {
  auto& mu = gMu;
  auto& detector = gDetector;
  auto& wayland = gWayland;
  std::lock_guard<std::mutex> l(mu);
  // Also guarded by the mutex. Set only when GNOME fails, so later calls return the silent queue
  // without retrying; the other failures leave it false.
  static bool unwatched = false;
  if (detector || wayland || unwatched) return &Queue();
  if (const auto& layer = inject::ChosenLayer(); layer && *layer == inject::Layer::kGnome) {
    WaylandDetector::Options options;
    options.windows = WaylandDetector::Windows::kAccessibility;
    auto created = WaylandDetector::Create(options, &Queue(), &gEnabled);
    if (!created) {
      // Typing is not held up for it: nothing is reported.
      base::Logf("[lifecycle] drift: not watched on GNOME — {}", created.error().message());
      unwatched = true;
      return &Queue();
    }
    wayland = std::move(*created);
    return &Queue();
  }
  if (const auto& layer = inject::ChosenLayer(); layer && *layer == inject::Layer::kWlroots) {
    // The injector's keyboard first: its arrival on the seat takes the focus
    // from the window for a moment, which must not be seen.
    inject::Default();
    auto created = WaylandDetector::Create({}, &Queue(), &gEnabled);
    if (!created) {
      return base::Fail(base::Errorf(
          "drift: Wayland focus listener failed — {}: run kelo on a compositor that lists its "
          "windows (sway, Hyprland, river) or in an X11 session",
          created.error().message()));
    }
    wayland = std::move(*created);
  } else {
    // Also taken when no layer was chosen; only this detector is given the hotkey.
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
