/*
 * Pins the prompt texts by length and by their opening words, and checks UserMessage with and
 * without an instruction.
 */
#include "polish/prompt.h"

#include <gtest/gtest.h>

namespace polish {
namespace {

TEST(Prompt, TextsAreExactlyAsSpecified) {
  const std::string legal = SystemPrompt(true), normal = SystemPrompt(false);
  // size() counts bytes, so each em dash adds three; any edit to the wording has to update these
  // numbers.
  EXPECT_EQ(legal.size(), 385u);
  EXPECT_EQ(normal.size(), 682u);
  EXPECT_EQ(kDefaultInstruction.size(), 237u);
  EXPECT_TRUE(normal.starts_with(legal + "\n\nFix punctuation throughout: "));
  EXPECT_TRUE(legal.starts_with(
      "You are editing text produced by speech-to-text dictation software.\n\nReturn only the "
      "corrected text \xE2\x80\x94 no preamble"));
  EXPECT_NE(normal.back(), '\n');
}

TEST(Prompt, UserMessageTakesTheDefaultInstructionWhenNoneWasSpoken) {
  EXPECT_EQ(UserMessage("their going", "make it formal"),
            "Instruction: make it formal\n\n---\n\ntheir going");
  // The space before x and the line feed after it must survive untrimmed.
  EXPECT_EQ(UserMessage(" x\n", ""),
            "Instruction: " + std::string(kDefaultInstruction) + "\n\n---\n\n x\n");
}

}  // namespace
}  // namespace polish
