// The controller on the real desktop: the hotkey listener, the drift
// detector and real sessions.
#include "audio/recorder.h"
#include "kelo/emoji.h"
#include "session/controller.h"
#include "session/session.h"

namespace session {

base::Result<void> Run(const Config& cfg) {
  // Parse the built-in emoji table now, so the first dictation starts at once.
  kelo::BuiltinEmojiIndex();
  // Keep the audio system ready between sessions, so a key press only opens
  // and starts the microphone.
  audio::Standby audioStandby;
  ControllerDeps deps;
  deps.StartHotkeys = [&cfg] { return hotkey::Start(cfg.Hotkey); };
  deps.StartDrift = [&cfg] { return drift::Start(cfg.Hotkey); };
  deps.RunSession = [](const base::Context& ctx, Classifier& classifier,
                       std::atomic<bool>& driftCancelled, ChordGate& chord,
                       const Config& c) { runSession(ctx, classifier, driftCancelled, chord, c); };
  return RunWith(cfg, deps);
}

}  // namespace session
