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
#include <unordered_map>

#include "base/error.h"

namespace kelo {

struct LegalMatch {
  std::string Substitution;
  bool EndsSentence = false;
  bool SuppressSpaceBefore = false;
  bool SuppressSpaceAfter = false;
};

// Phrase → substitution, read-only once built.
using LegalIndex = std::unordered_map<std::string, LegalMatch>;

// Builds an index from table bytes (JSON: an array of {"substitution",
// "phrases", optional "endsSentence", "suppressSpaceBefore",
// "suppressSpaceAfter"}). A table that does not parse gives
// "kelo: invalid legal data: " and the parser's message.
base::Result<std::shared_ptr<const LegalIndex>> BuildLegalIndex(std::string_view table);

// The built-in table (src/kelo/data/legal_data.json), compiled in, and its
// index, built on first use and shared by every run.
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
  bool isPrefixOfPhrase(std::string_view key) const;

  std::deque<LegalEntry> history_;
  std::shared_ptr<const LegalIndex> index_;
  double window_;
};

}  // namespace kelo
