/*
 * Exercises the kind names and the shared queue without starting a detector; the queue outlives a
 * test, so leftovers would reach the next one.
 */
#include "drift/drift.h"

#include <gtest/gtest.h>

namespace drift {
namespace {

TEST(Kind, Texts) {
  EXPECT_EQ(String(KindKey), "key");
  EXPECT_EQ(String(KindMouse), "mouse");
  EXPECT_EQ(String(KindFocus), "focus");
  // 7 matches no case, so control reaches the return after the switch.
  EXPECT_EQ(String(static_cast<Kind>(7)), "?");
}

TEST(Queue, OneSlotAndEnableClearsIt) {
  auto& q = Queue();
  EXPECT_EQ(q.Capacity(), 1u);
  tryEmit(q, Event{KindMouse});
  tryEmit(q, Event{KindKey});  // dropped: one pending drift is enough
  EXPECT_EQ(q.Size(), 1u);
  Enable();
  EXPECT_EQ(q.Size(), 0u) << "drift from before the session is thrown away";
  tryEmit(q, Event{KindFocus});
  EXPECT_EQ(q.TryReceive().value, Event{KindFocus});
  Disable();
}

}  // namespace
}  // namespace drift
