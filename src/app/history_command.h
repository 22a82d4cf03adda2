// `kelo history`: the dictations kept in the history, listed, copied to the
// clipboard or cleared.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>

#include "base/error.h"

namespace app {

using Action = std::function<base::Result<void>()>;

// Adds `history` (with `copy` and `clear`) to root; on(cmd, action) makes
// action what runs when cmd is the command given.
void addHistoryCommand(CLI::App& root, const std::function<void(CLI::App*, Action)>& on);

}  // namespace app
