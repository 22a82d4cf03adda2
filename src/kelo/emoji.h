// Emoji by name: "pizza emoji" types the pizza emoji in place of the word
// pizza. The phrase index comes from an emoji table (JSON: an array of
// {"emoji": "...", "phrases": [...] or null}); the subsystem remembers the
// last few typed words so that a lookup can find the longest phrase ending at
// the newest word and say how many characters to delete to remove it.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kelo/phrase_table.h"

namespace kelo {

// Lower-cased phrase → emoji; read-only once built, shareable between runs.
struct EmojiIndex {
  PhraseTable phrases;
  int maxPhraseWords = 1;
};

// Builds an index from table bytes. A table that does not parse gives
// "kelo: invalid emoji_data.json: " and the parser's message.
base::Result<std::shared_ptr<const EmojiIndex>> BuildEmojiIndex(std::string_view table);

// The built-in table's JSON (src/kelo/data/emoji_data.json), for checks and
// tools: the engine itself never parses it.
std::string_view BuiltinEmojiData();
// Its index, compiled in and shared by every run of the process.
std::shared_ptr<const EmojiIndex> BuiltinEmojiIndex();

struct WordEntry {
  std::string word;        // lower-cased
  int runesInclPunct = 0;  // punctuation before it + its leading space + its own code points
  double timestamp = 0;
  bool prevWasEmoji = false;
};

struct EmojiLookup {
  std::string emoji;
  int deleteCount = 0;
  int matchedWordCount = 0;
};

// One per engine run; used only on the run's thread.
class EmojiSubsystem {
 public:
  EmojiSubsystem(std::shared_ptr<const EmojiIndex> index, double window);

  // After each typed word.
  void recordFlush(std::string_view lowered, bool spaceTyped, bool prevWasEmoji, double timestamp);
  // After each typed punctuation mark or sentence end, with its code points.
  void addPunct(int runes) { pendingPunctCount += runes; }
  // The longest phrase among the words typed since now - window, ending at the
  // newest word. Changes nothing.
  std::optional<EmojiLookup> lookup(double now) const;
  // Whether an emoji replacing the newest matched words gets a leading space.
  bool prependSpace(bool lastWasEmoji, int matchedWordCount) const;
  // After the emoji was typed: its words are gone from the target.
  void emojiTyped(int matchedWordCount);

  const std::deque<WordEntry>& history() const { return history_; }
  int maxPhraseWords() const { return index_->maxPhraseWords; }

  int pendingPunctCount = 0;  // code points of punctuation since the last word

 private:
  std::deque<WordEntry> history_;
  std::shared_ptr<const EmojiIndex> index_;
  double window_;
};

}  // namespace kelo
