// One final transcript item as the recognition service reported it, and the
// smaller record the engine consumes.
#pragma once

#include <string>
#include <vector>

namespace transcript {

struct Token {
  std::string Type;  // "punctuation", or anything else for a word
  std::string Content;
  double StartTime = 0;  // seconds from the start of the audio stream
  double EndTime = 0;
  double Confidence = 0;
  std::vector<std::string> Tags;
  bool IsEOS = false;

  bool IsPunct() const { return Type == "punctuation"; }
  // A tag "disfluency" in any letter case.
  bool IsTaggedDisfluency() const;
};

struct RawToken {
  std::string Text;
  bool IsDisfluency = false;
  bool IsEOS = false;
  bool IsPunct = false;
  double StartTime = 0;
};

// The filler sounds, lower-case: um uh er err hmm mm ah eh.
bool isDisfluencyWord(const std::string& lowered);

RawToken toRawToken(const Token& t);

}  // namespace transcript
