/*
 * Builds the client's JSON by appending to a string and decodes the server's JSON through
 * nlohmann::json. Decoding runs from text to a parsed tree, then through small typed readers that
 * fill plain structs; a false from any reader travels up and drops the whole message. A decoded
 * result then goes to resultToken, which turns it into the token to type. The functions share no
 * mutable state, so the caller alone decides the order of calls.
 */
#include "rt/protocol.h"

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"
#include "base/utf8.h"

namespace rt {

namespace {

using nlohmann::json;

void appendNumber(std::string& out, double v) { out += base::FormatFloat(v); }

// Each reader leaves the field untouched when the key is absent or null and
// reports false when the key holds another type.
bool readString(const json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readNumber(const json& o, const char* key, double& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  // is_number accepts integers as well as floats, so a time sent as 1 decodes like 1.0.
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

bool readBool(const json& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Calls each(element) for every element of an array; null is an empty list.
template <typename F>
bool readArray(const json& o, const char* key, F each) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& e : *it) {
    // Stops at the first refused element. Elements already appended stay in the target, which does
    // no harm because decodeServerMsg then discards the whole message.
    if (!each(e)) return false;
  }
  return true;
}

bool decodeAlternative(const json& j, rtAlternative& a) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  return readString(j, "content", a.content) && readNumber(j, "confidence", a.confidence) &&
         readString(j, "language", a.language) && readArray(j, "tags", [&](const json& t) {
           // A null tag becomes an empty string instead of being skipped, so later tags keep their
           // positions.
           if (t.is_null()) {
             a.tags.emplace_back();
             return true;
           }
           if (!t.is_string()) return false;
           a.tags.push_back(t.get<std::string>());
           return true;
         });
}

bool decodeResult(const json& j, rtResult& r) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  return readString(j, "type", r.type) && readNumber(j, "start_time", r.start_time) &&
         readNumber(j, "end_time", r.end_time) && readBool(j, "is_eos", r.is_eos) &&
         readArray(j, "alternatives", [&](const json& a) {
           // The slot is appended before it is decoded, so a null alternative still occupies its
           // place with default fields. If it is the first one, resultToken sees empty content and
           // yields no token.
           return decodeAlternative(a, r.alternatives.emplace_back());
         });
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could be negative, miss the
    // UTF-8 branch and index hex out of range.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      auto [r, n] = base::utf8::Decode(s.substr(i));
      // Both conditions are needed: a genuine U+FFFD in the input decodes to the same rune but is
      // three bytes long, and is copied as it stands. Length 1 marks a malformed byte, which is
      // replaced alone before decoding resumes at the next one.
      if (r == base::utf8::kRuneError && n == 1) {
        out += "\ufffd";  // JSON text must be valid UTF-8
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

base::Result<std::string> startRecognitionJSON(std::string_view language,
                                               const std::vector<AdditionalVocab>& vocab,
                                               double maxDelay) {
  // Checked before any output is built, since JSON has no spelling for NaN or infinity.
  if (!std::isfinite(maxDelay)) {
    return base::Fail(base::Errorf("json: unsupported value: {}", base::FormatFloat(maxDelay)));
  }
  std::string out;
  out.reserve(256);
  // The literal leaves two objects open, the message and its transcription_config; the "}}" at the
  // end closes both, so later keys land in transcription_config.
  out +=
      R"({"message":"StartRecognition","audio_format":{"type":"raw","encoding":"pcm_f32le","sample_rate":16000},"transcription_config":{"language":)";
  appendJSONString(out, language);
  out += R"(,"max_delay":)";
  appendNumber(out, maxDelay);
  out += R"(,"max_delay_mode":"flexible","enable_partials":false,"operating_point":"enhanced")";
  if (!vocab.empty()) {
    out += R"(,"additional_vocab":[)";
    for (size_t i = 0; i < vocab.size(); ++i) {
      if (i > 0) out.push_back(',');
      out += R"({"content":)";
      appendJSONString(out, vocab[i].Content);
      if (!vocab[i].SoundsLike.empty()) {
        out += R"(,"sounds_like":[)";
        for (size_t k = 0; k < vocab[i].SoundsLike.size(); ++k) {
          if (k > 0) out.push_back(',');
          appendJSONString(out, vocab[i].SoundsLike[k]);
        }
        out.push_back(']');
      }
      out.push_back('}');
    }
    out.push_back(']');
  }
  out += "}}";
  return out;
}

std::string endOfStreamJSON(long long lastSeqNo) {
  return R"({"message":"EndOfStream","last_seq_no":)" + std::to_string(lastSeqNo) + "}";
}

std::optional<serverMsg> decodeServerMsg(std::string_view payload) {
  // With exceptions off, malformed text gives a discarded value, which is turned into nullopt
  // here.
  json j = json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return decodeServerMsg(j);
}

std::optional<serverMsg> decodeServerMsg(const json& j) {
  serverMsg m;
  // A bare null payload succeeds and gives a message with default fields, so callers can't take a
  // value as proof that "message" was present.
  if (j.is_null()) return m;
  if (!j.is_object()) return std::nullopt;
  if (!readString(j, "message", m.message) || !readString(j, "code", m.code) ||
      !readString(j, "reason", m.reason)) {
    return std::nullopt;
  }
  // An empty metadata object still sets the optional, with default fields; an absent or null one
  // leaves it unset.
  if (auto it = j.find("metadata"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    msgMeta meta;
    if (!readString(*it, "transcript", meta.transcript) ||
        !readNumber(*it, "start_time", meta.start_time) ||
        !readNumber(*it, "end_time", meta.end_time)) {
      return std::nullopt;
    }
    m.metadata = std::move(meta);
  }
  if (!readArray(j, "results",
                 [&](const json& r) { return decodeResult(r, m.results.emplace_back()); })) {
    return std::nullopt;
  }
  return m;
}

// Takes the result by value so its strings and tags can be moved into the token. Later
// alternatives are not tried when the first has no text.
std::optional<transcript::Token> resultToken(rtResult result) {
  if (result.alternatives.empty()) return std::nullopt;
  auto& alt = result.alternatives.front();
  // Recognised text is typed: a control character in it would act as a key
  // (Return, Tab) or reorder what the user sees.
  std::string content = base::text::StripControls(alt.content);
  // An empty word (a null alternative, or one of control characters only)
  // would type a stray space and take the capital from the sentence's first word.
  if (content.empty()) return std::nullopt;
  // The values are positional: start, end and confidence are neighbouring doubles, so swapping
  // them would still compile.
  return transcript::Token{std::move(result.type), std::move(content), result.start_time,
                           result.end_time,        alt.confidence,     std::move(alt.tags),
                           result.is_eos};
}

std::vector<AdditionalVocab> KeloVocab() { return {{"Kelo", {"kello", "kilo", "keh-lo"}}}; }

std::string DefaultURL() {
  const char* env = std::getenv(kURLVariable);
  // getenv returns null for an unset variable, so the pointer is tested before its first character
  // is read.
  if (env != nullptr && *env != '\0') return env;
  return "ws://127.0.0.1:8765/v2";
}

}  // namespace rt
