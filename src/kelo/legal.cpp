/*
 * Finds spoken legal phrases among the newest typed words and says what replaces them.
 * BuildLegalIndex parses JSON into a phrase table whose rows carry flag bits, while
 * BuiltinLegalIndex wraps a table that is compiled in. LegalSubsystem keeps a short history of
 * words, and recordWordFlush joins the newest of them with spaces and looks them up in the index.
 * It types nothing itself: the caller has to do the deletion and type the substitution.
 */
#include "kelo/legal.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/utf8.h"
#include "kelo/builtin_tables.h"

namespace kelo {

LegalMatch LegalIndex::match(const PhraseRow& r) const {
  return LegalMatch{std::string(phrases_.value(r)), (r.flags & kEndsSentence) != 0,
                    (r.flags & kSuppressSpaceBefore) != 0, (r.flags & kSuppressSpaceAfter) != 0};
}

std::optional<LegalMatch> LegalIndex::find(std::string_view phrase) const {
  if (const PhraseRow* r = phrases_.findRow(phrase)) return match(*r);
  return std::nullopt;
}

LegalMatch LegalIndex::at(std::string_view phrase) const {
  const PhraseRow* r = phrases_.findRow(phrase);
  if (r == nullptr) throw std::out_of_range("no such legal phrase: " + std::string(phrase));
  return match(*r);
}

base::Result<std::shared_ptr<const LegalIndex>> BuildLegalIndex(std::string_view table) {
  PhraseTable::Builder phrases;
  try {
    auto doc = nlohmann::json::parse(table);
    if (!doc.is_array()) {
      // Thrown inside the try so that a wrong top-level type takes the same path as the library's
      // own errors.
      throw nlohmann::json::type_error::create(302, "legal table must be an array", &doc);
    }
    // A missing or null flag counts as false; a value that is not a boolean throws and rejects the
    // whole table.
    auto flag = [](const nlohmann::json& rec, const char* key) {
      auto it = rec.find(key);
      return it != rec.end() && !it->is_null() && it->get<bool>();
    };
    for (const auto& rec : doc) {
      auto substitution = rec.at("substitution").get<std::string>();
      uint32_t flags = (flag(rec, "endsSentence") ? kEndsSentence : 0U) |
                       (flag(rec, "suppressSpaceBefore") ? kSuppressSpaceBefore : 0U) |
                       (flag(rec, "suppressSpaceAfter") ? kSuppressSpaceAfter : 0U);
      for (auto& p : rec.at("phrases").get<std::vector<std::string>>()) {
        phrases.add(std::move(p), substitution, flags);  // a later record wins
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(std::string("kelo: invalid legal data: ") + e.what());
  }
  return std::make_shared<const LegalIndex>(std::move(phrases).build());
}

std::shared_ptr<const LegalIndex> BuiltinLegalIndex() {
  static const std::shared_ptr<const LegalIndex> index =
      std::make_shared<const LegalIndex>(CompiledLegalPhrases());
  return index;
}

LegalSubsystem::LegalSubsystem(std::shared_ptr<const LegalIndex> index, double window)
    : index_(std::move(index)), window_(window) {}

std::optional<LegalResult> LegalSubsystem::recordWordFlush(std::string_view lowered, int typedCount,
                                                           double timestamp) {
  const int runes = static_cast<int>(base::utf8::RuneCount(lowered));
  // More code points typed than the word has means that a space went before it: "per" typed as 4
  // has one.
  history_.push_back(LegalEntry{std::string(lowered), typedCount, timestamp, runes < typedCount});
  while (!history_.empty() && history_.front().timestamp < timestamp - window_) {
    history_.pop_front();
  }
  std::string key;
  // Tries the longest run of words first. A complete phrase is taken at once, but a run that could
  // still grow ends the search before shorter runs are tried.
  for (size_t j = history_.size(); j >= 1; --j) {
    const size_t start = history_.size() - j;
    key.clear();
    int count = 0;
    for (size_t i = start; i < history_.size(); ++i) {
      if (i != start) key += ' ';
      key += history_[i].word;
      count += history_[i].charCount;
    }
    if (auto m = index_->find(key)) {
      LegalResult r{std::move(*m), count, history_[start].hasLeadingSpace};
      history_.erase(history_.begin() + static_cast<std::ptrdiff_t>(start), history_.end());
      return r;
    }
    // A longer phrase may still grow from these words: wait for the next one.
    if (index_->hasPrefix(key)) return std::nullopt;
  }
  // No run ending at the newest word begins a phrase, so these words cannot take part in a later
  // match.
  history_.clear();
  return std::nullopt;
}

}  // namespace kelo
