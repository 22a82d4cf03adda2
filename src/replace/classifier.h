// The per-application memory of how polished text is put back in place. One
// lives for a whole controller run and is handed to every session; sessions
// are serialised, so it is never used by two at once and needs no lock.
#pragma once

#include <map>
#include <string>

namespace replace {

enum class Capability { AX = 0, Keyboard = 1 };

struct Classifier {
  // Keyed by the application's identifier; the empty string is a key too.
  std::map<std::string, Capability> Known;
};

}  // namespace replace
