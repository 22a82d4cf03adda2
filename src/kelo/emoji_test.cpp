// Emoji by name: the lookup, the deletion that removes the phrase, the space
// before the emoji, the index and the built-in table.
#include "kelo/emoji.h"

#include <gtest/gtest.h>

#include "kelo/run.h"
#include "kelo/test_util.h"

namespace kelo {
namespace {

using namespace testing;

// One scripted run. calls is the exact sequence of injections, with ⌫n for a deletion of n code
// points, and text is what the target holds afterwards. Rows that leave out mode run in normal
// mode.
struct Case {
  const char* name;
  std::vector<transcript::RawToken> tokens;
  Calls calls;
  std::string text;
  Mode mode = ModeNormal;
};

TEST(Emoji, TypedResults) {
  // A deletion covers the phrase together with the spaces and marks typed for it. In the row with
  // typed punctuation that is 1 for the dash, 6 for the space and pizza, and 1 for the exclamation
  // mark, hence ⌫8. A held comma has not been typed yet, so the row before it deletes just 6.
  const std::vector<Case> cases = {
      {"phrase mid-sentence",
       {w("I"), w("love"), w("pizza"), w("emoji")},
       {"I", " love", " pizza", "⌫6", " 🍕"},
       "I love 🍕"},
      {"phrase at the start: no space", {w("pizza"), w("Emoji")}, {"Pizza", "⌫5", "🍕"}, "🍕"},
      {"held comma discarded",
       {w("eat"), w("pizza"), comma(), w("emoji")},
       {"Eat", " pizza", "⌫6", " 🍕"},
       "Eat 🍕"},
      {"typed punctuation deleted with the phrase",
       {w("eat"), p("-"), w("pizza"), p("!"), w("emoji")},
       {"Eat", "-", " pizza", "!", "⌫8", " 🍕"},
       "Eat 🍕"},
      {"consecutive emoji stay together",
       {w("pizza"), w("emoji"), w("pizza"), w("emoji"), w("yes")},
       {"Pizza", "⌫5", "🍕", " Pizza", "⌫6", "🍕", " Yes", "."},
       "🍕🍕 Yes."},
      {"two-word phrase wins",
       {w("so"), w("red"), w("heart"), w("emoji")},
       {"So", " red", " heart", "⌫10", " ❤"},
       "So ❤"},
      {"matching ignores case",
       {w("my"), w("LOVE"), w("emoji")},
       {"My", " LOVE", "⌫5", " ❤"},
       "My ❤"},
      {"shared phrase: the last record wins",
       {w("fire"), w("emoji")},
       {"Fire", "⌫4", "🧯"},
       "🧯"},
      {"mark after an emoji dropped, next word capitalised",
       {w("pizza"), w("emoji"), eos("."), w("great")},
       {"Pizza", "⌫5", "🍕", " Great", "."},
       "🍕 Great."},
      {"miss types the word", {w("cool"), w("emoji")}, {"Cool", " emoji", "."}, "Cool emoji."},
      {"miss after a held comma",
       {w("cool"), comma(), w("emoji")},
       {"Cool", ",", " emoji", "."},
       "Cool, emoji."},
      {"miss at the start", {w("emoji")}, {"Emoji", "."}, "Emoji."},
      {"legal mode: an ordinary word",
       {w("pizza"), w("emoji")},
       {"Pizza", " emoji"},
       "Pizza emoji",
       ModeLegal},
      {"emoji replaces a held mark", {w("pizza"), eos("."), w("emoji")}, {"Pizza", "⌫5", "🍕"}, "🍕"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions opts;
    // The rows rely on phrases of the test table, so they hold whatever the built-in table
    // contains.
    opts.EmojiData = kTestEmojiTable;
    opts.InitialMode = c.mode;
    auto out = runTokens(c.tokens, opts);
    // The calls pin the order and size of each deletion; the text alone could come out right by
    // another sequence.
    EXPECT_EQ(out.calls, c.calls);
    EXPECT_EQ(out.text, c.text);
  }
}

// The run keeps its default window, which the last two cases place at 8: a phrase typed exactly 8
// before the word emoji still counts, while at 8.01 it does not.
TEST(Emoji, WindowLeavesOldWordsOut) {
  RunOptions opts;
  opts.EmojiData = kTestEmojiTable;
  // red is older than the window: only heart matches.
  auto out = runTokens({w("so", 0), w("red", 1), w("heart", 9.5), w("emoji", 10)}, opts);
  // The test table gives ❤ for red heart and 💗 for heart alone, so the emoji itself shows which
  // phrase was matched.
  EXPECT_EQ(out.text, "So red 💗");
  // The phrase itself too old: a miss.
  out = runTokens({w("pizza", 0), w("emoji", 8.01)}, opts);
  EXPECT_EQ(out.text, "Pizza emoji.");
  out = runTokens({w("pizza", 0), w("emoji", 8)}, opts);
  EXPECT_EQ(out.text, "🍕");
}

TEST(Emoji, HistoryIsBoundedByTheLongestPhrase) {
  auto index = BuildEmojiIndex(R"([{"emoji":"x","phrases":["a b c"]}])");
  ASSERT_TRUE(index);
  EmojiSubsystem s(*index, 8);
  EXPECT_EQ(s.maxPhraseWords(), 3);
  // Four words go into a history of three, so z is pushed out. Each word is recorded with a typed
  // space and counts 2 code points, which gives the deleteCount of 3 × 2 = 6 below.
  for (const char* word : {"z", "a", "b", "c"}) s.recordFlush(word, true, false, 0);
  ASSERT_EQ(s.history().size(), 3u);
  auto hit = s.lookup(0);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->matchedWordCount, 3);
  EXPECT_EQ(hit->deleteCount, 6);
  s.emojiTyped(5);  // more than held: all go
  EXPECT_TRUE(s.history().empty());
}

TEST(Emoji, BadTables) {
  struct {
    const char* table;
    // A fragment of the message after the fixed prefix. Some of these come from the JSON library,
    // so an upgrade that rewords them breaks the row.
    const char* detail;
  } cases[] = {
      {"not json", "parse error"},
      {R"({"emoji":"x"})", "must be an array"},
      {R"([{"emoji": 1, "phrases": ["one"]}])", "type must be string"},
      {R"([{"emoji": "x", "phrases": "one"}])", "type must be array"},
  };
  for (const auto& c : cases) {
    auto r = BuildEmojiIndex(c.table);
    ASSERT_FALSE(r) << c.table;
    // rfind with position 0 can match only at the very start, so this is a starts-with test.
    EXPECT_EQ(r.error().message().rfind("kelo: invalid emoji_data.json: ", 0), 0u)
        << r.error().message();
    EXPECT_NE(r.error().message().find(c.detail), std::string::npos) << r.error().message();
  }

  // A run with a bad table fails before taking any token.
  base::Channel<transcript::RawToken> ch(4);
  ASSERT_TRUE(ch.TrySend(w("hello")));
  RecordingInjector inj;
  RunOptions opts;
  opts.EmojiData = "[";
  auto r = kelo::Run(ch, inj, opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("kelo: invalid emoji_data.json: ", 0), 0u);
  EXPECT_EQ(ch.Size(), 1u);
  EXPECT_TRUE(inj.calls.empty());
}

TEST(Emoji, NullPhrasesNeverHit) {
  // A null phrases, a missing phrases and a null record are all accepted and add nothing, which
  // leaves maxPhraseWords at its default of 1.
  auto index = BuildEmojiIndex(R"([{"emoji":"a","phrases":null},{"emoji":"b"},null])");
  ASSERT_TRUE(index);
  EXPECT_TRUE((*index)->phrases.empty());
  EXPECT_EQ((*index)->maxPhraseWords, 1);
}

TEST(Emoji, BuiltinTable) {
  auto index = BuiltinEmojiIndex();
  EXPECT_EQ(index, BuiltinEmojiIndex());  // built once, shared
  EXPECT_EQ(index->maxPhraseWords, 6);
  const auto& p = index->phrases;
  EXPECT_EQ(p.at("fire"), "\U0001F9EF");                    // fire extinguisher
  // Two emoji joined by U+200D show as one, so this value is three code points long.
  EXPECT_EQ(p.at("rocket"), "\U0001F9D1\u200D\U0001F680");  // astronaut
  EXPECT_EQ(p.at("pizza"), "\U0001F355");
  EXPECT_EQ(p.at("exclamation mark"), "¡");  // a later record shares the phrase
  EXPECT_EQ(p.at("usd"), "$");               // phrases with capitals match lower-cased
  EXPECT_EQ(p.at("thumbs up dark skin tone"), "👍🏿");
  auto data = BuiltinEmojiData();
  EXPECT_EQ(data.substr(0, 138),
            "[\n  {\n    \"emoji\": \"!\",\n    \"phrases\": [\n      \"exclamation mark\",\n"
            "      \"exclamation point\",\n      \"exclamation\",\n      \"bang\"\n    ]\n  },");
  EXPECT_EQ(data.find("\uFE0F"), std::string_view::npos);  // no variation selectors
  EXPECT_NE(data.find("\"emoji\": \"\u25D5\",\n    \"phrases\": null"), std::string_view::npos);

  // Through a run: the built-in table is the default.
  auto out = runTokens({w("we"), w("have"), w("lift"), w("off"), w("rocket"), w("emoji")});
  EXPECT_EQ(out.text, "We have lift off 🧑‍🚀");
}

}  // namespace
}  // namespace kelo
