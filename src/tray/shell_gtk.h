// The menu shell on the Linux desktop: an AppIndicator (StatusNotifierItem)
// with a GTK 3 menu, exported over D-Bus to the panel.
#pragma once

#include <memory>

#include "base/error.h"
#include "tray/shell.h"

namespace tray {

// Starts GTK on the calling thread, which becomes the main thread: Run must
// be called on it, and the shell must be destroyed on it. Fails when the
// display cannot be opened. GTK's own accessibility bridge is switched off
// first, so that it never shares the accessibility connection with the rest
// of the program.
base::Result<std::unique_ptr<MenuShell>> NewGtkShell();

}  // namespace tray
