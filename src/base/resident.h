// The process's resident memory while it idles.
#pragma once

#include <cstddef>

namespace base {

// Unmaps the resident pages of the program's and its libraries' code. Their
// content stays in the page cache, so whatever runs again is mapped back by a
// minor fault; a daemon that idles for hours keeps resident only the code its
// idle threads run, not all it ran once. Objects whose code was written to
// when loaded (text relocations) are left alone, and so are data and symbol
// tables; nothing is done while a debugger is attached. Returns the bytes
// unmapped (what was resident of them is less).
size_t ReleaseCodePages();

}  // namespace base
