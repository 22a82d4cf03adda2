// Legal dictation: spoken punctuation and terms replace the words that named
// them.
#include "kelo/legal.h"

#include <gtest/gtest.h>

#include "kelo/run.h"
#include "kelo/test_util.h"

namespace kelo {
namespace {

using namespace testing;

// All the words share the time t, so the window cannot separate them.
std::vector<transcript::RawToken> words(std::initializer_list<const char*> ws, double t = 0) {
  std::vector<transcript::RawToken> out;
  for (const char* s : ws) out.push_back(w(s, t));
  return out;
}

// Starts the run in legal mode, so the tokens need no spoken mode command.
Outcome legal(const std::vector<transcript::RawToken>& tokens) {
  return runTokens(tokens, withMode(ModeLegal));
}

// The texts get no closing full stop because the end of a run adds none in legal mode. A
// substitution takes a leading space from the first word it replaces, unless its flags suppress
// it: "(" opens the text without one, while WITHOUT PREJUDICE keeps the one typed before without.
TEST(Legal, Substitutions) {
  struct {
    const char* name;
    std::vector<transcript::RawToken> tokens;
    std::string text;
  } cases[] = {
      {"full stop ends the sentence",
       words({"the", "court", "will", "adjourn", "full", "stop", "the", "end"}),
       "The court will adjourn. The end"},
      {"brackets", words({"see", "open", "bracket", "exhibit", "a", "close", "bracket"}),
       "See (exhibit a)"},
      {"bracket as the first words", words({"open", "bracket", "hello"}), "(hello"},
      {"upper-case term keeps the leading space", words({"I", "write", "without", "prejudice"}),
       "I write WITHOUT PREJUDICE"},
      {"no match stays as typed", words({"dollar", "amount"}), "Dollar amount"},
      {"new paragraph", words({"hello", "new", "paragraph", "world"}), "Hello\n\n world"},
      {"question mark then capital", words({"why", "question", "mark", "because"}), "Why? Because"},
      {"quotes", words({"he", "said", "open", "quote", "no", "close", "quote"}), "He said “no”"},
      {"longer phrase still growing", words({"open", "curly", "bracket", "x"}), "{x"},
      {"dash and slash keep spaces", words({"a", "dash", "b", "forward", "slash", "c"}),
       "A — b / c"},
      {"caps lock does not touch substitutions",
       words({"kelo", "caps", "on", "one", "comma", "two"}), "ONE, TWO"},
      {"recogniser punctuation between the words is ignored",
       {w("full"), eos("."), w("stop")},
       "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = legal(c.tokens);
    EXPECT_EQ(out.text, c.text);
  }
}

TEST(Legal, ExactCalls) {
  // ⌫13 is " open" with 5 plus " bracket" with 8, and ⌫14 is " close" with 6 plus the same 8. The
  // letter a follows the bracket without a space because that substitution suppresses it.
  EXPECT_EQ(
      legal(words({"see", "open", "bracket", "a", "close", "bracket"})).calls,
      (Calls{"See", " open", " bracket", "⌫13", " (", "a", " close", " bracket", "⌫14", ")"}));
}

TEST(Legal, WindowAndHistory) {
  // stop arrives after full has left the window.
  EXPECT_EQ(legal({w("full", 0), w("stop", 8.5)}).text, "Full stop");
  // A word exactly as old as the window is kept; only strictly older ones are removed.
  EXPECT_EQ(legal({w("full", 0), w("stop", 8)}).text, ".");

  LegalSubsystem s(BuiltinLegalIndex(), 8);
  EXPECT_FALSE(s.recordWordFlush("dollar", 6, 0));
  EXPECT_EQ(s.history().size(), 1u);  // "dollar sign" may follow
  EXPECT_FALSE(s.recordWordFlush("amount", 7, 0));
  EXPECT_TRUE(s.history().empty());  // nothing can match any more
  // The count of 4 for a three-letter word tells the subsystem that a space was typed. It sets
  // firstHadLeadingSpace and adds up with the 3 for se to the deleteCount of 7.
  EXPECT_FALSE(s.recordWordFlush("per", 4, 0));
  auto m = s.recordWordFlush("se", 3, 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->match.Substitution, "PER SE");
  EXPECT_EQ(m->deleteCount, 7);
  EXPECT_TRUE(m->firstHadLeadingSpace);
}

// In the second case Stop is capitalised because the switch to legal mode starts a new sentence,
// and no full stop follows because the run ends in legal mode.
TEST(Legal, OnlyWordsTypedInLegalModeCount) {
  EXPECT_EQ(runTokens(words({"full", "stop"})).text, "Full stop.");
  // Switching mid-phrase: full was typed in normal mode and is not matched.
  EXPECT_EQ(runTokens(words({"full", "kelo", "legal", "mode", "stop"})).text, "Full Stop");
}

TEST(Legal, BuiltinTable) {
  auto data = BuiltinLegalData();
  auto index = BuiltinLegalIndex();
  EXPECT_EQ(index->size(), 49u);
  auto r = BuildLegalIndex(data);
  ASSERT_TRUE(r);
  // The JSON parsed at run time must yield as many phrases as the compiled table, which catches
  // the two drifting apart in size.
  EXPECT_EQ((*r)->size(), 49u);
  EXPECT_EQ(index->at("new paragraph").Substitution, "\n\n");
  EXPECT_EQ(index->at("backslash").Substitution, "\\");
  EXPECT_EQ(index->at("tab").Substitution, "\t");
  EXPECT_TRUE(index->at("close quote").SuppressSpaceBefore);
  EXPECT_TRUE(index->at("open square brackets").SuppressSpaceAfter);
  EXPECT_TRUE(index->at("exclamation mark").EndsSentence);

  auto bad = BuildLegalIndex("{");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("kelo: invalid legal data: ", 0), 0u);
}

}  // namespace
}  // namespace kelo
