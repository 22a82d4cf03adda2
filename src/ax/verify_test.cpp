// The judgement of a delivery check against scripted readings of a field.
#include "ax/verify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ax {
namespace {

TEST(StandsBeforeCaret, ComparesTheEndIgnoringWhiteSpace) {
  struct {
    const char* name;
    std::string typed, before;
    bool want;
  } cases[] = {
      {"exactly", "Hello world.", "Hello world.", true},
      {"after earlier text", " and more.", "Some text and more.", true},
      {"a one-line entry dropped the newline", "Dear Sir,\nthanks", "Dear Sir,thanks", true},
      {"the field trimmed a trailing space", "Hello. ", "Hello.", true},
      {"a space became a no-break space", "a b", "a\u00a0b", true},
      {"non-ASCII", " wörld 😀", "héllo wörld 😀", true},
      {"a character lost", "Hello world.", "Hello world", false},
      {"another case", "Hello", "hello", false},
      {"an empty field", "Hello", "", false},
      {"only part arrived", "Hello world.", "Hello wo", false},
      {"text after ours", "Hello", "Hello there", false},
  };
  // Matching runs from the end, so "Hello there" fails at its last letter although it contains
  // "Hello". With the space gone, "Hello world" has 10 runes against 11 wanted and fails on size
  // alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StandsBeforeCaret(c.typed, c.before), c.want);
  }
}

// A field read once per call from a script; the last reading repeats.
struct Script {
  // Needs at least one entry, since Run computes size() - 1 to clamp its index.
  std::vector<CaretReading> readings;
  int reads = 0;
  int budget = 100;  // reads before the time is up

  DeliveryCheck Run(std::string_view typed) {
    auto read = [this] {
      size_t i = std::min(static_cast<size_t>(reads), readings.size() - 1);
      ++reads;
      return readings[i];
    };
    // Time is measured in readings and the pause does nothing, so the outcome depends on the
    // script alone and no test sleeps.
    return Judge(
        typed, read, [this] { return reads >= budget; }, [] {});
  }
};

CaretReading text(std::string s) { return {CaretReading::Text, std::move(s)}; }

TEST(Judge, TextFoundIsDelivered) {
  Script s{{text("Dear Hello world.")}};
  EXPECT_EQ(s.Run(" Hello world.").outcome, Delivery::Delivered);
  // A match returns at once, without waiting for the readings to settle.
  EXPECT_EQ(s.reads, 1);
}

TEST(Judge, TextStillArrivingIsWaitedFor) {
  // Each reading differs from the one before, so the run of equal readings stays at 1 until the
  // full text appears.
  Script s{{text("He"), text("Hello w"), text("Hello world.")}};
  EXPECT_EQ(s.Run("Hello world.").outcome, Delivery::Delivered);
}

TEST(Judge, TextThatStaysAbsentIsNotDelivered) {
  Script s{{text("old"), text("fixed text")}};
  DeliveryCheck c = s.Run("Hello");
  EXPECT_EQ(c.outcome, Delivery::NotDelivered);
  // "old" counts 1, the first "fixed text" starts again at 1, and four repeats bring it to 5: six
  // reads.
  EXPECT_EQ(s.reads, 1 + kStableReadings) << "the first reading differed from the rest";
}

// An application that keeps changing its text, or whose time runs out before
// a mismatch has settled, is not blamed.
TEST(Judge, UnsettledMismatchIsUnverifiable) {
  Script changing;
  // Strings of 0 to 19 letters, no two alike, so no run builds up and the 20th read uses up the
  // budget.
  for (int i = 0; i < 20; ++i) changing.readings.push_back(text(std::string(i, 'x')));
  changing.budget = 20;
  DeliveryCheck c = changing.Run("Hello");
  EXPECT_EQ(c.outcome, Delivery::Unverifiable);
  EXPECT_EQ(c.why, "text not settled in time");

  Script brief{{text("old")}};
  // Four equal readings, one short of a verdict, when the time is up.
  brief.budget = kStableReadings - 1;
  EXPECT_EQ(brief.Run("Hello").outcome, Delivery::Unverifiable);
}

TEST(Judge, FieldsThatCannotTellAreUnverifiable) {
  struct {
    std::vector<CaretReading> readings;
    const char* why;
  } cases[] = {
      {{{CaretReading::NoText, ""}}, "no accessible text"},
      {{{CaretReading::NoCaret, ""}}, "no caret"},
      {{{CaretReading::Terminal, ""}}, "a terminal"},
      {{{CaretReading::Secret, ""}}, "a password field"},
      {{{CaretReading::Failed, ""}}, "no answer in time"},
      {{text("Hel"), {CaretReading::Failed, ""}}, "no answer in time"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The last row shows that a reading without text ends the check even after a readable one,
    // with the reason taken from the later reading.
    Script s{c.readings};
    DeliveryCheck got = s.Run("Hello");
    EXPECT_EQ(got.outcome, Delivery::Unverifiable);
    EXPECT_EQ(got.why, c.why);
  }
}

// A long dictation is checked by its end, which a bounded read covers.
TEST(Judge, LongTextIsComparedByItsEnd) {
  std::string typed(10000, 'a');
  typed += "the end.";
  EXPECT_GT(typed.size(), static_cast<size_t>(ReadLength(typed.size())));
  // 4112 - 8 = 4104 letters, so that adding the 8 characters of "the end." fills the read exactly.
  // Judge then compares only the last 4096 characters of the 10008 typed.
  std::string before(static_cast<size_t>(ReadLength(typed.size())) - 8, 'a');
  Script s{{text(before + "the end.")}};
  EXPECT_EQ(s.Run(typed).outcome, Delivery::Delivered);
  // The end is missing here, and the script repeats its only reading until the mismatch is final.
  Script lost{{text(before + "the")}};
  EXPECT_EQ(lost.Run(typed).outcome, Delivery::NotDelivered);
}

TEST(Delivery, Texts) {
  EXPECT_EQ(DeliveryText(Delivery::Delivered), "delivered");
  EXPECT_EQ(DeliveryText(Delivery::NotDelivered), "not delivered");
  EXPECT_EQ(DeliveryText(Delivery::Unverifiable), "unverifiable");
}

}  // namespace
}  // namespace ax
