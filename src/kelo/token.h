// The engine's vocabulary: formatting mode, flags, the states of the machine,
// the tokens it reads and the actions it asks for. All plain values; the
// machine builds new ones on every step and never changes them in place.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelo {

enum Mode : int {
  ModeNormal = 0,  // ordinary speech; the settings word "normal"
  ModeLegal = 1,   // legal dictation; the settings word "legal"
};

// The settings word for a mode, and back ("legal" gives ModeLegal, anything
// else ModeNormal).
const char* ModeWord(Mode m);
Mode ModeFromWord(std::string_view word);

struct Flags {
  ::kelo::Mode Mode = ModeNormal;
  bool SentenceStart = false;   // the next word is capitalised
  bool PrevDisfluency = false;  // a filler was heard since the last word or emoji
  bool LastWasEmoji = false;    // the last thing produced was an emoji
  bool DidInject = false;       // the next word needs a leading space
  bool NoSpaceNext = false;     // ...unless a legal substitution said otherwise
  bool CapsLock = false;        // words are typed in upper case

  bool operator==(const Flags&) const = default;
};

struct AccumulatedWord {
  std::string Word;  // lower-cased
  double Timestamp = 0;

  bool operator==(const AccumulatedWord&) const = default;
};

// State variants.
struct flowing {
  bool operator==(const flowing&) const = default;
};
struct commaHeld {
  std::string Char = ",";
  bool operator==(const commaHeld&) const = default;
};
struct eosHeld {
  std::string Char;
  bool operator==(const eosHeld&) const = default;
};
// The wake word was heard; the following words are collected as a command.
struct keloCmd {
  std::vector<AccumulatedWord> accumulated;
  Flags entryFlags;  // the flags when the wake word arrived
  double entryTime = 0;
  bool operator==(const keloCmd&) const = default;
};
// A command took effect; punctuation right after it is swallowed.
struct postKeloCmd {
  bool operator==(const postKeloCmd&) const = default;
};
// A polish was requested; every later word joins its instruction.
struct keloPolish {
  std::vector<std::string> words;
  bool operator==(const keloPolish&) const = default;
};

using stateVariant = std::variant<flowing, commaHeld, eosHeld, keloCmd, postKeloCmd, keloPolish>;

struct MachineState {
  stateVariant variant;
  Flags flags;
  bool operator==(const MachineState&) const = default;
};

// Engine tokens.
struct Word {
  std::string Content;
  bool operator==(const Word&) const = default;
};
struct Punct {  // punctuation that is neither a comma nor a sentence end
  std::string Content;
  bool operator==(const Punct&) const = default;
};
struct EOS {
  std::string Char;
  bool operator==(const EOS&) const = default;
};
struct Comma {
  bool operator==(const Comma&) const = default;
};
struct Disfluency {
  bool operator==(const Disfluency&) const = default;
};
// The word "emoji" after a phrase that names an emoji.
struct EmojiHit {
  std::string Emoji;
  int BackspaceCount = 0;
  int MatchedWordCount = 0;
  bool PrependSpace = false;
  bool operator==(const EmojiHit&) const = default;
};
// The word "emoji" when no phrase matches.
struct EmojiMiss {
  bool operator==(const EmojiMiss&) const = default;
};

using Token = std::variant<Word, Punct, EOS, Comma, Disfluency, EmojiHit, EmojiMiss>;

// Actions.
struct FlushWord {
  std::string Content;
  bool PrependSpace = false;
  bool Capitalize = false;
  double Timestamp = 0;
  bool PrevWasEmoji = false;
  bool operator==(const FlushWord&) const = default;
};
struct FlushPunct {
  std::string Content;
  bool operator==(const FlushPunct&) const = default;
};
struct FlushEOS {
  std::string Content;
  bool operator==(const FlushEOS&) const = default;
};
struct Backspace {
  int Count = 0;
  bool operator==(const Backspace&) const = default;
};
struct InjectEmoji {
  std::string EmojiChar;
  bool PrependSpace = false;
  int MatchedWordCount = 0;
  bool operator==(const InjectEmoji&) const = default;
};
struct SwitchMode {
  Mode To = ModeNormal;
  bool operator==(const SwitchMode&) const = default;
};
struct BeginPolish {
  bool operator==(const BeginPolish&) const = default;
};
struct DropToken {
  bool operator==(const DropToken&) const = default;
};
// Runs the token through the machine again, at time Now.
struct Reprocess {
  ::kelo::Token Token;
  double Now = 0;
  bool operator==(const Reprocess&) const = default;
};

using Action = std::variant<FlushWord, FlushPunct, FlushEOS, Backspace, InjectEmoji, SwitchMode,
                            BeginPolish, DropToken, Reprocess>;

}  // namespace kelo
