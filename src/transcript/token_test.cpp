/*
 * Tests toRawToken with a table of tokens for the text and flags, and with a byte comparison for
 * the start time.
 */
#include "transcript/token.h"

#include <gtest/gtest.h>

#include <cstring>

namespace transcript {
namespace {

TEST(ToRawToken, Flags) {
  // Each row fills Token by position (type, content, start, end, confidence, tags, EOS), so
  // reordering Token's fields breaks the table.
  struct Case {
    Token in;
    bool disfluency, punct, eos;
  } cases[] = {
      {{"word", "Um", 0, 0, 0, {}, false}, true, false, false},
      {{"word", "umm", 0, 0, 0, {}, false}, false, false, false},
      {{"word", "um,", 0, 0, 0, {}, false}, false, false, false},
      {{"word", "ÉH", 0, 0, 0, {}, false}, false, false, false},  // not a member once lowered: "éh"
      {{"word", "HMM", 0, 0, 0, {}, false}, true, false, false},
      {{"word", "banana", 0, 0, 0, {"Disfluency"}, false}, true, false, false},
      {{"word", "banana", 0, 0, 0, {"DISFLUENCY"}, false}, true, false, false},
      {{"punctuation", ".", 0, 0, 0, {"disfluency"}, true}, true, true, true},
      {{"Punctuation", ",", 0, 0, 0, {}, false}, false, false, false},
      {{"punctuation", ",", 0, 0, 0, {}, false}, false, true, false},
      {{"word", "", 0, 0, 0, {}, false}, false, false, false},
  };
  for (const auto& c : cases) {
    RawToken r = toRawToken(c.in);
    EXPECT_EQ(r.Text, c.in.Content);
    EXPECT_EQ(r.IsDisfluency, c.disfluency) << c.in.Content;
    // Two rows share the content ",", so a failure here is told apart by type.
    EXPECT_EQ(r.IsPunct, c.punct) << c.in.Type;
    EXPECT_EQ(r.IsEOS, c.eos) << c.in.Content;
  }
}

TEST(ToRawToken, StartTimePassesBitForBit) {
  // 0.1 + 0.2 is not the double nearest to 0.3, so rounding the time on the way would change its
  // bits.
  Token t{"word", "x", 0.1 + 0.2, 9, 0.5, {}, false};
  RawToken r = toRawToken(t);
  // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): the bits are the point
  EXPECT_EQ(std::memcmp(&r.StartTime, &t.StartTime, sizeof(double)), 0);
}

}  // namespace
}  // namespace transcript
