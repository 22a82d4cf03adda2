/*
 * Runs OwnEdits on a fake clock with a 3 s grace. A test announces its keys with a Begin call,
 * closes that with End, then hands text changes to Echo, which returns true for a change the
 * announced keys account for and false for one that must be the user's. The tests depend on call
 * order, since an accepted echo uses up what was announced and moves the caret expected for the
 * next.
 */
#include "inject/own_edits.h"

#include <gtest/gtest.h>

namespace inject {
namespace {

using namespace std::chrono_literals;
using Kind = TextChange::Kind;

TextChange insert(int64_t at, std::string text) { return {Kind::kInsert, at, 0, std::move(text)}; }
TextChange del(int64_t at, int64_t n) { return {Kind::kDelete, at, n, ""}; }
const TextChange kCaret{Kind::kCaret, 0, 0, ""};

class OwnEditsTest : public ::testing::Test {
 protected:
  base::FakeClock clock_;
  OwnEdits own_{clock_, 3s};
};

TEST_F(OwnEditsTest, NothingIsOursUnlessNoted) {
  EXPECT_FALSE(own_.Echo(insert(0, "a")));
  EXPECT_FALSE(own_.Echo(del(0, 1)));
  EXPECT_FALSE(own_.Echo(kCaret));
}

TEST_F(OwnEditsTest, TheEchoOfTypingInOrderAndInPlace) {
  own_.BeginTyping("hé\x01 😀");
  EXPECT_TRUE(own_.Echo(kCaret)) << "while the keys go out";
  // The caret is not known yet, so the first echo may land at 5; from then on the place is fixed.
  EXPECT_TRUE(own_.Echo(insert(5, "h")));
  // é is two bytes in UTF-8 but moves the expected place only from 6 to 7, so positions are not
  // byte offsets.
  EXPECT_TRUE(own_.Echo(insert(6, "é")));
  EXPECT_FALSE(own_.Echo(insert(9, " "))) << "somewhere else: the user moved the caret";
  EXPECT_FALSE(own_.Echo(insert(7, "x"))) << "not what we typed";
  EXPECT_TRUE(own_.Echo(insert(7, " 😀"))) << "the control character types nothing";
  EXPECT_FALSE(own_.Echo(insert(9, "😀"))) << "used up";
  own_.End();
  clock_.Advance(200ms);
  EXPECT_TRUE(own_.Echo(kCaret)) << "the caret follows the last echo";
  // Only 1.2 s have passed since End, well inside the grace; the caret stops being ours because
  // nothing is left to echo.
  clock_.Advance(1s);
  EXPECT_FALSE(own_.Echo(kCaret)) << "all echoed: a caret move now is the user's";
}

TEST_F(OwnEditsTest, DeletesAndTheSelectionTypedOver) {
  own_.BeginTyping("one two");
  own_.End();
  ASSERT_TRUE(own_.Echo(insert(0, "one two")));
  own_.BeginDeletes(2);
  own_.End();
  // Typing seven characters at 0 left the caret at 7, so the two deletes must hit 6 and then 5.
  EXPECT_FALSE(own_.Echo(del(2, 1))) << "not before the caret";
  EXPECT_TRUE(own_.Echo(del(6, 1)));
  EXPECT_TRUE(own_.Echo(del(5, 1)));
  EXPECT_FALSE(own_.Echo(del(4, 1))) << "one more than pressed";
  own_.BeginSelecting();
  own_.End();
  own_.BeginTyping("ZZ");
  own_.End();
  // The caret stands at 5 and the removed range 2 to 5 ends there; its length was not announced.
  EXPECT_TRUE(own_.Echo(del(2, 3))) << "the selection, replaced";
  EXPECT_TRUE(own_.Echo(insert(2, "ZZ")));
  // An accessibility edit replaces a range anywhere in the text.
  own_.BeginReplacing(3, "one");
  own_.End();
  EXPECT_TRUE(own_.Echo(del(0, 3)));
  EXPECT_TRUE(own_.Echo(insert(0, "one")));
}

TEST_F(OwnEditsTest, ASingleLineFieldDropsNewlinesAndTabs) {
  own_.BeginTyping("a\n\tb\r");
  own_.End();
  EXPECT_TRUE(own_.Echo(insert(0, "a")));
  EXPECT_TRUE(own_.Echo(insert(1, "b")));
  EXPECT_FALSE(own_.Echo(insert(2, "c")));
}

TEST_F(OwnEditsTest, AnEchoThatNeverCameIsForgottenAfterTheGrace) {
  own_.BeginTyping("abc");
  own_.BeginDeletes(1);
  clock_.Advance(10s);
  EXPECT_TRUE(own_.Echo(kCaret)) << "keys still going out, however long it takes";
  own_.End();
  own_.End();
  clock_.Advance(2s);
  EXPECT_TRUE(own_.Echo(kCaret)) << "the target may lag behind";
  EXPECT_TRUE(own_.Echo(insert(0, "a")));
  // This makes 4 s since the last End. The echo of "a" 2 s ago does not extend the grace.
  clock_.Advance(2s);
  EXPECT_FALSE(own_.Echo(kCaret));
  EXPECT_FALSE(own_.Echo(insert(1, "b"))) << "the same text, typed by the user later";
  EXPECT_FALSE(own_.Echo(del(0, 1)));
}

TEST_F(OwnEditsTest, ANewSessionTypesWhereverTheCaretIsNow) {
  own_.BeginTyping("first");
  own_.End();
  ASSERT_TRUE(own_.Echo(insert(0, "first")));
  // Between sessions someone else cleared the field, unseen by us.
  own_.ForgetCaret();
  own_.BeginTyping("second");
  own_.End();
  // With the caret still remembered at 5, after "first", an insert at 0 would count as the user's.
  EXPECT_TRUE(own_.Echo(insert(0, "second")));
}

}  // namespace
}  // namespace inject
