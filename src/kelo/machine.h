// The engine's transition function. Machine maps (state, token, command
// timeout, time) to a new state and the ordered actions that realise it; it
// types nothing and keeps nothing between calls. The executor in run.h applies
// the actions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kelo/token.h"

namespace kelo {

// The wake word, matched against a whole word in any letter case.
inline constexpr const char* kWakeWord = "kelo";

struct StepResult {
  MachineState state;
  std::vector<Action> actions;
};

class Machine {
 public:
  // timeout is the run's command timeout and now the token's time, both in
  // seconds.
  StepResult step(const MachineState& s, const Token& t, double timeout, double now) const;
  // The actions that close a run whose live state is s. The caller keeps its
  // live state: these actions are executed against it.
  std::vector<Action> end(const MachineState& s, double timeout) const;

  StepResult stepFlowing(const MachineState& s, const Token& t, double timeout, double now) const;
  StepResult stepCommaHeld(const MachineState& s, const Token& t, double timeout, double now) const;
  StepResult stepEOSHeld(const MachineState& s, const Token& t, double timeout, double now) const;
  StepResult stepKeloCmd(const MachineState& s, const Token& t, double timeout, double now) const;
  StepResult stepPostKeloCmd(const MachineState& s, const Token& t, double timeout,
                             double now) const;
  StepResult stepKeloPolish(const MachineState& s, const Token& t, double timeout,
                            double now) const;

  // Resolves the words a keloCmd state collected: the command they name takes
  // effect, or they are typed back as text after the wake word. A token to
  // reprocess follows either way. s must hold a keloCmd.
  StepResult flushKeloAsText(const MachineState& s, const std::optional<Token>& reprocess,
                             double now) const;
};

// True for a Word whose lower-cased content is exactly the wake word.
bool isKeloWord(const Token& t);

// The number of commands in the fixed command table (for tests).
size_t commandCount();

}  // namespace kelo
