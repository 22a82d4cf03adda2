/*
 * Cleans outside text in two ways, both walking it one code point at a time through utf8::Decode
 * and asking IsUnsafeControl about each. StripControls drops what is flagged; ForTerminal spells
 * it out as a visible escape. Neither keeps state between calls.
 */
#include "base/text.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace base::text {

bool IsUnsafeControl(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x061C || r == 0x200E || r == 0x200F ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

std::string StripControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = utf8::Decode(s);
    if (!IsUnsafeControl(r)) {
      // A U+FFFD really present in the text decodes with length 3, so it is copied below like any
      // other character.
      if (r == utf8::kRuneError && n == 1) {
        utf8::Append(out, r);
      } else {
        out.append(s.substr(0, n));
      }
    }
    s.remove_prefix(n);
  }
  return out;
}

std::string ForTerminal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = utf8::Decode(s);
    // Tested first: kRuneError is not an unsafe control, so further down the raw byte would be
    // copied out.
    if (r == utf8::kRuneError && n == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
    } else if (r == '\\') {
      // Doubled only before what would read as an escape we write.
      char next = s.size() > 1 ? s[1] : '\0';
      // "C:\dir" keeps its single backslash, while "C:\new" becomes "C:\\new".
      out += (next == 'n' || next == 't' || next == 'r' || next == 'e' || next == 'x' ||
              next == 'u' || next == '\\')
                 ? "\\\\"
                 : "\\";
    } else if (!IsUnsafeControl(r)) {
      out.append(s.substr(0, n));
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == 0x1B) {
      out += "\\e";
    } else if (r < 0x100) {
      // U+009B, two bytes in UTF-8, gives \x9b, as a lone byte 0x9B does above.
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\u{{{:04X}}}", static_cast<unsigned>(r));
    }
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace base::text
