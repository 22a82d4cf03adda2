// The controller on the real desktop: the hotkey listener, the drift
// detector and real sessions.
#include <malloc.h>

#include "audio/recorder.h"
#include "session/controller.h"
#include "session/session.h"

namespace session {

base::Result<void> Run(const Config& cfg) {
  // Keep the audio system ready between sessions, so a key press only opens
  // and starts the microphone.
  audio::Standby audioStandby;
  // Each thread that allocates may otherwise get a heap of its own, and a
  // session's threads come and go: two heaps hold less memory idle.
  mallopt(M_ARENA_MAX, 2);
  ControllerDeps deps;
  deps.StartHotkeys = [&cfg] { return hotkey::Start(cfg.Hotkey); };
  deps.StartDrift = [&cfg] { return drift::Start(cfg.Hotkey); };
  deps.SwitchHotkey = [](const hotkey::Key& key) -> base::Result<void> {
    if (auto r = hotkey::Switch(key); !r) return r;
    drift::SetHotkey(key);
    return base::Ok();
  };
  deps.RunSession = [](const base::Context& ctx, Classifier& classifier,
                       std::atomic<bool>& driftCancelled, ChordGate& chord, const Config& c) {
    runSession(ctx, classifier, driftCancelled, chord, c);
    // What the session freed goes back to the system now, not when a later
    // allocation happens to shrink the heap.
    malloc_trim(0);
  };
  return RunWith(cfg, deps);
}

}  // namespace session
