#include "kelo/legal.h"

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace kelo {

base::Result<std::shared_ptr<const LegalIndex>> BuildLegalIndex(std::string_view table) {
  auto index = std::make_shared<LegalIndex>();
  try {
    auto doc = nlohmann::json::parse(table);
    if (!doc.is_array()) {
      throw nlohmann::json::type_error::create(302, "legal table must be an array", &doc);
    }
    auto flag = [](const nlohmann::json& rec, const char* key) {
      auto it = rec.find(key);
      return it != rec.end() && !it->is_null() && it->get<bool>();
    };
    for (const auto& rec : doc) {
      LegalMatch m{rec.at("substitution").get<std::string>(), flag(rec, "endsSentence"),
                   flag(rec, "suppressSpaceBefore"), flag(rec, "suppressSpaceAfter")};
      for (const auto& p : rec.at("phrases").get<std::vector<std::string>>()) {
        index->insert_or_assign(p, m);
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(std::string("kelo: invalid legal data: ") + e.what());
  }
  return std::shared_ptr<const LegalIndex>(std::move(index));
}

std::shared_ptr<const LegalIndex> BuiltinLegalIndex() {
  static const std::shared_ptr<const LegalIndex> index = [] {
    auto r = BuildLegalIndex(BuiltinLegalData());
    // The table is part of the build; a broken one must not get that far.
    if (!r) std::abort();
    return *r;
  }();
  return index;
}

LegalSubsystem::LegalSubsystem(std::shared_ptr<const LegalIndex> index, double window)
    : index_(std::move(index)), window_(window) {}

bool LegalSubsystem::isPrefixOfPhrase(std::string_view key) const {
  for (const auto& [phrase, m] : *index_) {
    if (phrase.size() >= key.size() && phrase.compare(0, key.size(), key) == 0) return true;
  }
  return false;
}

std::optional<LegalResult> LegalSubsystem::recordWordFlush(std::string_view lowered, int typedCount,
                                                           double timestamp) {
  const int runes = static_cast<int>(base::utf8::RuneCount(lowered));
  history_.push_back(LegalEntry{std::string(lowered), typedCount, timestamp, runes < typedCount});
  while (!history_.empty() && history_.front().timestamp < timestamp - window_) {
    history_.pop_front();
  }
  std::string key;
  for (size_t j = history_.size(); j >= 1; --j) {
    const size_t start = history_.size() - j;
    key.clear();
    int count = 0;
    for (size_t i = start; i < history_.size(); ++i) {
      if (i != start) key += ' ';
      key += history_[i].word;
      count += history_[i].charCount;
    }
    if (auto it = index_->find(key); it != index_->end()) {
      LegalResult r{it->second, count, history_[start].hasLeadingSpace};
      history_.erase(history_.begin() + static_cast<std::ptrdiff_t>(start), history_.end());
      return r;
    }
    // A longer phrase may still grow from these words: wait for the next one.
    if (isPrefixOfPhrase(key)) return std::nullopt;
  }
  history_.clear();
  return std::nullopt;
}

}  // namespace kelo
