// Legal dictation: punctuation and a few fixed terms are spoken by name
// ("full stop", "open bracket", "without prejudice"). After each word typed in
// legal mode the subsystem checks whether the newest words complete a phrase
// of the built-in table and, if so, says what to delete and what to type.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kelo/phrase_table.h"

namespace kelo {

struct LegalMatch {
  std::string Substitution;
  bool EndsSentence = false;
  bool SuppressSpaceBefore = false;
  bool SuppressSpaceAfter = false;
};

// The flags of a row of a legal phrase table.
inline constexpr uint32_t kEndsSentence = 1;
inline constexpr uint32_t kSuppressSpaceBefore = 2;
inline constexpr uint32_t kSuppressSpaceAfter = 4;

// Phrase → substitution, read-only once built.
class LegalIndex {
 public:
  explicit LegalIndex(PhraseTable phrases) : phrases_(std::move(phrases)) {}

  std::optional<LegalMatch> find(std::string_view phrase) const;
  // Throws std::out_of_range when phrase is not there.
  LegalMatch at(std::string_view phrase) const;
  // Whether some phrase begins with key (as text, not by words).
  bool hasPrefix(std::string_view key) const { return phrases_.hasPrefix(key); }
  size_t size() const { return phrases_.size(); }
  const PhraseTable& phrases() const { return phrases_; }

 private:
  LegalMatch match(const PhraseRow& r) const;

  PhraseTable phrases_;
};

// Builds an index from table bytes (JSON: an array of {"substitution",
// "phrases", optional "endsSentence", "suppressSpaceBefore",
// "suppressSpaceAfter"}). A table that does not parse gives
// "kelo: invalid legal data: " and the parser's message.
base::Result<std::shared_ptr<const LegalIndex>> BuildLegalIndex(std::string_view table);

// The built-in table's JSON (src/kelo/data/legal_data.json), for checks and
// tools, and its index, compiled in and shared by every run.
std::string_view BuiltinLegalData();
std::shared_ptr<const LegalIndex> BuiltinLegalIndex();

struct LegalEntry {
  std::string word;   // lower-cased
  int charCount = 0;  // code points in the target, leading space included
  double timestamp = 0;
  bool hasLeadingSpace = false;
};

struct LegalResult {
  LegalMatch match;
  int deleteCount = 0;  // code points of the spoken words, spaces included
  bool firstHadLeadingSpace = false;
};

// One per engine run; used only on the run's thread.
class LegalSubsystem {
 public:
  LegalSubsystem(std::shared_ptr<const LegalIndex> index, double window);

  // Records a word typed in legal mode (lower-cased, with the code points
  // typed for it) and returns the substitution it completes, if any.
  std::optional<LegalResult> recordWordFlush(std::string_view lowered, int typedCount,
                                             double timestamp);
  void clear() { history_.clear(); }
  const std::deque<LegalEntry>& history() const { return history_; }

 private:
  std::deque<LegalEntry> history_;
  std::shared_ptr<const LegalIndex> index_;
  double window_;
};

}  // namespace kelo
