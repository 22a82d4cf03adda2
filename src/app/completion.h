// Shell completion scripts, generated from the command tree so that they
// always offer the commands and flags the parser accepts.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <string_view>

namespace app {

// The shells completionScript writes for.
inline constexpr const char* kCompletionShells[] = {"bash", "zsh", "fish"};

// The completion script of root's visible commands and their long flags for
// shell ("bash", "zsh" or "fish"); empty for any other shell.
std::string completionScript(const CLI::App& root, std::string_view shell);

}  // namespace app
