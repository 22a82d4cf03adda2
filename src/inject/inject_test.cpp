/*
 * Checks the text rules that sit between a caller and a keyboard, with no display server: what is
 * typeable, how text is cut into chunks and runs, how newlines are routed, and how many presses a
 * delete takes. The helper functions are tested through tables of inputs and expected results. The
 * injector classes are tested through RecordingInjector, which logs calls as strings such as
 * "type:hi " or "backspace:1", so both the content and the order of what reaches the keyboard can
 * be compared.
 */
#include "inject/inject.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"
#include "inject/fake_injector.h"
#include "inject/graphemes.h"

namespace inject {
namespace {

// Copies the pieces into strings of their own, so a whole result compares directly with a list of
// literals.
std::vector<std::string> chunks(std::string_view s) {
  std::vector<std::string> out;
  for (auto c : SplitChunks(s)) out.emplace_back(c);
  return out;
}

// Only variation selectors and the zero-width joiner bind: a selector stays with what precedes it,
// a joiner with both neighbours. Skin tones, flag halves and combining marks remain chunks of
// their own, so a chunk is smaller than what a reader sees as one character.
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
      {"zwj then selector",
       "\U0001F3F3\uFE0F\u200D\U0001F308",
       {"\U0001F3F3\uFE0F\u200D\U0001F308"}},
      {"flag halves apart", flag, {"\U0001F1E9", "\U0001F1EA"}},
      {"keycap mark apart", "1\uFE0F\u20E3", {"1\uFE0F", "\u20E3"}},
      {"newline and tab", "a\n\tb", {"a", "\n", "\t", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(chunks(c.text), c.want) << c.name;
}

// A long text typed with a stop condition: asked between runs of whole words,
// so it stops promptly and never inside a word.
TEST(TypeStringUntil, StopsBetweenWords) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "word" + std::to_string(i) + " ";
  RecordingInjector keys;
  int asked = 0;
  // The condition turns true on the fourth question. Three recorded runs therefore mean it is
  // asked once before each run, the first included, and that the false result reports an early
  // stop.
  EXPECT_FALSE(keys.TypeStringUntil(text, [&] { return ++asked > 3; }));
  ASSERT_EQ(keys.calls.size(), 3u);
  std::string typed;
  for (const auto& c : keys.calls) {
    ASSERT_TRUE(c.starts_with("type:"));
    EXPECT_TRUE(c.ends_with(" ")) << c;
    // The prefix "type:" is 5 bytes, so this bounds the text of a run at 64 bytes. The prefix
    // assertion above also keeps the unsigned subtraction from wrapping.
    EXPECT_LE(c.size() - 5, 64u) << c;
    typed += c.substr(5);
  }
  // Being a prefix of the input shows that nothing was skipped or reordered before the stop.
  EXPECT_TRUE(text.starts_with(typed));

  RecordingInjector all;
  EXPECT_TRUE(all.TypeStringUntil(text, [] { return false; }));
  std::string whole;
  for (const auto& c : all.calls) whole += c.substr(5);
  EXPECT_EQ(whole, text);

  // One long word is cut between characters, an emoji sequence kept whole;
  // nothing past a NUL, nothing of invalid text.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  std::string word;
  // There is no space anywhere in these 2000 bytes (2 for the letters plus 18 for the family, 100
  // times), so a word boundary is never available for a cut.
  for (int i = 0; i < 100; ++i) word += "ab" + family;
  RecordingInjector cut;
  // The length 5 keeps the leading NUL and "rest" in the string. An empty condition means typing
  // is never stopped.
  EXPECT_TRUE(cut.TypeStringUntil(word + std::string("\0rest", 5), {}));
  EXPECT_GT(cut.calls.size(), 1u);
  std::string joined;
  for (const auto& c : cut.calls) {
    EXPECT_TRUE(base::utf8::Valid(c.substr(5))) << c;
    EXPECT_TRUE(c.ends_with(family)) << "cut before a family, not inside it";
    joined += c.substr(5);
  }
  EXPECT_EQ(joined, word);
  RecordingInjector bad;
  // One bad byte drops the valid "ok " too. The result is still true, because no stop condition
  // ended the typing.
  EXPECT_TRUE(bad.TypeStringUntil("ok \xff", {}));
  EXPECT_TRUE(bad.calls.empty());
}

TEST(IsTerminalApp, KnowsTerminalsByClass) {
  for (const char* t : {"XTerm", "UXTerm", "URxvt", "Gnome-terminal", "org.gnome.Terminal",
                        "konsole", "Alacritty", "kitty", "foot", "xfce4-terminal", "Terminator"}) {
    EXPECT_TRUE(IsTerminalApp(t)) << t;
  }
  // An empty class must give false, not match by accident.
  for (const char* t : {"", "Gedit", "firefox", "obsidian", "Mousepad"}) {
    EXPECT_FALSE(IsTerminalApp(t)) << t;
  }
}

TEST(TypeableText, DropsInvalidTextAndStopsAtNul) {
  EXPECT_EQ(TypeableText("héllo"), "héllo");
  // The explicit length is needed: built from the literal alone, the string would end at the NUL
  // and the cut would go untested.
  EXPECT_EQ(TypeableText(std::string("ab\0cd", 5)), "ab");
  EXPECT_EQ(TypeableText(std::string("\0ab", 3)), "");
  EXPECT_EQ(TypeableText("ok \xff bad"), "");
  EXPECT_EQ(TypeableText("\xe2\x82"), "");                  // truncated sequence
  EXPECT_EQ(TypeableText("\xed\xa0\x80"), "");              // a surrogate
  EXPECT_EQ(TypeableText(std::string("a\0\xff", 3)), "a");  // the bad byte is never reached
}

// For a Return-key app each newline becomes one press and empty parts are not typed, so "a\n\nb"
// gives T(a), R, R, T(b). Other apps get the text in one piece, newlines included.
TEST(RouteText, ReturnKeyAppsGetReturnBetweenParts) {
  struct Case {
    std::string text;
    bool return_app;
    std::string want;  // T(part) for typeUTF8, R for pressReturn
  };
  const Case cases[] = {
      {"a\n\nb", true, "T(a)RRT(b)"},        {"a\n\nb", false, "T(a\n\nb)"},
      {"text\n", true, "T(text)R"},          {"\nx", true, "RT(x)"},
      {"no newline", true, "T(no newline)"}, {"tab\tonly", true, "T(tab\tonly)"},
  };
  for (const auto& c : cases) {
    // Both callbacks append to the same string, so their interleaving is checked as well.
    std::string got;
    RouteText(
        c.text, c.return_app, [&](std::string_view s) { got += "T(" + std::string(s) + ")"; },
        [&] { got += "R"; });
    EXPECT_EQ(got, c.want) << c.text;
  }
  EXPECT_TRUE(IsReturnKeyApp("obsidian"));
  EXPECT_TRUE(IsReturnKeyApp("md.obsidian.Obsidian"));  // its Wayland app_id
  // The match is case-sensitive.
  EXPECT_FALSE(IsReturnKeyApp("Obsidian"));
  EXPECT_FALSE(IsReturnKeyApp(""));
}

}  // namespace
}  // namespace inject

