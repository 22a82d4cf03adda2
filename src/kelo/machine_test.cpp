// Spacing, capitals and punctuation of the engine: tokens in, the exact
// TypeText/Backspace calls out.
#include "kelo/machine.h"

#include <gtest/gtest.h>

#include "kelo/run.h"
#include "kelo/test_util.h"

namespace kelo {
namespace {

using namespace testing;

// Each row gets its own engine from runTokens, so no state passes between rows. Calls are compared
// one by one, which also checks that a space is typed in the same call as its word: " world" is
// one entry, never " " then "world".
void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions opts;
    // A non-empty table makes Engine::create parse this one instead of taking the built-in index,
    // so the rows do not depend on the shipped emoji data.
    opts.EmojiData = kTestEmojiTable;
    opts.InitialMode = c.mode;
    EXPECT_EQ(runTokens(c.tokens, opts).calls, c.calls);
  }
}

// A comma or sentence mark is held until a later token settles it. For hello, comma, ".", world
// the mark replaces the comma, and "." is typed just before " World". The "." that ends most rows
// is typed by finish; a run that typed nothing gets none.
TEST(Formatting, SpacingCapitalsAndHeldPunctuation) {
  runCases({
      {"words then close", {w("hello"), w("world")}, {"Hello", " world", "."}},
      {"comma and held mark",
       {w("hello"), comma(), w("world"), eos(".")},
       {"Hello", ",", " world", "."}},
      {"held comma at the end becomes a full stop", {w("hello"), comma()}, {"Hello", "."}},
      {"comma then mark: comma discarded, next word capitalised",
       {w("hello"), comma(), eos("."), w("world")},
       {"Hello", ".", " World", "."}},
      {"newer mark replaces the held one",
       {w("hello"), comma(), eos("?"), eos("!"), w("world")},
       {"Hello", "!", " World", "."}},
      {"comma while a mark is held is dropped",
       {w("hello"), eos("."), comma(), w("world")},
       {"Hello", ".", " World", "."}},
      {"mark as the first token", {eos("."), w("hello")}, {".", " Hello", "."}},
      {"opening bracket first: no space before the next word",
       {p("("), w("hello"), p(")")},
       {"(", "Hello", ")", "."}},
      {"punctuation never gets a space", {w("a"), p("-"), w("b")}, {"A", "-", " b", "."}},
      {"recogniser casing kept mid-sentence", {w("hello"), w("iPhone")}, {"Hello", " iPhone", "."}},
      {"no tokens", {}, {}},
      {"only fillers", {um(), um()}, {}},
  });
}

// A filler affects the punctuation after it until the next word clears it. A sentence mark is
// dropped if the sentence has no word yet, but kept after "hello".
TEST(Formatting, Fillers) {
  runCases({
      {"filler drops a comma", {w("hello"), um(), comma(), w("world")}, {"Hello", " world", "."}},
      {"filler drops a closing bracket but not an opening one",
       {w("hello"), um(), p(")"), p("("), w("world")},
       {"Hello", "(", " world", "."}},
      {"filler at a sentence start drops the mark", {um(), eos("."), w("hello")}, {"Hello", "."}},
      {"filler mid-sentence keeps the mark",
       {w("hello"), um(), eos("."), w("world")},
       {"Hello", ".", " World", "."}},
      {"word clears the filler",
       {w("hello"), um(), w("there"), comma(), w("you")},
       {"Hello", " there", ",", " you", "."}},
      {"filler while a mark is held keeps the mark",
       {w("hi"), eos("."), um(), w("yes")},
       {"Hi", ".", " Yes", "."}},
  });
}

// "The" keeps its capital because the run starts a sentence, "I" is exempt from lower-casing, and
// no closing full stop is typed in legal mode.
TEST(Formatting, LegalModeDropsRecogniserPunctuationAndLowerCases) {
  runCases({
      {"legal",
       {w("The"), w("Court"), comma(), w("I"), w("Think"), eos("."), p("("), w("Rules")},
       {"The", " court", " I", " think", " rules"},
       ModeLegal},
  });
}

