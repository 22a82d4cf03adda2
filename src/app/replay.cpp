#include "app/replay.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/commands.h"
#include "base/channel.h"
#include "base/file.h"
#include "base/text.h"
#include "base/utf8.h"
#include "kelo/run.h"
#include "transcript/token.h"

namespace app {

namespace {

using nlohmann::json;

// Four times the cap of a recorded session file; also bounds the memory a
// replay takes.
constexpr size_t kMaxRecordingBytes = size_t{64} << 20;

// The target as the engine leaves it, in code points.
class TextBuffer : public kelo::Injector {
 public:
  void TypeText(std::string_view text) override { text_ += base::utf8::ToRunes(text); }
  void Backspace(int count) override {
    if (count <= 0) return;
    text_.resize(text_.size() - std::min(text_.size(), static_cast<size_t>(count)));
  }
  std::string text() const { return base::utf8::FromRunes(text_); }

 private:
  std::u32string text_;
};

// Type checks of the recognition client's decoder: null counts as absent, a
// known key of another JSON type fails the whole message.
bool optional(const json& obj, const char* key, bool (json::*is)() const) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() || ((*it).*is)();
}

bool stringList(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& s : *it) {
    if (!s.is_string() && !s.is_null()) return false;
  }
  return true;
}

template <typename T>
T get(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? T{} : it->get<T>();
}

// The tokens of one "AddTranscript", or none when the message would not have
// decoded in a live session.
std::optional<std::vector<transcript::Token>> transcriptTokens(const json& msg) {
  if (!optional(msg, "results", &json::is_array) || !optional(msg, "code", &json::is_string) ||
      !optional(msg, "reason", &json::is_string) || !optional(msg, "metadata", &json::is_object)) {
    return std::nullopt;
  }
  if (auto meta = msg.find("metadata"); meta != msg.end() && meta->is_object()) {
    if (!optional(*meta, "transcript", &json::is_string) ||
        !optional(*meta, "start_time", &json::is_number) ||
        !optional(*meta, "end_time", &json::is_number)) {
      return std::nullopt;
    }
  }
  std::vector<transcript::Token> out;
  auto results = msg.find("results");
  if (results == msg.end() || results->is_null()) return out;
  for (const auto& r : *results) {
    if (r.is_null()) continue;
    if (!r.is_object() || !optional(r, "type", &json::is_string) ||
        !optional(r, "start_time", &json::is_number) ||
        !optional(r, "end_time", &json::is_number) || !optional(r, "is_eos", &json::is_boolean) ||
        !optional(r, "alternatives", &json::is_array)) {
      return std::nullopt;
    }
    std::vector<const json*> alts;
    if (auto a = r.find("alternatives"); a != r.end() && a->is_array()) {
      for (const auto& alt : *a) {
        if (alt.is_null()) continue;
        if (!alt.is_object() || !optional(alt, "content", &json::is_string) ||
            !optional(alt, "confidence", &json::is_number) ||
            !optional(alt, "language", &json::is_string) || !stringList(alt, "tags")) {
          return std::nullopt;
        }
        alts.push_back(&alt);
      }
    }
    if (alts.empty()) continue;
    const json& first = *alts.front();
    transcript::Token t;
    t.Type = get<std::string>(r, "type");
    t.Content = get<std::string>(first, "content");
    t.StartTime = get<double>(r, "start_time");
    t.EndTime = get<double>(r, "end_time");
    t.Confidence = get<double>(first, "confidence");
    if (auto tags = first.find("tags"); tags != first.end() && tags->is_array()) {
      for (const auto& tag : *tags) t.Tags.push_back(tag.is_null() ? "" : tag.get<std::string>());
    }
    t.IsEOS = get<bool>(r, "is_eos");
    out.push_back(std::move(t));
  }
  return out;
}

// Where a parse stopped, as the user counts: "line 3, column 14".
std::string position(std::string_view text, size_t byte) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i + 1 < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;
    }
  }
  return fmt::format("line {}, column {}", line, column);
}

// The parser's exception text names its own internals; the user gets where
// the file stops being JSON.
base::Error notJSON(std::string_view text, const json::parse_error& e) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return base::Error("not a session recording: the file is empty");
  }
  if (e.byte > text.size()) {
    return base::Error("not valid JSON: the file ends before the JSON is complete (" +
                       position(text, e.byte) + ")");
  }
  return base::Error("not valid JSON: unexpected text at " + position(text, e.byte));
}

}  // namespace

base::Result<std::string> ReplaySession(std::string_view recording) {
  json doc;
  try {
    doc = json::parse(recording);
  } catch (const json::parse_error& e) {
    return base::Fail(notJSON(recording, e));
  } catch (const json::exception&) {
    return base::Fail("not valid JSON");
  }
  if (!doc.is_object()) return base::Fail("not a session recording: expected a JSON object");
  if (!optional(doc, "mode", &json::is_string)) {
    return base::Fail("not a session recording: \"mode\" is not a string");
  }
  if (!optional(doc, "messages", &json::is_array)) {
    return base::Fail("not a session recording: \"messages\" is not a list");
  }

  std::vector<transcript::RawToken> tokens;
  if (auto msgs = doc.find("messages"); msgs != doc.end() && msgs->is_array()) {
    for (const auto& m : *msgs) {
      if (!m.is_object()) {
        return base::Fail("not a session recording: a message is not a JSON object");
      }
      auto raw = m.find("raw");
      if (raw == m.end() || !raw->is_object()) continue;  // undecodable: the client skipped it
      auto name = raw->find("message");
      if (name == raw->end() || !name->is_string()) continue;
      if (*name == "EndOfTranscript" || *name == "Error") break;  // the client stops reading
      if (*name != "AddTranscript") continue;
      if (auto ts = transcriptTokens(*raw)) {
        for (const auto& t : *ts) tokens.push_back(transcript::toRawToken(t));
      }
    }
  }

  base::Channel<transcript::RawToken> ch(std::max<size_t>(tokens.size(), 1));
  for (auto& t : tokens) ch.TrySend(std::move(t));
  ch.Close();
  TextBuffer target;
  kelo::RunOptions opts;
  opts.InitialMode = kelo::ModeFromWord(get<std::string>(doc, "mode"));
  auto r = kelo::Run(ch, target, opts);
  if (!r) return base::Fail(r.error());
  return target.text();
}

base::Result<void> replayCommand(const std::string& path) {
  auto data = base::ReadFile(path, kMaxRecordingBytes);
  if (!data) return base::Fail(data.error());
  auto text = ReplaySession(*data);
  if (!text) return base::Fail(base::Wrap(base::Errorf("replay {}", path).message(), text.error()));
  // Exactly the text on a pipe. A terminal gets it with its control
  // characters shown rather than obeyed, and the line ending its prompt needs.
  if (isatty(STDOUT_FILENO)) {
    std::cout << base::text::ForTerminal(*text) << '\n';
  } else {
    std::cout << *text;
  }
  std::cout.flush();
  return base::Ok();
}

}  // namespace app
