/*
 * Drives one ledger through watching, noting, consuming and expiry with times passed in by hand,
 * so the test never has to sleep.
 */
#include "x11/ledger.h"

#include <gtest/gtest.h>

namespace x11 {
namespace {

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
  // A miss on 39 leaves both notes for 38 in place.
  EXPECT_FALSE(l.Consume(39, K::Press, t0));
  EXPECT_FALSE(l.Consume(108, K::Release, t0));
  EXPECT_TRUE(l.Consume(38, K::Press, t0));
  EXPECT_TRUE(l.Consume(38, K::Press, t0));
  EXPECT_FALSE(l.Consume(38, K::Press, t0)) << "each note matches one event";

  l.Note(40, K::Press, t0);
  // One millisecond past the limit, because a note exactly kExpiry old would still match.
  EXPECT_FALSE(
      l.Consume(40, K::Press, t0 + SyntheticLedger::kExpiry + std::chrono::milliseconds(1)))
      << "a note never matched must not swallow a later key";

  EXPECT_FALSE(l.Consume(-1, K::Press, t0));
  l.Note(999, K::Press, t0);  // out of range: ignored, no crash
}

}  // namespace
}  // namespace x11