// The three command words type nothing. Caps lock then upper-cases the whole word by code point,
// so "é" becomes "É" as well.
TEST(Formatting, CapsLockUpperCasesWordsOnly) {
  runCases({
      {"caps on",
       {w("kelo"), w("caps"), w("on"), w("héllo"), comma(), w("world")},
       {"HÉLLO", ",", " WORLD", "."}},
  });
}

TEST(Formatting, EndOfRun) {
  Machine m;
  MachineState s{flowing{}, Flags{}};
  // The closing full stop needs something typed and a sentence still open, so the next checks
  // change one condition at a time.
  s.flags.DidInject = true;
  EXPECT_EQ(m.end(s, 5), std::vector<Action>{FlushPunct{"."}});
  s.flags.SentenceStart = true;  // after an emoji or a typed mark
  EXPECT_TRUE(m.end(s, 5).empty());
  // SentenceStart is still set here, yet the held mark is typed: the flag suppresses just the
  // added full stop.
  s.variant = eosHeld{"?"};
  EXPECT_EQ(m.end(s, 5), std::vector<Action>{FlushEOS{"?"}});
  // Legal mode closes without punctuation, so a held comma vanishes instead of turning into a full
  // stop.
  s = {commaHeld{}, Flags{ModeLegal, false, false, false, true}};
  EXPECT_TRUE(m.end(s, 5).empty());

  auto empty = runTokens({}, withMode(ModeLegal));
  EXPECT_FALSE(empty.result.polishRequested);
  EXPECT_EQ(empty.result.polishInstruction, "");
  EXPECT_EQ(empty.result.finalMode, ModeLegal);
}

// A run that continues the text before the caret: the first word's space and
// capital follow that text; the rest of the run is as usual.
TEST(Formatting, ContinuesTheTextBeforeTheCaret) {
  struct Row {
    const char* before;
    std::vector<transcript::RawToken> tokens;
    Calls calls;
    Mode mode = ModeNormal;
  };
  const Row rows[] = {
      {"", {w("please"), w("send")}, {"Please", " send", "."}},
      {"at seven tonight.", {w("please"), w("send")}, {" Please", " send", "."}},
      {"the report", {w("and"), w("the"), w("slides")}, {" and", " the", " slides", "."}},
      {"the report ", {w("and")}, {"and", "."}},
      {"see (", {w("below")}, {"below", "."}},
      {"the report\n", {w("and")}, {"and", "."}},
      {"done.\n", {w("next")}, {"Next", "."}},
      {"He said \"yes.\"", {w("then")}, {" Then", "."}},
      {"the word \"draft\"", {w("is")}, {" is", "."}},
      {"He said \"", {w("yes")}, {"yes", "."}},
      {"Really?) ", {w("yes")}, {"Yes", "."}},
      {"a party 🎉", {w("and")}, {" and", "."}},
      {"cafe\u0301", {w("and")}, {" and", "."}},
      {"\n\n", {w("dear")}, {"Dear", "."}},
      {"bad \xff", {w("and")}, {" and", "."}},
      // Nothing said types nothing, and a lone held comma is still dropped.
      {"the report", {}, {}},
      {"the report", {um(), comma()}, {}},
      {"the report", {eos("."), w("next")}, {".", " Next", "."}},
      {"the report", {w("pizza"), w("emoji")}, {" pizza", "⌫6", " 🍕"}},
      {"the report", {w("And"), w("The")}, {" and", " the"}, ModeLegal},
      {"the report", {w("kelo"), w("caps"), w("on"), w("and")}, {" AND", "."}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(std::string(r.before)));
    const Continuation c = ContinueAfter(r.before);
    RunOptions opts;
    opts.EmojiData = kTestEmojiTable;
    opts.InitialMode = r.mode;
    opts.LeadingSpace = c.LeadingSpace;
    opts.Capitalise = c.Capitalise;
    EXPECT_EQ(runTokens(r.tokens, opts).calls, r.calls);
  }
}

