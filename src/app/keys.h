// The API key of `kelo login` and `kelo debug`.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"

namespace keychain {
class Store;
}

namespace app {

// TALVERN_API_KEY when set and not empty, else the trimmed content of
// ~/.config/kelo/api_key.
base::Result<std::string> loadDebugAPIKey();

// Prompts on out, reads one line from in and stores its trimmed text as the
// API key. When terminal is a terminal's descriptor (the one in reads), the
// key is not echoed while it is typed.
base::Result<void> loginWith(std::istream& in, std::ostream& out, keychain::Store& store,
                             int terminal = -1);

// s without white space at either end.
std::string trimSpace(std::string_view s);

}  // namespace app