namespace inject {
namespace {

// Converts a count of code points at the end of the typed text into the number of visible
// characters they touch. The count is clamped to what was typed, and zero or less gives 0.
TEST(GraphemesAtEnd, CountsWhatTheUserSees) {
  struct Case {
    const char* name;
    std::u32string typed;
    int codepoints;
    int want;
  };
  // Four people and three joiners make 7 code points: a count of 7 is one character, 8 also takes
  // in the space before it, and 3 lands inside and still removes the whole family.
  const std::u32string family = U"\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
  const Case cases[] = {
      {"ascii", U"ab", 1, 1},
      {"heart with selector", U"a \u2764\uFE0F", 2, 1},
      {"thumbs up with skin tone", U"a \U0001F44D\U0001F3FD", 2, 1},
      {"flag", U"a \U0001F1EB\U0001F1F7", 2, 1},
      {"two flags, one of them", U"\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", 2, 1},
      {"two flags", U"\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", 4, 2},
      {"combining accent", U"a e\u0301", 2, 1},
      {"family", U"x " + family, 7, 1},
      {"family and the space before", U"x " + family, 8, 2},
      {"count cuts into a cluster: it goes whole", U"x " + family, 3, 1},
      {"more than was typed", U"ab", 5, 2},
      {"nothing", U"ab", 0, 0},
      {"negative", U"ab", -3, 0},
      {"nothing typed", U"", 4, 0},
      {"mark joining text typed before us stays", U"\u0301x", 2, 1},
      {"accents precomposed", U"héllo", 3, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(GraphemesAtEnd(c.typed, c.codepoints), c.want) << c.name;
}

TEST(GraphemeInjector, DeletesWholeCharactersAndNeverMoreThanItTyped) {
  RecordingInjector rec;
  GraphemeInjector keys(rec);
  keys.TypeString("hi ");
  keys.TypeString("\U0001F44D\U0001F3FD");
  keys.TypeString("\x01");  // no key types it, so no press deletes it
  // The two code points are the thumb and its skin tone, one visible character, hence a single
  // press. Had \x01 been remembered, it would have used up one of the two.
  keys.Backspace(2);
  EXPECT_EQ(keys.Typed(), U"hi ");
  keys.TypeString("e\u0301");
  keys.Backspace(2);
  // Only "hi " is left, so the 10 is cut to 3 presses and text from before this injector stays
  // untouched.
  keys.Backspace(10);
  // Nothing typed remains, so no call is recorded at all.
  keys.Backspace(1);
  // Selecting is not limited by the typed text: the 2 is passed on although nothing is left.
  keys.ShiftLeftN(2);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"type:hi ", "type:\U0001F44D\U0001F3FD",
                                                 "type:\x01", "backspace:1", "type:e\u0301",
                                                 "backspace:1", "backspace:3", "shiftleft:2"}));
  EXPECT_EQ(keys.Typed(), U"");
}

}  // namespace
}  // namespace inject
