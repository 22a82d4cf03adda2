// A read-only map from phrase to a value and a few flag bits, held as rows
// sorted by the phrase's bytes over one block of text. The built-in tables are
// compiled into this shape (builtin_tables.cpp, generated), so they cost no
// parsing and no heap; a table read at run time is built into the same shape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

struct PhraseRow {
  uint32_t phrase = 0;  // offsets and sizes in the table's text, in bytes
  uint32_t phraseSize = 0;
  uint32_t value = 0;
  uint32_t valueSize = 0;
  uint32_t flags = 0;
};

// Whether rows lie within text and are sorted by phrase without repeats;
// compiled tables assert it.
template <size_t N>
constexpr bool SortedRows(const char (&text)[N], std::span<const PhraseRow> rows) {
  const std::string_view t(text, N - 1);
  for (size_t i = 0; i < rows.size(); ++i) {
    const PhraseRow& r = rows[i];
    if (r.phrase + r.phraseSize > t.size() || r.value + r.valueSize > t.size()) return false;
    if (i > 0) {
      const PhraseRow& p = rows[i - 1];
      if (t.substr(p.phrase, p.phraseSize) >= t.substr(r.phrase, r.phraseSize)) return false;
    }
  }
  return true;
}

class PhraseTable {
 public:
  PhraseTable() = default;

  // Later entries replace earlier ones with the same phrase.
  class Builder {
   public:
    void add(std::string phrase, std::string value, uint32_t flags = 0);
    PhraseTable build() &&;

   private:
    struct Entry {
      std::string phrase, value;
      uint32_t flags;
    };
    std::vector<Entry> entries_;
  };

  const PhraseRow* findRow(std::string_view phrase) const;
  // The value of phrase; throws std::out_of_range when it is not there.
  std::string_view at(std::string_view phrase) const;
  // Whether some phrase begins with key (as text, not by words).
  bool hasPrefix(std::string_view key) const;

  std::string_view phrase(const PhraseRow& r) const {
    return text().substr(r.phrase, r.phraseSize);
  }
  std::string_view value(const PhraseRow& r) const { return text().substr(r.value, r.valueSize); }
  std::span<const PhraseRow> rows() const { return owned_ ? ownedRows_ : rows_; }
  size_t size() const { return rows().size(); }
  bool empty() const { return rows().empty(); }

 private:
  template <size_t N>
  friend PhraseTable Compiled(const char (&text)[N], std::span<const PhraseRow> rows);

  std::string_view text() const { return owned_ ? std::string_view(ownedText_) : text_; }

  // Compiled tables point at static storage; built ones own theirs.
  std::string_view text_;
  std::span<const PhraseRow> rows_;
  bool owned_ = false;
  std::string ownedText_;
  std::vector<PhraseRow> ownedRows_;
};

// A table over static rows that SortedRows accepts.
template <size_t N>
PhraseTable Compiled(const char (&text)[N], std::span<const PhraseRow> rows) {
  PhraseTable t;
  t.text_ = std::string_view(text, N - 1);
  t.rows_ = rows;
  return t;
}

}  // namespace kelo
