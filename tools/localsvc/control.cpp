/*
 * Turns a client's text message into one ControlMsg: a checked start, an end, another named
 * message, or the error to send back. parseObject parses within the depth limit and lets through
 * only an object with a string "message"; ParseControl then picks parseStart or parseEnd by that
 * name. parseStart checks the audio format, the language, the finals options and the vocabulary in
 * that order, and the first failure is the one reported. Strings from the client enter a reason
 * only through Shown, which escapes and shortens them.
 */
#include "localsvc/control.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace localsvc {

namespace {

using nlohmann::json;

ControlError protocolError(std::string reason) { return {"protocol_error", std::move(reason)}; }

// A field as a reason may show it: strings quoted and shortened, other
// values by their type, so nothing the client sent comes back whole.
std::string describe(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return "missing";
  if (it->is_string()) return fmt::format("\"{}\"", Shown(it->get_ref<const std::string&>()));
  if (it->is_number()) return Shown(it->dump());
  // Objects and arrays appear just as "object" or "array", so the size of a nested value cannot
  // affect the reason.
  return it->type_name();
}

// Null means missing or not a string. The pointer leads into obj, so it must not outlive it.
const std::string* stringField(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Malformed parts are skipped, but oversized ones refuse the whole start. The limits bound the
// work a single message can ask for.
std::variant<std::vector<VocabEntry>, ControlError> parseVocab(const json& tc,
                                                               const ControlLimits& lim) {
  std::vector<VocabEntry> vocab;
  auto it = tc.find("additional_vocab");
  // A missing or non-array field is an empty vocabulary, not an error.
  if (it == tc.end() || !it->is_array()) return vocab;
  if (it->size() > lim.maxVocab) {
    return ControlError{"invalid_config",
                        fmt::format("additional_vocab has {} entries; at most {} are accepted",
                                    it->size(), lim.maxVocab)};
  }
  auto tooLong = [&](const std::string& w) {
    return ControlError{"invalid_config",
                        fmt::format("additional_vocab word \"{}\" is longer than {} bytes",
                                    Shown(w), lim.maxWordBytes)};
  };
  for (const auto& e : *it) {
    const std::string* content = e.is_object() ? stringField(e, "content") : nullptr;
    if (content == nullptr) continue;
    // The limit counts bytes, not characters: 33 two-byte letters make 66 bytes and are refused at
    // the default of 64.
    if (content->size() > lim.maxWordBytes) return tooLong(*content);
    VocabEntry v{*content, {}};
    if (auto sl = e.find("sounds_like"); sl != e.end() && sl->is_array()) {
      // This counts every element, including the non-string ones that the loop below drops.
      if (sl->size() > lim.maxSoundsLike) {
        return ControlError{"invalid_config",
                            fmt::format("additional_vocab entry \"{}\" has {} sounds_like forms; "
                                        "at most {} are accepted",
                                        Shown(*content), sl->size(), lim.maxSoundsLike)};
      }
      for (const auto& f : *sl) {
        if (!f.is_string()) continue;
        const auto& form = f.get_ref<const std::string&>();
        if (form.size() > lim.maxWordBytes) return tooLong(form);
        v.soundsLike.push_back(form);
      }
    }
    vocab.push_back(std::move(v));
  }
  return vocab;
}

// The longest max_delay honoured; a longer one holds words no later than this.
constexpr double kMaxDelayCap = 10;

// A field that is absent keeps the default from FinalizerOptions.
std::variant<FinalizerOptions, ControlError> parseFinals(const json& tc) {
  FinalizerOptions f;
  if (auto it = tc.find("max_delay"); it != tc.end()) {
    if (!it->is_number() || it->get<double>() < 0) {
      return ControlError{
          "invalid_config",
          fmt::format("max_delay must be a number of seconds, not {}", describe(tc, "max_delay"))};
    }
    // Too long a delay is lowered, not refused: 30 becomes 10.
    f.maxDelay = std::min(it->get<double>(), kMaxDelayCap);
  }
  if (auto it = tc.find("max_delay_mode"); it != tc.end()) {
    const std::string* mode = stringField(tc, "max_delay_mode");
    if (mode == nullptr || (*mode != "flexible" && *mode != "fixed")) {
      return ControlError{"invalid_config",
                          fmt::format("max_delay_mode must be \"flexible\" or \"fixed\", not {}",
                                      describe(tc, "max_delay_mode"))};
    }
    f.flexible = *mode == "flexible";
  }
  return f;
}

ControlMsg parseStart(const json& m, const ControlLimits& lim) {
  static const json empty = json::object();
  auto afIt = m.find("audio_format");
  auto tcIt = m.find("transcription_config");
  const json& af = afIt == m.end() ? empty : *afIt;
  const json& tc = tcIt == m.end() ? empty : *tcIt;
  if (!af.is_object() || !tc.is_object()) {
    return protocolError("audio_format and transcription_config must be objects");
  }
  const std::string* type = stringField(af, "type");
  const std::string* enc = stringField(af, "encoding");
  auto rate = af.find("sample_rate");
  // The test for end() must come before the dereference. The value has to be a JSON integer, so
  // 16000.0 and "16000" are both refused.
  bool rateOK = rate != af.end() && rate->is_number_integer() && *rate == 16000;
  if (type == nullptr || *type != "raw" || enc == nullptr || *enc != "pcm_f32le" || !rateOK) {
    return ControlError{
        "invalid_audio_type",
        fmt::format("unsupported audio format (type {}, encoding {}, sample_rate {}); only raw "
                    "pcm_f32le at 16000 Hz is accepted",
                    describe(af, "type"), describe(af, "encoding"), describe(af, "sample_rate"))};
  }
  const std::string* lang = stringField(tc, "language");
  // The match is exact: with the default list, "en-US" is refused although "en" is there.
  if (lang == nullptr ||
      std::find(lim.languages.begin(), lim.languages.end(), *lang) == lim.languages.end()) {
    std::string have;
    for (const auto& l : lim.languages)
      have += fmt::format("{}\"{}\"", have.empty() ? "" : ", ", l);
    return ControlError{"invalid_model",
                        fmt::format("no model for language {}; the languages here are {}",
                                    describe(tc, "language"), have)};
  }
  auto finals = parseFinals(tc);
  // Returning here keeps the std::get calls below from throwing, since both variants then hold
  // their values.
  if (auto* err = std::get_if<ControlError>(&finals)) return std::move(*err);
  auto vocab = parseVocab(tc, lim);
  if (auto* err = std::get_if<ControlError>(&vocab)) return std::move(*err);
  return StartMsg{std::get<std::vector<VocabEntry>>(std::move(vocab)),
                  std::get<FinalizerOptions>(finals)};
}

ControlMsg parseEnd(const json& m) {
  auto it = m.find("last_seq_no");
  // An integer too large even for 64 unsigned bits is parsed as a floating-point number, so it is
  // refused here too.
  if (it == m.end() || !it->is_number_integer()) {
    return protocolError("EndOfStream needs an integer last_seq_no");
  }
  // The parser stores non-negative integers as unsigned. Without the range check,
  // 18446744073709551615 would turn into -1 in the cast.
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<long long>::max())) {
      return protocolError("last_seq_no is out of range");
    }
    return EndMsg{static_cast<long long>(v)};
  }
  auto v = it->get<long long>();
  if (v < 0) return protocolError(fmt::format("last_seq_no must not be negative (got {})", v));
  return EndMsg{v};
}

