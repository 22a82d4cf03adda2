// Wake-word commands: collection, the command table, the timeout, typing back,
// and what happens right after a command.
#include <gtest/gtest.h>

#include "kelo/machine.h"
#include "kelo/run.h"
#include "kelo/test_util.h"

namespace kelo {
namespace {

using namespace testing;

TEST(Commands, TypedResults) {
  // Each case lists the tokens heard and the strings typed, one per call, with a word's leading
  // space in its own call. "toggle caps" is already a command but "toggle caps lock" is a longer
  // one, so it waits: "lock" extends it, while "hello" or the end of input settles it. A command
  // that runs types nothing, so the word after it can still be the first of the sentence, as in
  // "HI".
  const std::vector<Case> cases = {
      {"wake word then a non-command at the start", {w("Kelo"), w("what")}, {"Kelo", " what", "."}},
      {"wake word mid-sentence",
       {w("hello"), w("KELO"), w("what")},
       {"Hello", " kelo", " what", "."}},
      {"punctuation dropped while collecting",
       {w("kelo"), eos("."), comma(), w("caps"), um(), w("on"), w("hi")},
       {"HI", "."}},
      {"caps lock on, then a failed command in caps",
       {w("kelo"), w("caps"), w("lock"), w("on"), w("kelo"), w("what")},
       {"KELO", " WHAT", "."}},
      {"caps off",
       {w("kelo"), w("caps"), w("on"), w("a"), w("kelo"), w("caps"), w("off"), w("b")},
       {"A", " b", "."}},
      {"wake word last", {w("kelo")}, {"Kelo", "."}},
      {"wake word last mid-sentence", {w("hello"), w("kelo")}, {"Hello", " kelo", "."}},
      {"collected words typed back at the end",
       {w("kelo"), w("caps"), w("lock")},
       {"Kelo", " caps", " lock", "."}},
      {"waiting command resolved at the end",
       {w("hi"), w("kelo"), w("toggle"), w("caps")},
       {"Hi", "."}},
      {"waiting command resolved by the next word",
       {w("kelo"), w("toggle"), w("caps"), w("hello")},
       {"HELLO", "."}},
      {"longer command wins",
       {w("kelo"), w("toggle"), w("caps"), w("lock"), w("hello")},
       {"HELLO", "."}},
      {"mark after a command swallowed",
       {w("kelo"), w("speech"), w("mode"), eos("."), w("hello")},
       {"Hello", "."}},
      {"comma and filler after a command swallowed",
       {w("hi"), w("kelo"), w("caps"), w("on"), comma(), um(), p(")"), w("x")},
       {"Hi", " X", "."}},
      {"legal mode capitalises the next word and drops punctuation",
       {w("kelo"), w("legal"), w("mode"), w("hello"), comma(), w("World")},
       {"Hello", " world"}},
      {"legal mode mid-sentence",
       {w("one"), w("kelo"), w("legal"), w("mode"), w("two")},
       {"One", " Two"}},
      {"wake word typed back lower-case in legal mode",
       {w("One"), w("Kelo"), w("what")},
       {"One", " kelo", " what"},
       ModeLegal},
      {"emoji swallowed while collecting",
       {w("kelo"), w("emoji"), w("caps"), w("on"), w("a")},
       {"A", "."}},
      {"wake word after a held mark",
       {w("hi"), eos("."), w("kelo"), w("what")},
       {"Hi", ".", " Kelo", " what", "."}},
      {"wake word after a held comma discards it",
       {w("hi"), comma(), w("kelo"), w("what")},
       {"Hi", " kelo", " what", "."}},
  };
  for (const auto& c : cases) {
    // Names the case in a failure, as all of them share one assertion.
    SCOPED_TRACE(c.name);
    RunOptions opts;
    // Only the case that types the wake word back in legal mode names a mode.
    opts.InitialMode = c.mode;
    EXPECT_EQ(runTokens(c.tokens, opts).calls, c.calls);
  }
}

TEST(Commands, TimeoutCountsFromTheWakeWord) {
  // Exactly the timeout still counts.
  EXPECT_EQ(runTokens({w("kelo", 1), w("caps", 3), w("on", 6), w("a", 7)}).calls,
            (Calls{"A", "."}));
  // Any later and the command is typed back; the late word is dictated.
  EXPECT_EQ(runTokens({w("kelo", 1), w("caps", 3), w("on", 6.000001)}).calls,
            (Calls{"Kelo", " caps", " on", "."}));
  // "mode" at 7 would complete the command but comes too late. It is typed after the words held
  // back, in the order spoken.
  EXPECT_EQ(runTokens({w("kelo", 0), w("legal", 1), w("mode", 7), w("x", 7)}).calls,
            (Calls{"Kelo", " legal", " mode", " x", "."}));
  // A custom timeout.
  RunOptions quick;
  quick.CommandTimeout = 0.25;
  // Half a second exceeds the quarter allowed, so "polish" is typed as a word instead of starting
  // a polish request.
  EXPECT_EQ(runTokens({w("kelo", 0), w("polish", 0.5)}, quick).calls,
            (Calls{"Kelo", " polish", "."}));
}

TEST(Commands, ModeSwitchIsReported) {
  auto out = runTokens(
      {w("kelo"), w("legal"), w("mode"), w("a"), w("kelo"), w("speech"), w("mode"), w("b")});
  // Changes are reported in the order they happen, and the final mode is the last of them.
  EXPECT_EQ(out.modeChanges, (std::vector<Mode>{ModeLegal, ModeNormal}));
  EXPECT_EQ(out.result.finalMode, ModeNormal);
  // "a" is capitalised at the start; "b" comes mid-sentence and stays small. The closing mark
  // appears because the run ends in normal mode.
  EXPECT_EQ(out.calls, (Calls{"A", " b", "."}));

  auto legal = runTokens({w("kelo"), w("legal"), w("mode")});
  // The end of input does not reset the mode, so a caller can carry it into the next run.
  EXPECT_EQ(legal.result.finalMode, ModeLegal);
}

TEST(Commands, PolishCollectsTheInstruction) {
  // After "polish" nothing more is typed: words are gathered as spoken, "Make" keeping its
  // capital, while marks and the emoji token are dropped. A second "kelo" is part of the
  // instruction and starts no new command.
  auto out = runTokens({w("hello"), w("kelo"), w("polish"), eos("."), w("Make"), w("it"), w("kelo"),
                        w("emoji"), w("shorter"), eos(".")});
  // The text before the command still gets its closing mark.
  EXPECT_EQ(out.calls, (Calls{"Hello", "."}));
  EXPECT_TRUE(out.result.polishRequested);
  EXPECT_EQ(out.result.polishInstruction, "Make it kelo shorter");

  auto empty = runTokens({w("kelo"), w("polish")});
  // With no text typed there is no sentence to close, so not even a full stop goes out.
  EXPECT_TRUE(empty.calls.empty());
  EXPECT_TRUE(empty.result.polishRequested);
  EXPECT_EQ(empty.result.polishInstruction, "");
}

TEST(Commands, LogLines) {
  auto out = runTokens({w("hi"), w("kelo"), w("Toggle"), w("caps"), w("lock"), w("kelo"),
                        w("legal"), w("mode"), w("kelo"), w("what"), w("kelo"), w("polish")});
  // Words are logged in lower case, "Toggle" as "toggle", and only while a command is incomplete:
  // "lock", "mode" and "polish" finish theirs and get no accumulating line. The caps toggle leaves
  // no line of its own, while the mode switch logs the mode's number, 1 for legal.
  EXPECT_EQ(out.log, (std::vector<std::string>{
                         "kelo: wake word detected",
                         "kelo: accumulating \"toggle\" → [toggle]",
                         "kelo: accumulating \"caps\" → [toggle caps]",
                         "kelo: wake word detected",
                         "kelo: accumulating \"legal\" → [legal]",
                         "kelo: mode → 1",
                         "kelo: wake word detected",
                         "kelo: command failed or timed out, flushing as text",
                         "kelo: wake word detected",
                         "kelo: polish command registered",
                     }));
}

TEST(Commands, TableAndFlushAsText) {
  // Fixes the size of the command table, so adding or removing a command has to change this number
  // too.
  EXPECT_EQ(commandCount(), 9u);
  Machine m;
  Flags entry;
  entry.SentenceStart = true;
  entry.CapsLock = true;
  entry.Mode = ModeLegal;
  Flags live = entry;
  // The flags saved on entering the command and the live ones differ in this one flag, so the test
  // can tell which set is used where.
  live.DidInject = true;
  // Wake word at 1, "caps" at 2 and "lock" at 3 have been collected when "x" arrives at 4.
  MachineState s{keloCmd{{{"caps", 2}, {"lock", 3}}, entry, 1}, live};
  auto r = m.flushKeloAsText(s, Token{Word{"x"}}, 4);
  // The held words go out with their own times 1, 2 and 3. Then the token that broke the command
  // is handed back with its time 4, to be processed again as ordinary input.
  EXPECT_EQ(r.actions,
            (std::vector<Action>{
                FlushWord{"kelo", false, true, 1, false}, FlushWord{"caps", true, false, 2, false},
                FlushWord{"lock", true, false, 3, false}, Reprocess{Word{"x"}, 4}}));
  // Caps lock and the mode survive the failed command. SentenceStart is left at its default, since
  // words have now been typed.
  Flags want;
  want.Mode = ModeLegal;
  want.DidInject = true;
  want.CapsLock = true;
  EXPECT_EQ(r.state, (MachineState{flowing{}, want}));
}

}  // namespace
}  // namespace kelo
