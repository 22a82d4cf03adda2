// Custom vocabulary for the recogniser, and where the recogniser lives.
#pragma once

#include <string>
#include <vector>

namespace rt {

// One custom-vocabulary entry: a word or phrase and written forms of how it
// sounds. An empty SoundsLike is left out of the request.
struct AdditionalVocab {
  std::string Content;
  std::vector<std::string> SoundsLike;
};

// The one entry every session sends: "Kelo", sounding like "kello", "kilo",
// "keh-lo".
std::vector<AdditionalVocab> KeloVocab();

inline constexpr const char* kURLVariable = "KELO_RT_URL";

// The real-time URL to use when none is given: $KELO_RT_URL when set and not
// empty, else the local recognition service at ws://127.0.0.1:8765/v2.
std::string DefaultURL();

}  // namespace rt
