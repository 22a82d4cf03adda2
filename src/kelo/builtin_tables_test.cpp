/*
 * Checks that the compiled emoji and legal tables equal the ones built from their JSON, row by
 * row, and then pins down PhraseTable's lookup rules on a small table made with its Builder.
 */
#include "kelo/builtin_tables.h"

#include <gtest/gtest.h>

#include "kelo/emoji.h"
#include "kelo/legal.h"

namespace kelo {
namespace {

// The compiled tables hold exactly what parsing the JSON at run time gives.
void expectSameRows(const PhraseTable& compiled, const PhraseTable& parsed) {
  // Stops here on a mismatch, since the loop indexes both tables with one count.
  ASSERT_EQ(compiled.size(), parsed.size());
  for (size_t i = 0; i < compiled.size(); ++i) {
    const PhraseRow& c = compiled.rows()[i];
    const PhraseRow& p = parsed.rows()[i];
    // Rows are paired by index, so order matters as well. One missing phrase would shift all later
    // rows, hence the stop at the first difference.
    ASSERT_EQ(compiled.phrase(c), parsed.phrase(p)) << "row " << i;
    EXPECT_EQ(compiled.value(c), parsed.value(p)) << compiled.phrase(c);
    EXPECT_EQ(c.flags, p.flags) << compiled.phrase(c);
  }
}

TEST(BuiltinTables, EqualTheirJson) {
  auto emoji = BuildEmojiIndex(BuiltinEmojiData());
  ASSERT_TRUE(emoji);
  EXPECT_EQ(CompiledEmojiMaxPhraseWords(), (*emoji)->maxPhraseWords);
  expectSameRows(CompiledEmojiPhrases(), (*emoji)->phrases);

  auto legal = BuildLegalIndex(BuiltinLegalData());
  ASSERT_TRUE(legal);
  expectSameRows(CompiledLegalPhrases(), (*legal)->phrases());
}

TEST(BuiltinTables, BuiltTableLookups) {
  PhraseTable::Builder b;
  b.add("open bracket", "(", 4);
  b.add("open", "x");
  b.add("open bracket", "[", 2);  // a later entry wins
  b.add("", "empty");
  auto t = std::move(b).build();
  // Four adds give three rows: the second "open bracket" replaces the value and the flags of the
  // first.
  EXPECT_EQ(t.size(), 3u);
  ASSERT_NE(t.findRow("open bracket"), nullptr);
  EXPECT_EQ(t.at("open bracket"), "[");
  EXPECT_EQ(t.findRow("open bracket")->flags, 2u);
  EXPECT_EQ(t.at(""), "empty");
  // A row needs the whole phrase, while hasPrefix below accepts the start of one.
  EXPECT_EQ(t.findRow("open br"), nullptr);
  EXPECT_THROW(t.at("close"), std::out_of_range);
  EXPECT_TRUE(t.hasPrefix("open b"));
  EXPECT_TRUE(t.hasPrefix("open bracket"));
  EXPECT_FALSE(t.hasPrefix("open bracketz"));
  EXPECT_FALSE(t.hasPrefix("p"));
  // An empty table has no phrase that could begin with even the empty prefix.
  EXPECT_FALSE(PhraseTable().hasPrefix(""));
  // A copy owns its own text.
  PhraseTable copy = t;
  // Drops the text the copy was made from, so a copy that only pointed into it would fail the next
  // lookup.
  t = PhraseTable();
  EXPECT_EQ(copy.at("open"), "x");
}

}  // namespace
}  // namespace kelo
