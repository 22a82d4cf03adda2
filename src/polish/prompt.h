// What the language model is told: the system prompt for each formatting
// mode and the instruction used when the user spoke none.
#pragma once

#include <string>
#include <string_view>

namespace polish {

inline constexpr std::string_view kDefaultInstruction =
    "Fix transcription errors: correct homophones used in the wrong context "
    "(there/their/they're, to/too/two, etc.), fix capitalisation where clearly wrong, and remove "
    "any obvious dictation artifacts. Do not rephrase or restructure sentences.";

std::string SystemPrompt(bool legalMode);

// "Instruction: %s\n\n---\n\n%s", with the default instruction for an empty one.
std::string UserMessage(std::string_view text, std::string_view instruction);

}  // namespace polish
