// Scripted replies for tests: a list of steps, each fired by what the client
// sent so far. The format is described in README.md.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace localsvc {

struct ScriptStep {
  enum class On { Connect, Start, Audio, End };
  On on = On::Start;
  long long count = 0;  // Audio: fire after exactly this many audio messages
  long long every = 0;  // Audio: fire after every multiple of this many
  int delayMs = 0;
  std::vector<std::string> text;    // text frames to send, in order
  std::vector<std::string> binary;  // binary frames to send after them
  std::optional<int> closeCode;     // then close with this code and reason
  std::string closeReason;
  bool drop = false;  // then drop the connection without a closing handshake
};

struct Script {
  std::string record;  // file that receives one JSON line per client event; may be empty
  std::vector<ScriptStep> steps;
};

// Reads a script file.
base::Result<Script> LoadScript(const std::string& path);
base::Result<Script> ParseScript(const std::string& json);

// "${mono_ns}" in a scripted text becomes the sender's monotonic clock in
// nanoseconds at the moment of sending.
std::string expandPlaceholders(const std::string& text);

}  // namespace localsvc
