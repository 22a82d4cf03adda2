/*
 * Builds text for strings, durations and doubles that does not depend on the locale. Quote decodes
 * its input one code point at a time and asks IsPrint which may stand as they are; the rest become
 * escapes. FormatDuration stays in integers throughout, and FormatFloat takes its digits from
 * std::to_chars and then places the decimal point itself. The functions share no mutable state, so
 * they can be called in any order.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/utf8.h"

namespace base {

namespace {

struct Range {
  char32_t lo, hi;
};
#include "base/print_ranges.inc"  // kPrintRanges: generated from UnicodeData.txt

// Fixed width, high digit first: 0x1b with 2 digits shifts by 4, then by 0, and gives "1b". Bits
// above the width are dropped, so the caller must choose one that holds the value.
void appendHex(std::string& out, uint32_t v, int digits) {
  static const char* hex = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(hex[(v >> (4 * i)) & 0xF]);
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Binary search over the half-open index range [lo, hi). It relies on kPrintRanges being sorted
  // without overlaps; both ends of an entry are inclusive.
  size_t lo = 0, hi = sizeof(kPrintRanges) / sizeof(kPrintRanges[0]);
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (r < kPrintRanges[mid].lo) {
      hi = mid;
    } else if (r > kPrintRanges[mid].hi) {
      lo = mid + 1;
    } else {
      return true;
    }
  }
  return false;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = utf8::Decode(s.substr(i));
    // Width 1 marks a byte that did not decode. A U+FFFD properly encoded in the input is three
    // bytes wide and goes on as an ordinary code point.
    if (r == utf8::kRuneError && n == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    std::string_view raw = s.substr(i, n);
    i += n;
    // Both are printable, so they must be caught before the IsPrint test or they would stand
    // unescaped.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      out.append(raw);
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, r, 4);
        } else {
          out += "\\U";
          appendHex(out, r, 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// Writes v/10^prec with trailing zeros (and a bare point) dropped, as Go does.
std::string fracString(uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  // Takes digits from the right and starts keeping them at the first nonzero one. For v =
  // 412300000 and prec = 6 it skips five zeros, keeps the 3 and leaves v = 412, giving "412.3".
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) frac.insert(frac.begin(), '.');
  return std::to_string(v) + frac;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Work in unsigned so the most negative value does not overflow.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = fracString(u, 3) + "µs";
    } else {
      out = fracString(u, 6) + "ms";
    }
  } else {
    // 3723500000000 ns leaves 3.5 s here and 62 minutes below, which split into 1 h and 2 min:
    // "1h2m3.5s". Zero minutes still show once there are hours, as in "1h0m0s".
    std::string secs = fracString(u % 60000000000ULL, 9) + "s";
    uint64_t mins = u / 60000000000ULL;
    if (mins > 0) {
      uint64_t hours = mins / 60;
      mins %= 60;
      secs = std::to_string(mins) + "m" + secs;
      if (hours > 0) secs = std::to_string(hours) + "h" + secs;
    }
    out = secs;
  }
  return neg ? "-" + out : out;
}

std::string FormatFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision argument to_chars gives the shortest digits that round-trip, at most 24
  // characters for a double, so buf cannot run out.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci looks like "-1.2345e+02": split into sign, digits and exponent.
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (size_t i = 0; i < e; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  std::string out;
  if (exp < -4 || exp >= 21) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = std::abs(exp);
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
  } else if (exp < 0) {
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else {
    // 123.45 arrives as digits "12345" with exponent 2, so three digits go before the point. 100
    // arrives as "1" with exponent 2 and is padded with two zeros.
    size_t intLen = static_cast<size_t>(exp) + 1;
    if (digits.size() <= intLen) {
      out = digits + std::string(intLen - digits.size(), '0');
    } else {
      out = digits.substr(0, intLen) + "." + digits.substr(intLen);
    }
  }
  if (out == "0" && std::signbit(f)) neg = true;
  return neg ? "-" + out : out;
}

}  // namespace base
