// Opening a URL in the user's browser.
#pragma once

#include <string>

#include "base/error.h"

namespace auth {

// Runs `xdg-open URL` (the URL one argument, no shell) and waits for it;
// failing to start it or a non-zero exit is the error.
base::Result<void> openBrowser(const std::string& url);

}  // namespace auth
