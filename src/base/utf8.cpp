/*
 * Converts between UTF-8 bytes and code points and maps letter case. Decode is the base of every
 * reading loop: it reports how many bytes to advance, at least one for non-empty input, so the
 * loops end even on invalid text. Append is its counterpart for writing. Case mapping of whole
 * strings decodes, maps and re-encodes each code point, using binary search in generated tables
 * beyond ASCII.
 */
#include "base/utf8.h"

namespace base::utf8 {

namespace {

// A run of code points [lo, hi] whose mapping adds delta; stride 2 means only
// every other code point from lo maps (the alternating upper/lower blocks).
struct CaseRange {
  char32_t lo, hi;
  int delta;
  int stride;
};
#include "base/case_tables.inc"  // kToLower, kToUpper: generated from UnicodeData.txt

// Binary search over the half-open index range [lo, hi). The table must be sorted by code point
// with no overlapping ranges; a code point outside every range maps to itself.
template <size_t N>
char32_t mapRune(const CaseRange (&table)[N], char32_t r) {
  size_t lo = 0, hi = N;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    const CaseRange& cr = table[mid];
    if (r < cr.lo) {
      hi = mid;
    } else if (r > cr.hi) {
      lo = mid + 1;
    } else {
      // With lo 0x100, stride 2 and delta 1, 0x100 maps to 0x101, while 0x101 is at offset 1 and
      // stays as it is.
      if ((r - cr.lo) % static_cast<char32_t>(cr.stride) != 0) return r;
      // Added as signed numbers because delta may be negative.
      return static_cast<char32_t>(static_cast<int>(r) + cr.delta);
    }
  }
  return r;
}

}  // namespace

std::pair<char32_t, size_t> Decode(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  size_t n;
  char32_t r;
  char32_t min;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms. For C3 A9, r starts
  // as 3 and becomes (3 << 6) | 0x29 = 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, r = c0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  // A truncated sequence uses up one byte, so the caller looks at the following bytes afresh.
  if (s.size() < n) return {kRuneError, 1};
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b(i) & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 gives 0, below 0x800), values past the Unicode range (F4 90
  // 80 80 gives 0x110000) and surrogates.
  if (r < min || r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, n};
}

std::pair<char32_t, size_t> DecodeLast(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  size_t start = s.size() - 1;
  // A code point is at most four bytes: look back over continuation bytes.
  while (start > 0 && s.size() - start < 4 &&
         (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  auto [r, n] = Decode(s.substr(start));
  // The sequence found must end exactly at the end of s. In "a" followed by 0x80 the search backs
  // up to "a", which decodes to one byte of two, so the last byte counts as invalid.
  if (start + n != s.size()) return {kRuneError, 1};
  return {r, n};
}

void Append(std::string& out, char32_t r) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // U+20AC is split into 2, 2 and 0x2C, giving E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string Encode(char32_t r) {
  std::string s;
  Append(s, r);
  return s;
}

// Counts each invalid byte as one, which matches the length of ToRunes.
size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : Decode(s.substr(i)).second;
  }
  return count;
}

bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = Decode(s.substr(i));
    // U+FFFD properly encoded in the text has length 3 and passes.
    if (r == kRuneError && n == 1) return false;
    i += n;
  }
  return true;
}

std::u32string ToRunes(std::string_view s) {
  std::u32string out;
  // Enough for any input, since each code point takes at least one byte.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = Decode(s.substr(i));
    out.push_back(r);
    i += n;
  }
  return out;
}

std::string FromRunes(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) Append(out, r);
  return out;
}

char32_t ToLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return mapRune(kToLower, r);
}

char32_t ToUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return mapRune(kToUpper, r);
}

namespace {
template <char32_t (*F)(char32_t)>
std::string mapString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = Decode(s.substr(i));
    if (r == kRuneError && n == 1) {
      out.push_back(s[i]);  // keep invalid bytes as they were
    } else {
      Append(out, F(r));
    }
    i += n;
  }
  return out;
}
}  // namespace

std::string ToLower(std::string_view s) {
  // The cast picks the code point overload; the name alone would be ambiguous as a template
  // argument.
  return mapString<static_cast<char32_t (*)(char32_t)>(ToLower)>(s);
}
std::string ToUpper(std::string_view s) {
  return mapString<static_cast<char32_t (*)(char32_t)>(ToUpper)>(s);
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto [ra, na] = Decode(a.substr(i));
    auto [rb, nb] = Decode(b.substr(j));
    i += na;
    j += nb;
    if (ra == rb) continue;
    // Going up and then down joins letters that share a capital: σ and ς both become Σ and then σ.
    if (ToLower(ToUpper(ra)) != ToLower(ToUpper(rb))) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace base::utf8