// A reprocessed token may itself be reprocessed by the state it lands in.
TEST(Machine, NestedReprocess) {
  // kelo, toggle, caps waits for "lock"; "kelo" instead resolves "toggle caps"
  // and is reprocessed, opening a new command, which "what" types back.
  auto out = runTokens({w("hi"), w("kelo"), w("toggle"), w("caps"), w("kelo"), w("what")});
  // "Hi" was typed before caps lock went on. Resolving "toggle caps" turns it on, so the wake word
  // and "what" come back in capitals.
  EXPECT_EQ(out.calls, (Calls{"Hi", " KELO", " WHAT", "."}));
}

TEST(Machine, StepIsPure) {
  Machine m;
  MachineState s{flowing{}, Flags{}};
  s.flags.SentenceStart = true;
  auto r = m.step(s, Word{"hello"}, 5, 1.25);
  // The action carries the word as spoken, with capitalisation as a flag, because the executor
  // does the casing. The inner parentheses keep the macro from splitting its arguments at the
  // commas.
  EXPECT_EQ(r.actions, std::vector<Action>{(FlushWord{"hello", false, true, 1.25, false})});
  EXPECT_TRUE(r.state.flags.DidInject);
  EXPECT_FALSE(r.state.flags.SentenceStart);
  // The same input must give the same state again, which would fail if step remembered the first
  // call.
  EXPECT_EQ(m.step(s, Word{"hello"}, 5, 1.25).state, r.state);
  EXPECT_TRUE(s.flags.SentenceStart);  // the input state is untouched
}

TEST(Casing, CapitaliseFirstCodePoint) {
  struct {
    // The byte escapes below stand in separate literals because a hex escape takes in all hex
    // digits that follow, and "a", "b" and "c" are hex digits.
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"iPhone", "IPhone"},
      {"élan", "Élan"},      // two-byte letter
      {"ωmega", "Ωmega"},    // Greek
      {"привет", "Привет"},  // Cyrillic
      {"ǆungla", "Ǆungla"},  // simple mapping, not title case
      {"𐐨x", "𐐀x"},          // four-byte letter (Deseret)
      {"1st", "1st"},
      {"\xff"
       "abc",
       "\xff"
       "abc"},  // invalid UTF-8 left alone
      {"\xEF\xBF\xBD"
       "a",
       "\xEF\xBF\xBD"
       "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(capitalise(c.in), c.want) << c.in;

  EXPECT_EQ(legalOrCapitalise("World", false, ModeNormal), "World");
  // In legal mode the capitalize flag is tested first, so a sentence start gets a capital and the
  // word's other letters are not lowered. Without the flag the whole word is lowered, unless it is
  // exactly "I".
  EXPECT_EQ(legalOrCapitalise("World", false, ModeLegal), "world");
  EXPECT_EQ(legalOrCapitalise("I", false, ModeLegal), "I");
  EXPECT_EQ(legalOrCapitalise("ÉCOLE", false, ModeLegal), "école");
  EXPECT_EQ(legalOrCapitalise("école", true, ModeLegal), "École");
}

TEST(Conversion, FirstRuleWins) {
  // These inputs set several flags at once to pin the order of the tests: a filler beats
  // punctuation, a word ignores the end-of-sentence flag, and a "," flagged as ending a sentence
  // is a mark, not a comma.
  EXPECT_EQ(convert({",", true, true, true, 0}), Token{Disfluency{}});
  EXPECT_EQ(convert({"hi", false, true, false, 0}), Token{Word{"hi"}});
  EXPECT_EQ(convert({",", false, true, true, 0}), Token{EOS{","}});
  EXPECT_EQ(convert({",", false, false, true, 0}), Token{Comma{}});
  EXPECT_EQ(convert({"(", false, false, true, 0}), Token{Punct{"("}});
}

}  // namespace
}  // namespace kelo
