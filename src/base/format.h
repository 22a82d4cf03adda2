// The system's own text forms of values: Go-style %q quoting, %v of durations
// ("412.3ms", "5m0s") and of floats (shortest round-trip form).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Double-quoted with backslash escapes: \a \b \f \n \r \t \v \\ \", other
// non-printable code points as \u00XX / \uXXXX / \UXXXXXXXX, invalid UTF-8
// bytes as \xNN. Printable code points (letters, marks, numbers, punctuation,
// symbols, the ASCII space) stand as they are.
std::string Quote(std::string_view s);

// A duration as a number and unit: "0s", "1.5µs", "412.3ms", "5m0s", "1h2m3.5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Shortest text that reads back to the same double; exponent form outside
// 1e-4 <= |f| < 1e21 ("1e+21", "1e-05"); "+Inf", "-Inf", "NaN".
std::string FormatFloat(double f);

inline const char* FormatBool(bool b) { return b ? "true" : "false"; }

// Whether a code point is printable in the sense of Quote.
bool IsPrint(char32_t r);

}  // namespace base