// Parses an object with a string "message", or nothing.
std::variant<json, ControlError> parseObject(std::string_view text, const ControlLimits& lim) {
  auto m = ParseJSON(text, lim.maxDepth);
  // Depth has its own reason, as such a text may be valid JSON otherwise.
  if (!m && base::Is(m.error(), ErrTooDeep)) {
    return protocolError(fmt::format("a message may nest at most {} levels", lim.maxDepth));
  }
  if (!m || !m->is_object() || stringField(*m, "message") == nullptr) {
    return protocolError("a text message must be a JSON object with a \"message\"");
  }
  return std::move(*m);
}

}  // namespace

ControlMsg ParseControl(std::string_view text, const ControlLimits& limits) {
  auto parsed = parseObject(text, limits);
  if (auto* err = std::get_if<ControlError>(&parsed)) return std::move(*err);
  const json& m = std::get<json>(parsed);
  // On a const json, operator[] needs the key to exist, which parseObject has checked. The
  // reference stays valid as long as parsed does.
  const std::string& name = m["message"].get_ref<const std::string&>();
  if (name == "StartRecognition") return parseStart(m, limits);
  if (name == "EndOfStream") return parseEnd(m);
  return OtherMsg{name};
}

std::string MessageName(std::string_view text, const ControlLimits& limits) {
  auto parsed = parseObject(text, limits);
  if (auto* m = std::get_if<json>(&parsed)) return (*m)["message"].get<std::string>();
  return "";
}

std::string Shown(std::string_view s, size_t maxBytes) {
  // One byte more than the limit is enough to tell that s was longer, and the rest is never
  // escaped.
  std::string out = base::text::ForTerminal(s.substr(0, maxBytes + 1));
  // Both sizes count: escaping can make a short s too long, and a long s must get its "…" even if
  // the escaped piece fits.
  if (out.size() <= maxBytes && s.size() <= maxBytes) return out;
  // With "ééééé" and 5, six bytes are taken, the cut at 5 falls inside the third é and moves back
  // to 4, which gives "éé…".
  size_t cut = std::min(out.size(), maxBytes);
  // Never half a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out + "…";
}

std::string ErrorJSON(std::string_view code, std::string_view reason) {
  nlohmann::ordered_json m;
  m["message"] = "Error";
  m["code"] = code;
  m["reason"] = reason;
  // Invalid UTF-8 is replaced with U+FFFD; by default dump would throw on it.
  return m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace localsvc
