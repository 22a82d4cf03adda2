#include "app/replay.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "base/channel.h"
#include "base/file.h"
#include "base/text.h"
#include "base/utf8.h"
#include "kelo/run.h"
#include "rt/protocol.h"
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

// Whether obj[key] is absent, null or of the wanted type.
bool absentOr(const json& obj, const char* key, bool (json::*is)() const) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() || ((*it).*is)();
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
  if (!absentOr(doc, "mode", &json::is_string)) {
    return base::Fail("not a session recording: \"mode\" is not a string");
  }
  if (!absentOr(doc, "messages", &json::is_array)) {
    return base::Fail("not a session recording: \"messages\" is not a list");
  }

  // The live client's own decoder and token mapping, so replay types what
  // the session typed.
  std::vector<transcript::RawToken> tokens;
  if (auto msgs = doc.find("messages"); msgs != doc.end() && msgs->is_array()) {
    for (const auto& m : *msgs) {
      if (!m.is_object()) {
        return base::Fail("not a session recording: a message is not a JSON object");
      }
      auto raw = m.find("raw");
      if (raw == m.end()) continue;
      auto msg = rt::decodeServerMsg(*raw);
      if (!msg) continue;  // the client skipped it
      if (msg->message == "EndOfTranscript" || msg->message == "Error") break;
      if (msg->message != "AddTranscript") continue;
      for (auto& r : msg->results) {
        if (auto t = rt::resultToken(std::move(r))) tokens.push_back(transcript::toRawToken(*t));
      }
    }
  }

  base::Channel<transcript::RawToken> ch(std::max<size_t>(tokens.size(), 1));
  for (auto& t : tokens) ch.TrySend(std::move(t));
  ch.Close();
  TextBuffer target;
  kelo::RunOptions opts;
  auto mode = doc.find("mode");
  opts.InitialMode =
      kelo::ModeFromWord(mode != doc.end() && mode->is_string() ? mode->get<std::string>() : "");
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
