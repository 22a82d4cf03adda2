// The controller on the real desktop: the hotkey listener, the drift
// detector and real sessions.
#include <malloc.h>

#include "audio/recorder.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "drift/drift.h"
#include "hotkey/ptt.h"
#include "inject/inject.h"
#include "session/controller.h"
#include "session/session.h"

namespace session {

namespace {

// A piece at a time, so that drift stops the typing within a word or two.
constexpr size_t kPiece = 16;

void typeAgain(std::atomic<bool>& driftCancelled, const std::string& text) {
  drift::Enable();
  // The file is the user's own, but what reaches the keyboard passes the
  // one filter all outside text does.
  const std::u32string runes = base::utf8::ToRunes(base::text::StripControls(text));
  inject::KeyInjector& keys = inject::Default();
  size_t typed = 0;
  for (; typed < runes.size() && !driftCancelled.load(); typed += kPiece) {
    keys.TypeString(base::utf8::FromRunes(
        std::u32string_view(runes).substr(typed, std::min(kPiece, runes.size() - typed))));
  }
  drift::Disable();
  if (driftCancelled.load()) base::LogLine("[lifecycle] history: typing stopped — drift detected");
}

// "type ID" from the socket: the text is read here, from this daemon's own
// history, and typed once the controller takes it.
std::string typeFromHistory(base::Channel<TypeRequest>& requests, int64_t id) {
  auto path = history::DefaultPath();
  if (!path) return path.error().message();
  auto store = history::Store::Open(*path);
  if (!store) return store.error().message();
  auto got = (*store)->Get(id);
  if (!got) return got.error().message();
  if (!*got) return fmt::format("there is no dictation {} in the history", id);
  if ((*got)->text.empty()) return fmt::format("dictation {} has no text", id);
  auto reply = std::make_shared<base::Channel<std::string>>(1);
  if (!requests.TrySend(TypeRequest{std::move((*got)->text), reply})) {
    return "kelo is busy, try again";
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  auto answer = reply->Receive(ctx);
  cancel();
  // A request taken late still types; the client only stops waiting.
  return answer ? *answer : "kelo did not answer in time";
}

}  // namespace

base::Result<void> Run(const Config& cfg) {
  // Keep the audio system ready between sessions, so a key press only opens
  // and starts the microphone.
  audio::Standby audioStandby;
  // Each thread that allocates may otherwise get a heap of its own, and a
  // session's threads come and go: two heaps hold less memory idle.
  mallopt(M_ARENA_MAX, 2);
  static auto* requests = new base::Channel<TypeRequest>(1);  // the socket's thread may outlive us
  hotkey::SetTypeHandler([](int64_t id) { return typeFromHistory(*requests, id); });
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
  deps.TypeRequests = requests;
  deps.TypeText = typeAgain;
  auto r = RunWith(cfg, deps);
  hotkey::SetTypeHandler(nullptr);
  return r;
}

}  // namespace session
