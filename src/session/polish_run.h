// The polish run: after a dictation that ended in "kelo polish", the text it
// typed goes to the language model and the answer takes its place in the
// target application, unless the user moves on first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "ax/ax.h"
#include "inject/inject.h"
#include "replace/classifier.h"
#include "session/config.h"
#include "session/parts.h"

namespace session {

using replace::Classifier;

struct PolishInput {
  bool AXAvailable = false;  // from the focus snapshot taken after connecting
  int64_t Location = 0;      // caret location of the same snapshot
  std::u32string Typed;      // what this dictation typed, less what it deleted
  std::string Instruction;
  std::string Mode;  // "legal" or "normal"
};

// Where the polish run reaches out; the session passes its own.
struct PolishEnv {
  ax::AXAccessor* AX = nullptr;
  inject::KeyInjector* Keys = nullptr;
  // The most the language model may take.
  std::chrono::milliseconds Limit{10000};
  // The chat-completions base URL; empty: the polish client's default.
  std::string BaseURL;
  // True once the user pressed the key again: the polish stops as at drift.
  std::function<bool()> Interrupted;
};

struct PolishOutcome {
  bool Failed = false;  // the session then ends in "error"
  // Why, for a person, when it failed: what went wrong and what to do.
  std::string Cause;
  // The answer now in place of the dictated text; empty when none was written.
  std::string Answer;
};

PolishOutcome runPolish(const Config& cfg, const PolishInput& in, const sessionLog& log,
                        Classifier& classifier, const std::atomic<bool>& driftCancelled,
                        const PolishEnv& env);

}  // namespace session
