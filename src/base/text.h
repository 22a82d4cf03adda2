// Outside text made safe: recognised words that must never act as keys or
// reorder what the user sees, and text shown on a terminal that must never
// act as an escape sequence.
#pragma once

#include <string>
#include <string_view>

namespace base::text {

// C0 and C1 controls, DEL, and every bidi control: the marks (ALM, LRM, RLM)
// and the embedding, override and isolate controls (U+202A..U+202E,
// U+2066..U+2069). Invisible, they can make text read other than it is.
bool IsUnsafeControl(char32_t r);

// s without unsafe controls; invalid UTF-8 bytes become U+FFFD.
std::string StripControls(std::string_view s);

// s for a terminal: unsafe controls shown as \n, \t, \r, \e, \xNN or \u{NNNN},
// a backslash doubled only where it could be mistaken for one of those;
// invalid UTF-8 bytes as \xNN. Printable text is unchanged.
std::string ForTerminal(std::string_view s);

}  // namespace base::text
