// The push-to-talk key as a GNOME custom keyboard shortcut. GNOME gives
// programs no keys; its settings daemon runs a command when a shortcut's key
// goes down (and again for each autorepeat, never on release), so the key
// toggles through `kelo ptt toggle`.
//
// The shortcut is one entry of GSettings' custom-keybindings list, at a path
// of its own; the user's other entries stay as they are.
#pragma once

#include <string>

#include "base/error.h"
#include "hotkey/keys.h"

namespace hotkey {

// Where our entry lives among the custom keybindings.
inline constexpr const char* kGnomeShortcutPath =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/kelo-ptt/";

// Binds key to run argv[0] ptt toggle (argv[0] is kelo's absolute path),
// replacing the key of an entry made before. Fails when GNOME's shortcut
// settings are not installed.
base::Result<void> AddGnomeShortcut(const Key& key, const std::string& kelo);

// Removes our entry; false when there was none.
base::Result<bool> RemoveGnomeShortcut();

// The command line a shortcut runs: the path quoted as GNOME parses it.
std::string GnomeShortcutCommand(const std::string& kelo);

}  // namespace hotkey
