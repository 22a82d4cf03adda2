// The client's text messages on /v2, checked before anything acts on them.
// Parsing never throws, never recurses without bound, and an error's reason
// never carries more than a short, terminal-safe piece of what was sent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "localsvc/json_body.h"
#include "localsvc/recognizer.h"

namespace localsvc {

// What one "StartRecognition" may ask for.
struct ControlLimits {
  size_t maxDepth = kMaxJSONDepth;  // nesting of arrays and objects
  size_t maxVocab = 1000;           // additional_vocab entries
  size_t maxWordBytes = 64;         // content and each sounds_like form
  size_t maxSoundsLike = 8;         // forms per entry
  // The languages there are models for.
  std::vector<std::string> languages = {"en"};
};

// An "Error" to send before closing: the protocol's code and reason.
struct ControlError {
  std::string code;
  std::string reason;
};

struct StartMsg {
  std::vector<VocabEntry> vocab;
  FinalizerOptions finals;  // max_delay and max_delay_mode
};

struct EndMsg {
  long long lastSeqNo = 0;
};

// Any other well-formed message; the service does not need them.
struct OtherMsg {
  std::string name;
};

using ControlMsg = std::variant<StartMsg, EndMsg, OtherMsg, ControlError>;

ControlMsg ParseControl(std::string_view text, const ControlLimits& limits = {});

// The "message" of a JSON object, or "" when text is not one (scripted mode
// reacts to names only).
std::string MessageName(std::string_view text, const ControlLimits& limits = {});

// s for an error reason or a log line: controls escaped, at most maxBytes
// bytes of it, then "…".
std::string Shown(std::string_view s, size_t maxBytes = 40);

// The protocol's "Error" message.
std::string ErrorJSON(std::string_view code, std::string_view reason);

}  // namespace localsvc
