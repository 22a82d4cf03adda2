// UTF-8 helpers. Character counts exchanged across the system are Unicode
// code points; these are the one place that decodes and encodes them.
// Invalid bytes decode as U+FFFD one byte at a time, as Go does.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

// The first code point of s and its length in bytes; {kRuneError, 1} for an
// invalid sequence, {kRuneError, 0} for an empty string.
std::pair<char32_t, size_t> Decode(std::string_view s);
// The last code point of s and its length in bytes.
std::pair<char32_t, size_t> DecodeLast(std::string_view s);

void Append(std::string& out, char32_t r);  // invalid code points append U+FFFD
std::string Encode(char32_t r);

size_t RuneCount(std::string_view s);
bool Valid(std::string_view s);

std::u32string ToRunes(std::string_view s);
std::string FromRunes(std::u32string_view runes);

// Unicode simple case mappings (UnicodeData.txt), for every code point.
char32_t ToLower(char32_t r);
char32_t ToUpper(char32_t r);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Equal under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace base::utf8
