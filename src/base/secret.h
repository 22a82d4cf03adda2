// Keys and tokens travel as they are into HTTP headers and request bodies:
// one holding a line break could add a header of its own
// ("Bearer abc\r\nX-Injected: yes"). Each is checked where it is read.
#pragma once

#include <string_view>

namespace base {

// True when s is valid UTF-8 without control characters (C0, DEL, C1, and the
// bidi controls of base::text::IsUnsafeControl).
bool IsSafeSecret(std::string_view s);

}  // namespace base
