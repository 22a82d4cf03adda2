// Where tray mode finds its desktop parts. The GTK shell is a module of its
// own, loaded only when the menu is shown, so that the other commands never
// map GTK and the libraries under it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

#include "base/error.h"
#include "tray/shell.h"

namespace tray {

// The module's one entry point: a new shell, owned by the caller, or null
// with the reason in err (always terminated). Called on the thread that
// becomes the main thread. The shell logs through log, into the program's
// own log.
inline constexpr char kShellEntry[] = "kelo_tray_new_shell";
using ShellLog = void (*)(const char* message, size_t size);
using ShellEntry = MenuShell* (*)(ShellLog log, char* err, size_t errSize);

// The module's file name.
inline constexpr char kShellModule[] = "kelo-tray-gtk.so";

// The shell module: beside the program (the build tree), else in
// lib/kelo beside the program's folder (~/.local/bin/kelo reads
// ~/.local/lib/kelo). The latter when neither exists.
std::filesystem::path ShellModulePath();

// Loads module and makes a shell through its entry point. The module stays
// loaded for the life of the process: GTK cannot be unloaded.
base::Result<std::unique_ptr<MenuShell>> LoadShell(const std::filesystem::path& module);

// The folder of the icon images: share/kelo/icons beside the program's own
// folder (~/.local/bin/kelo reads ~/.local/share/kelo/icons), else the
// source tree's data/icons. Empty when neither holds them.
std::filesystem::path IconDir();

}  // namespace tray
