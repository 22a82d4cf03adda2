// One engine run: the tokens of one dictation in, typing and deletions out.
//
//   kelo::RunOptions opts;                  // built-in emoji table, 8 s windows, 5 s timeout
//   opts.InitialMode = kelo::ModeFromWord(settings.formattingMode);
//   opts.OnModeChange = [&](kelo::Mode m) { ... };
//   opts.Logf = [&](const std::string& line) { logf("%s", line); };  // "kelo: ..." lines
//   base::Result<kelo::RunResult> r = kelo::Run(tokens, injector, opts);
//
// Run takes tokens until the channel is closed and drained (it never closes
// it), and calls the injector, OnModeChange and Logf on the calling thread, in
// order. The run owns its state and word histories; nothing carries over to
// the next run. The only failure is an EmojiData table that does not parse,
// reported before any token is taken.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/error.h"
#include "kelo/emoji.h"
#include "kelo/legal.h"
#include "kelo/machine.h"
#include "kelo/token.h"
#include "transcript/token.h"

namespace kelo {

// Where the engine's output goes. Counts are Unicode code points.
class Injector {
 public:
  virtual ~Injector() = default;
  // Deletes count characters before the caret.
  virtual void Backspace(int count) = 0;
  // Types text at the caret.
  virtual void TypeText(std::string_view text) = 0;
};

struct RunOptions {
  // An emoji table (JSON, the format of data/emoji_data.json); empty means
  // the built-in one.
  std::string EmojiData;
  double EmojiWindow = 8.0;     // seconds a phrase's words may lie before "emoji"
  double LegalWindow = 8.0;     // seconds a spoken legal phrase may take
  double CommandTimeout = 5.0;  // seconds after the wake word within which command words count
  Mode InitialMode = ModeNormal;
  // How the run's first word meets text already before the caret: with a
  // leading space, and capitalised. The defaults start as in an empty field.
  bool LeadingSpace = false;
  bool Capitalise = true;
  std::function<void(Mode)> OnModeChange;  // every executed mode switch; may be empty
  // One formatted line per call, without a line break ("kelo: mode → 1"); may
  // be empty.
  std::function<void(const std::string&)> Logf;
};

struct RunResult {
  bool polishRequested = false;   // the run ended in a polish request
  std::string polishInstruction;  // its words joined by single spaces
  Mode finalMode = ModeNormal;    // after any mode commands
};

base::Result<RunResult> Run(base::Channel<transcript::RawToken>& tokens, Injector& injector,
                            const RunOptions& options);

// How a run continues the text before the caret, from its last few
// characters (empty: an empty field, or the caret at its start).
struct Continuation {
  bool LeadingSpace = false;
  bool Capitalise = true;
};
Continuation ContinueAfter(std::string_view before);

// The engine token for a transcript token, before the emoji trigger.
Token convert(const transcript::RawToken& raw);

// Word casing: capitalise the first letter when asked; in legal mode
// lower-case any other word except "I".
std::string legalOrCapitalise(std::string_view word, bool capitalize, Mode mode);
// The first code point upper-cased; invalid UTF-8 and U+FFFD are left alone.
std::string capitalise(std::string_view word);

// The executor of a run, for callers that feed tokens themselves (tests,
// benchmarks). Run is this plus the channel.
class Engine {
 public:
  static base::Result<Engine> create(Injector& injector, const RunOptions& options);

  // One transcript token: converted, checked for the emoji trigger, stepped
  // and executed.
  void feed(const transcript::RawToken& raw);
  // Closes the run: the end actions, then the results.
  RunResult finish();

  const MachineState& state() const { return state_; }

 private:
  Engine(Injector& injector, const RunOptions& options, EmojiSubsystem emoji, LegalSubsystem legal);
  void processToken(const Token& token, double now);
  void execute(const Action& action);
  void executeFlushWord(const FlushWord& w);
  void type(std::string_view text);
  void log(const std::string& line) const;

  Injector* injector_;
  RunOptions options_;  // without EmojiData
  Machine machine_;
  MachineState state_;
  EmojiSubsystem emoji_;
  LegalSubsystem legal_;
  bool leadingSpace_;  // until the run's first output
};

}  // namespace kelo
