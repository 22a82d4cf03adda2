// The controller on the real desktop: the hotkey listener, the drift
// detector and real sessions.
#include <malloc.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "audio/recorder.h"
#include "base/resident.h"
#include "session/controller.h"
#include "session/session.h"

namespace session {

void ReleaseSessionMemory() {
  // Freed memory goes back to the system now, not when a later allocation
  // happens to shrink the heap.
  malloc_trim(0);
  // The code is mapped back, from memory, when the next session starts.
  base::ReleaseCodePages();
}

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
  deps.RunSession = [](const base::Context& ctx, Classifier& classifier,
                       std::atomic<bool>& driftCancelled, ChordGate& chord, const Config& c) {
    runSession(ctx, classifier, driftCancelled, chord, c);
    ReleaseSessionMemory();
  };
  // Start-up runs much code that idling never runs again: a second after the
  // audio system is ready, what it left mapped is given back.
  std::jthread settle([&audioStandby](std::stop_token stop) {
    int ready = 0;
    for (int i = 0; i < 200 && !stop.stop_requested(); ++i) {
      if (ready == 0 && !audioStandby.WaitReady(std::chrono::milliseconds(100))) continue;
      if (++ready > 10) {
        base::ReleaseCodePages();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  return RunWith(cfg, deps);
}

}  // namespace session
