// The desktop's clipboard, filled by the program that owns it on this
// desktop: wl-copy under Wayland, xclip under X11 (and XWayland when wl-copy
// is missing). The text goes to it on its standard input, never in its
// arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace app {

// The program and its arguments for this desktop, or why there is none.
base::Result<std::vector<std::string>> ClipboardProgram();

// Puts text on the clipboard; "copy: ..." says why it could not.
base::Result<void> CopyToClipboard(std::string_view text);

}  // namespace app
