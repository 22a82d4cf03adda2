// Opening a URL in the user's browser.
#pragma once

#include <string>

#include "base/error.h"

namespace auth {

// Starts `xdg-open URL` (the URL one argument, no shell) and does not wait
// for the browser: on many desktops xdg-open runs it in the foreground.
// Failing to start it, or a failure within a second, is the error.
base::Result<void> openBrowser(const std::string& url);

}  // namespace auth
