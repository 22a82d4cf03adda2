/*
 * Finds the emoji for words that were just typed. BuildEmojiIndex maps lower-cased phrases to
 * emoji from a JSON table, and BuiltinEmojiIndex wraps the compiled one. EmojiSubsystem records
 * each typed word with the characters it took; lookup then finds the longest phrase ending at the
 * last word and how many characters it covers. prependSpace reads the matched words from the
 * history, so it must run before emojiTyped removes them.
 */
#include "kelo/emoji.h"

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "kelo/builtin_tables.h"

namespace kelo {

namespace {

// Counts runs of non-space characters, so doubled spaces add nothing. It decodes whole characters
// because many Unicode spaces take several bytes.
int wordCount(std::string_view s) {
  int n = 0;
  bool in = false;
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = base::utf8::Decode(s.substr(i));
    i += len;
    bool space = r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0 || r == 0x1680 ||
                 (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
                 r == 0x205F || r == 0x3000;
    if (!space && !in) ++n;
    in = !space;
  }
  return n;
}

}  // namespace

base::Result<std::shared_ptr<const EmojiIndex>> BuildEmojiIndex(std::string_view table) {
  auto index = std::make_shared<EmojiIndex>();
  PhraseTable::Builder phrases;
  try {
    auto doc = nlohmann::json::parse(table);
    if (!doc.is_array() && !doc.is_null()) {
      // Thrown as the library's own type, so the catch below reports a wrong shape just like a
      // parse error.
      throw nlohmann::json::type_error::create(302, "emoji table must be an array", &doc);
    }
    for (const auto& rec : doc.is_null() ? nlohmann::json::array() : doc) {
      if (rec.is_null()) continue;
      if (!rec.is_object()) {
        throw nlohmann::json::type_error::create(302, "emoji record must be an object", &rec);
      }
      std::string emoji;
      if (auto it = rec.find("emoji"); it != rec.end() && !it->is_null()) {
        emoji = it->get<std::string>();
      }
      auto it = rec.find("phrases");
      if (it == rec.end() || it->is_null()) continue;
      for (const auto& p : it->get<std::vector<std::string>>()) {
        std::string key = base::utf8::ToLower(p);
        // The longest phrase sets how many words the history keeps.
        index->maxPhraseWords = std::max(index->maxPhraseWords, wordCount(key));
        phrases.add(std::move(key), emoji);  // the last record wins
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(std::string("kelo: invalid emoji_data.json: ") + e.what());
  }
  index->phrases = std::move(phrases).build();
  return std::shared_ptr<const EmojiIndex>(std::move(index));
}

std::shared_ptr<const EmojiIndex> BuiltinEmojiIndex() {
  // Built on the first call, once even with several threads, and shared by later callers.
  static const std::shared_ptr<const EmojiIndex> index = std::make_shared<const EmojiIndex>(
      EmojiIndex{CompiledEmojiPhrases(), CompiledEmojiMaxPhraseWords()});
  return index;
}

EmojiSubsystem::EmojiSubsystem(std::shared_ptr<const EmojiIndex> index, double window)
    : index_(std::move(index)), window_(window) {}

void EmojiSubsystem::recordFlush(std::string_view lowered, bool spaceTyped, bool prevWasEmoji,
                                 double timestamp) {
  // Counts all that was typed for this word: "up" after a comma and a space is 1 + 1 + 2 = 4.
  int runes =
      pendingPunctCount + (spaceTyped ? 1 : 0) + static_cast<int>(base::utf8::RuneCount(lowered));
  history_.push_back(WordEntry{std::string(lowered), runes, timestamp, prevWasEmoji});
  while (history_.size() > static_cast<size_t>(index_->maxPhraseWords)) history_.pop_front();
  // These marks now belong to the word just recorded; keeping them would count them twice.
  pendingPunctCount = 0;
}

std::optional<EmojiLookup> EmojiSubsystem::lookup(double now) const {
  size_t first = 0;
  while (first < history_.size() && history_[first].timestamp < now - window_) ++first;
  // Words older than the window are left out. Entries are in typing order, so the recent ones form
  // the tail.
  size_t n = history_.size() - first;
  std::string key;
  // Tries the longest tail first, so a two-word phrase beats an entry for its last word alone.
  // With no recent words the loop does not run.
  for (size_t j = n; j >= 1; --j) {
    key.clear();
    // Marks typed after the last word lie behind the phrase and count too: "thumbs up" and a comma
    // make 6 + 3 + 1 = 10.
    int runes = pendingPunctCount;
    const size_t start = history_.size() - j;
    for (size_t i = start; i < history_.size(); ++i) {
      if (i != start) key += ' ';
      key += history_[i].word;
      runes += history_[i].runesInclPunct;
    }
    if (const PhraseRow* row = index_->phrases.findRow(key)) {
      return EmojiLookup{std::string(index_->phrases.value(*row)), runes, static_cast<int>(j)};
    }
  }
  return std::nullopt;
}

bool EmojiSubsystem::prependSpace(bool lastWasEmoji, int matchedWordCount) const {
  if (lastWasEmoji) return false;
  // Needs a count from lookup, at least 1 and at most the history's size; anything else would
  // index outside it.
  const WordEntry& e = history_[history_.size() - matchedWordCount];
  if (e.prevWasEmoji) return false;  // consecutive emoji stay together
  // The phrase is all there is and its first word had neither a space nor
  // punctuation before it, as at the start of a run.
  if (static_cast<size_t>(matchedWordCount) == history_.size() &&
      e.runesInclPunct == static_cast<int>(base::utf8::RuneCount(e.word))) {
    return false;
  }
  return true;
}

void EmojiSubsystem::emojiTyped(int matchedWordCount) {
  // Removed words cannot match again, and what is typed next starts a new phrase.
  for (int i = 0; i < matchedWordCount && !history_.empty(); ++i) history_.pop_back();
  pendingPunctCount = 0;
}

}  // namespace kelo
