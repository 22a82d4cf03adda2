// The actions behind the command line. Each lives in a file of its own
// (login.cpp, start.cpp, debug.cpp, install.cpp, replay.cpp); main.cpp only
// builds the command tree and reports what an action returns.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace app {

// The real-time WebSocket URL used when --url is not given.
std::string defaultRTURL();

base::Result<void> loginCommand();
// Tray mode, behind both start and run. hotkey: the push-to-talk key's name;
// "" means the settings' choice (for debug too).
base::Result<void> startCommand(const std::string& url, double maxDelay, const std::string& hotkey);
base::Result<void> debugCommand(const std::string& url, double maxDelay, const std::string& hotkey);
base::Result<void> installCommand();
base::Result<void> uninstallCommand();
// Sends "down", "up" or "toggle" to the running daemon's push-to-talk key.
base::Result<void> pttCommand(const std::string& action);
// `kelo setup gnome-shortcut`: binds the key (its name; "" means the
// settings' choice) to `kelo ptt toggle` in GNOME's keyboard shortcuts, or
// removes that shortcut and keeps the user's others.
base::Result<void> setupGnomeShortcutCommand(const std::string& key, bool remove);
// `kelo history type`: the running daemon types dictation id of its history.
base::Result<void> historyTypeCommand(int64_t id);
// `kelo signin`: the running daemon starts its browser sign-in.
base::Result<void> signinCommand();
// Prints the running daemon's state: for a person, or as one line of JSON;
// with follow one line of JSON per change until the daemon goes.
base::Result<void> statusCommand(bool json, bool follow);
// Prints the text a recorded debug session produces.
base::Result<void> replayCommand(const std::string& path);

}  // namespace app
