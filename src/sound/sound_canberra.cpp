#include <canberra.h>

#include <mutex>
#include <thread>

#include "base/unique_c_ptr.h"
#include "sound/sound.h"

namespace sound {

namespace {

using ContextPtr = base::UniqueCPtr<ca_context, ca_context_destroy>;

void play() {
  // One context for the process: it keeps its connection to the sound
  // server, and playing through it never waits for the sound to end.
  static std::mutex mu;
  static ContextPtr ctx;
  std::lock_guard<std::mutex> l(mu);
  if (!ctx) {
    ca_context* c = nullptr;
    if (ca_context_create(&c) != CA_SUCCESS) return;
    ctx.reset(c);
  }
  ca_context_play(ctx.get(), 0, CA_PROP_EVENT_ID, "dialog-error", CA_PROP_EVENT_DESCRIPTION,
                  "Dictation failed", nullptr);
}

}  // namespace

void PlayAlertSound() {
  // Connecting to the sound server on first use may take a while.
  std::thread(play).detach();
}

}  // namespace sound
