#include <canberra.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "base/dynlib.h"
#include "base/log.h"
#include "sound/sound.h"

namespace sound {

namespace {

// libcanberra (with its decoders) is loaded for the first alert, not at
// start: most runs never play one.
struct Canberra {
  int (*context_create)(ca_context**);
  int (*context_play)(ca_context*, uint32_t, ...);
};

std::optional<Canberra> load() {
  auto lib = base::DynamicLibrary::Open("libcanberra.so.0");
  Canberra c{};
  if (lib) {
    lib->Bind(c.context_create, "ca_context_create");
    lib->Bind(c.context_play, "ca_context_play");
  }
  base::Result<void> ok = lib ? lib->Complete() : base::Fail(lib.error());
  if (!ok) {
    base::Logf("[lifecycle] alert sound unavailable: {}", ok.error().message());
    return std::nullopt;
  }
  return c;
}

void play() {
  // One context for the process: it keeps its connection to the sound
  // server, and playing through it never waits for the sound to end.
  static std::mutex mu;
  static ca_context* ctx = nullptr;  // never destroyed: the process may end while it plays
  std::lock_guard<std::mutex> l(mu);
  static const std::optional<Canberra> ca = load();
  if (!ca) return;
  if (ctx == nullptr && ca->context_create(&ctx) != CA_SUCCESS) {
    ctx = nullptr;
    return;
  }
  ca->context_play(ctx, 0, CA_PROP_EVENT_ID, "dialog-error", CA_PROP_EVENT_DESCRIPTION,
                   "Dictation failed", nullptr);
}

}  // namespace

void PlayAlertSound() {
  // Connecting to the sound server on first use may take a while.
  std::thread(play).detach();
}

}  // namespace sound
