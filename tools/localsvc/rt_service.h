// The real-time recognition endpoint (/v2): the bearer-key check, the
// protocol, and either live recognition or a scripted replay.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "localsvc/recognizer.h"
#include "localsvc/script.h"
#include "localsvc/server.h"

namespace localsvc {

struct RtOptions {
  std::string key;  // empty: any bearer key is accepted
  // When set, a key it accepts (the local account's issued keys) is let in
  // too, and an empty key no longer means any key.
  std::function<bool(std::string_view)> acceptKey;
  std::shared_ptr<DecoderPool> pool;  // live recognition
  std::optional<Script> script;       // replaces recognition when set
  // Words go out while an utterance runs, within the client's max_delay;
  // off, each utterance goes out whole when it ends.
  bool streamingFinals = true;
  size_t partialEverySamples = 2560;  // how often a partial hypothesis is taken
  // Set when the service stops: decoding in progress gives up.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

// The route to register at "/v2".
WebSocketRoute RtRoute(RtOptions opts);

// Constant-time comparison of a presented secret with the configured one.
bool secretEqual(std::string_view presented, std::string_view configured);

}  // namespace localsvc
