// Helpers for the engine's tests: transcript tokens in a line, and an
// injector that records its calls and the text they leave behind.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "kelo/run.h"
#include "transcript/token.h"

namespace kelo::testing {

// w("hello", 1.5), eos("."), p("("), comma(), um()
inline transcript::RawToken w(std::string text, double t = 0) {
  return {std::move(text), false, false, false, t};
}
inline transcript::RawToken eos(std::string text = ".", double t = 0) {
  return {std::move(text), false, true, true, t};
}
inline transcript::RawToken p(std::string text, double t = 0) {
  return {std::move(text), false, false, true, t};
}
inline transcript::RawToken comma(double t = 0) { return p(",", t); }
inline transcript::RawToken um(double t = 0) { return {"um", true, false, false, t}; }

// Records "Hello" for TypeText("Hello") and "⌫6" for Backspace(6).
class RecordingInjector : public Injector {
 public:
  void TypeText(std::string_view text) override {
    calls.emplace_back(text);
    text_ += base::utf8::ToRunes(text);
  }
  void Backspace(int count) override {
    calls.push_back("⌫" + std::to_string(count));
    text_.resize(text_.size() - std::min<size_t>(text_.size(), count));
  }
  std::string text() const { return base::utf8::FromRunes(text_); }

  std::vector<std::string> calls;

 private:
  std::u32string text_;
};

inline RunOptions withMode(Mode m) {
  RunOptions o;
  o.InitialMode = m;
  return o;
}

using Calls = std::vector<std::string>;

// One table row: tokens in, the exact injector calls out.
struct Case {
  const char* name;
  std::vector<transcript::RawToken> tokens;
  Calls calls;
  Mode mode = ModeNormal;
};

struct Outcome {
  std::vector<std::string> calls;
  std::string text;
  RunResult result;
  std::vector<std::string> log;
  std::vector<Mode> modeChanges;
};

// Runs the engine over tokens fed directly, times as given.
inline Outcome runTokens(const std::vector<transcript::RawToken>& tokens, RunOptions opts = {}) {
  Outcome out;
  RecordingInjector inj;
  opts.Logf = [&](const std::string& line) { out.log.push_back(line); };
  opts.OnModeChange = [&](Mode m) { out.modeChanges.push_back(m); };
  auto engine = Engine::create(inj, opts);
  if (!engine) throw std::runtime_error(engine.error().message());
  for (const auto& t : tokens) engine->feed(t);
  out.result = engine->finish();
  out.calls = inj.calls;
  out.text = inj.text();
  return out;
}

// A small emoji table for the cases: pizza, heart, red heart, two records
// sharing "fire", and a record without phrases.
inline const char* kTestEmojiTable = R"([
  {"emoji": "🍕", "phrases": ["pizza"]},
  {"emoji": "💗", "phrases": ["heart"]},
  {"emoji": "❤", "phrases": ["red heart", "Love"]},
  {"emoji": "🔥", "phrases": ["fire", "flame"]},
  {"emoji": "🧯", "phrases": ["fire"]},
  {"emoji": "◕", "phrases": null}
])";

}  // namespace kelo::testing
