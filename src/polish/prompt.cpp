/*
 * Builds the two messages sent to the language model. SystemPrompt joins a leading run of fixed
 * paragraphs, and UserMessage puts the instruction above the text with a dashed line between them.
 * Both work only from their arguments and constants, so no state passes between calls.
 */
#include "polish/prompt.h"

#include <fmt/format.h>

namespace polish {

namespace {

constexpr std::string_view kParagraphs[] = {
    "You are editing text produced by speech-to-text dictation software.",
    "Return only the corrected text \u2014 no preamble, explanation, or commentary. No markdown "
    "unless the instruction asks for it.",
    "Minimal intervention: make only the changes the instruction asks for. If a word or phrase "
    "could be intentional, leave it. Do not rephrase or restructure sentences. The author's voice "
    "matters.",
    // Normal mode only: legal dictation sets its punctuation by voice.
    "Fix punctuation throughout: add or correct commas, full stops, and sentence boundaries where "
    "the spoken rhythm has produced incorrect or missing punctuation. Where the text would benefit "
    "from paragraph breaks \u2014 for instance at a clear topic shift or after a long run of "
    "sentences \u2014 add them.",
};

}  // namespace

std::string SystemPrompt(bool legalMode) {
  // The mode only sets how many paragraphs are taken from the front, so the one for normal mode
  // has to stay last.
  size_t n = legalMode ? 3 : 4;
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += "\n\n";
    out += kParagraphs[i];
  }
  return out;
}

std::string UserMessage(std::string_view text, std::string_view instruction) {
  // Only a zero-length instruction is replaced; a single space would be sent as it is.
  if (instruction.empty()) instruction = kDefaultInstruction;
  return fmt::format("Instruction: {}\n\n---\n\n{}", instruction, text);
}

}  // namespace polish
