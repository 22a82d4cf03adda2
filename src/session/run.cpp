// The controller on the real desktop: the X11 hotkey listener, the drift
// detector and real sessions.
#include "kelo/emoji.h"
#include "session/controller.h"
#include "session/session.h"

namespace session {

base::Status Run(const Config& cfg) {
  // Parse the built-in emoji table now, so the first dictation starts at once.
  kelo::BuiltinEmojiIndex();
  ControllerDeps deps;
  deps.startHotkeys = [] { return hotkey::Start(); };
  deps.startDrift = [] { return drift::Start(); };
  deps.runSession = [](const base::Context& ctx, Classifier& classifier,
                       std::atomic<bool>& driftCancelled,
                       const Config& c) { runSession(ctx, classifier, driftCancelled, c); };
  return RunWith(cfg, deps);
}

}  // namespace session
