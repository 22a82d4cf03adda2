/*
 * Packs phrases and values into one block of text with sorted rows, then finds them by binary
 * search. The searches go through rows() and text(), so they work alike on static and owned
 * tables. They depend on the byte order that build establishes.
 */
#include "kelo/phrase_table.h"

#include <algorithm>
#include <stdexcept>

namespace kelo {

void PhraseTable::Builder::add(std::string phrase, std::string value, uint32_t flags) {
  entries_.push_back(Entry{std::move(phrase), std::move(value), flags});
}

PhraseTable PhraseTable::Builder::build() && {
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.phrase < b.phrase; });
  PhraseTable t;
  t.owned_ = true;
  // Rows store offsets, not pointers, because the text may move as it grows. Adding "ab" → "x" and
  // "cd" → "yz" gives offsets 0, 2, 3 and 5.
  auto place = [&t](const std::string& s) {
    auto at = static_cast<uint32_t>(t.ownedText_.size());
    t.ownedText_ += s;
    return at;
  };
  for (size_t i = 0; i < entries_.size(); ++i) {
    // Of equal phrases, sorted stably, the last added wins.
    if (i + 1 < entries_.size() && entries_[i + 1].phrase == entries_[i].phrase) continue;
    const Entry& e = entries_[i];
    PhraseRow r;
    r.phraseSize = static_cast<uint32_t>(e.phrase.size());
    r.phrase = place(e.phrase);
    r.valueSize = static_cast<uint32_t>(e.value.size());
    r.value = place(e.value);
    r.flags = e.flags;
    t.ownedRows_.push_back(r);
  }
  entries_.clear();
  return t;
}

const PhraseRow* PhraseTable::findRow(std::string_view phrase) const {
  auto rs = rows();
  auto it = std::lower_bound(rs.begin(), rs.end(), phrase, [this](const PhraseRow& r, auto key) {
    return this->phrase(r) < key;
  });
  // The search stops at the first phrase not below the key, which may be a larger one, so equality
  // still has to be checked.
  if (it == rs.end() || this->phrase(*it) != phrase) return nullptr;
  return &*it;
}

std::string_view PhraseTable::at(std::string_view phrase) const {
  const PhraseRow* r = findRow(phrase);
  if (r == nullptr) throw std::out_of_range("no such phrase: " + std::string(phrase));
  return value(*r);
}

bool PhraseTable::hasPrefix(std::string_view key) const {
  // Phrases that begin with key sort together, from the first not below it.
  auto rs = rows();
  auto it = std::lower_bound(rs.begin(), rs.end(), key,
                             [this](const PhraseRow& r, auto k) { return phrase(r) < k; });
  // "red h" lands on "red heart" and matches. An empty key matches whenever the table has a row.
  return it != rs.end() && phrase(*it).starts_with(key);
}

}  // namespace kelo
