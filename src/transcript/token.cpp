/*
 * Turns a Token into a RawToken, marking it as a disfluency when either a tag or its content says
 * so.
 */
#include "transcript/token.h"

#include <array>
#include <string_view>

#include "base/utf8.h"

namespace transcript {

namespace {
constexpr std::array<std::string_view, 8> disfluencyWords = {"um",  "uh", "er", "err",
                                                             "hmm", "mm", "ah", "eh"};
}  // namespace

bool Token::IsTaggedDisfluency() const {
  for (const auto& tag : Tags) {
    if (base::utf8::EqualFold(tag, "disfluency")) return true;
  }
  return false;
}

bool isDisfluencyWord(const std::string& lowered) {
  for (auto w : disfluencyWords) {
    if (lowered == w) return true;
  }
  return false;
}

RawToken toRawToken(const Token& t) {
  RawToken r;
  r.Text = t.Content;
  // Lowering comes first because isDisfluencyWord compares whole strings exactly: "Um" becomes
  // "um" and matches, while "um," keeps its comma and does not.
  r.IsDisfluency = t.IsTaggedDisfluency() || isDisfluencyWord(base::utf8::ToLower(t.Content));
  r.IsEOS = t.IsEOS;
  r.IsPunct = t.IsPunct();
  r.StartTime = t.StartTime;
  return r;
}

}  // namespace transcript
