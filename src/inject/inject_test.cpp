#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inject/inject.h"
#include "inject/synthetic.h"

namespace inject {
namespace {

std::vector<std::string> chunks(std::string_view s) {
  std::vector<std::string> out;
  for (auto c : SplitChunks(s)) out.emplace_back(c);
  return out;
}

TEST(SplitChunks, GroupsSelectorsAndJoinersOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const std::string heart = "\u2764\uFE0F", thumbs = "\U0001F44D", tone = "\U0001F3FD";
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  const std::string flag = "\U0001F1E9\U0001F1EA";
  const Case cases[] = {
      {"plain", "ab", {"a", "b"}},
      {"empty", "", {}},
      {"accent precomposed", "é€", {"é", "€"}},
      {"combining accent apart", "e\u0301", {"e", "\u0301"}},
      {"heart with selector", heart + "x", {heart, "x"}},
      {"two selectors", "a\uFE0E\uFE0F", {"a\uFE0E\uFE0F"}},
      {"skin tone apart", thumbs + tone, {thumbs, tone}},
      {"zwj family", family + "!", {family, "!"}},
      {"zwj at end", "a\u200D", {"a\u200D"}},
      {"zwj then selector", "\U0001F3F3\uFE0F\u200D\U0001F308", {"\U0001F3F3\uFE0F\u200D\U0001F308"}},
      {"flag halves apart", flag, {"\U0001F1E9", "\U0001F1EA"}},
      {"keycap mark apart", "1\uFE0F\u20E3", {"1\uFE0F", "\u20E3"}},
      {"newline and tab", "a\n\tb", {"a", "\n", "\t", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(chunks(c.text), c.want) << c.name;
}

TEST(TypeableText, DropsInvalidTextAndStopsAtNul) {
  EXPECT_EQ(TypeableText("héllo"), "héllo");
  EXPECT_EQ(TypeableText(std::string("ab\0cd", 5)), "ab");
  EXPECT_EQ(TypeableText(std::string("\0ab", 3)), "");
  EXPECT_EQ(TypeableText("ok \xff bad"), "");
  EXPECT_EQ(TypeableText("\xe2\x82"), "");            // truncated sequence
  EXPECT_EQ(TypeableText("\xed\xa0\x80"), "");        // a surrogate
  EXPECT_EQ(TypeableText(std::string("a\0\xff", 3)), "a");  // the bad byte is never reached
}

TEST(RouteText, ReturnKeyAppsGetReturnBetweenParts) {
  struct Case {
    std::string text;
    bool return_app;
    std::string want;  // T(part) for typeUTF8, R for pressReturn
  };
  const Case cases[] = {
      {"a\n\nb", true, "T(a)RRT(b)"},
      {"a\n\nb", false, "T(a\n\nb)"},
      {"text\n", true, "T(text)R"},
      {"\nx", true, "RT(x)"},
      {"no newline", true, "T(no newline)"},
      {"tab\tonly", true, "T(tab\tonly)"},
  };
  for (const auto& c : cases) {
    std::string got;
    RouteText(
        c.text, c.return_app, [&](std::string_view s) { got += "T(" + std::string(s) + ")"; },
        [&] { got += "R"; });
    EXPECT_EQ(got, c.want) << c.text;
  }
  EXPECT_TRUE(IsReturnKeyApp("obsidian"));
  EXPECT_FALSE(IsReturnKeyApp("Obsidian"));
  EXPECT_FALSE(IsReturnKeyApp(""));
}

TEST(SyntheticLedger, MatchesByKeycodeAndKindAndExpires) {
  using K = SyntheticLedger::Kind;
  SyntheticLedger l;
  auto t0 = SyntheticLedger::Clock::now();

  l.Note(38, K::Press, t0);  // nobody watches presses yet: not kept
  EXPECT_FALSE(l.Consume(38, K::Press, t0));

  l.Watch(K::Press);
  l.Note(38, K::Press, t0);
  l.Note(38, K::Press, t0);
  l.Note(108, K::Release, t0);  // releases are still unwatched
  EXPECT_FALSE(l.Consume(39, K::Press, t0));
  EXPECT_FALSE(l.Consume(108, K::Release, t0));
  EXPECT_TRUE(l.Consume(38, K::Press, t0));
  EXPECT_TRUE(l.Consume(38, K::Press, t0));
  EXPECT_FALSE(l.Consume(38, K::Press, t0)) << "each note matches one event";

  l.Note(40, K::Press, t0);
  EXPECT_FALSE(l.Consume(40, K::Press, t0 + SyntheticLedger::kExpiry + std::chrono::milliseconds(1)))
      << "a note never matched must not swallow a later key";

  EXPECT_FALSE(l.Consume(-1, K::Press, t0));
  l.Note(999, K::Press, t0);  // out of range: ignored, no crash
}

}  // namespace
}  // namespace inject
