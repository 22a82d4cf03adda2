// The JSON of the real-time recognition protocol: the client's two messages,
// written byte for byte, and the decoding of what the server sends.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rt/vocab.h"
#include "transcript/token.h"

namespace rt {

// {"message":"StartRecognition","audio_format":{...},"transcription_config":{...}}
// with keys in protocol order, no whitespace and numbers in their shortest
// round-trip form. Fails only for a maximum delay that JSON cannot carry
// (NaN, infinities).
base::Result<std::string> startRecognitionJSON(std::string_view language,
                                               const std::vector<AdditionalVocab>& vocab,
                                               double maxDelay);

// {"message":"EndOfStream","last_seq_no":N}
std::string endOfStreamJSON(long long lastSeqNo);

struct rtAlternative {
  std::string content;
  double confidence = 0;
  std::string language;
  std::vector<std::string> tags;
};

struct rtResult {
  std::string type;
  double start_time = 0;
  double end_time = 0;
  bool is_eos = false;
  std::vector<rtAlternative> alternatives;
};

struct msgMeta {
  std::string transcript;
  double start_time = 0;
  double end_time = 0;
};

struct serverMsg {
  std::string message;
  std::optional<msgMeta> metadata;
  std::vector<rtResult> results;
  std::string code;
  std::string reason;
};

// Decodes one server message. Unknown keys are ignored and null counts as
// absent; a payload that is not a JSON object, or a known key holding another
// JSON type than the protocol gives it, fails the message as a whole.
std::optional<serverMsg> decodeServerMsg(std::string_view payload);
// The same for a payload already parsed (a recorded session's messages).
std::optional<serverMsg> decodeServerMsg(const nlohmann::json& payload);

// The token a session types for one result of an "AddTranscript": its first
// alternative, with control characters removed. None for a result without
// alternatives, or whose text was nothing but control characters.
std::optional<transcript::Token> resultToken(rtResult result);

// Standard JSON string escaping, quotes included.
void appendJSONString(std::string& out, std::string_view s);

}  // namespace rt
