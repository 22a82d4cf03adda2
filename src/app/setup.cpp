// `kelo setup gnome-shortcut [KEY] [--remove]`: the push-to-talk key as a
// GNOME keyboard shortcut, so nobody edits dconf by hand.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app/commands.h"
#include "config/config.h"
#include "hotkey/keys.h"
#include "hotkey/shortcut_gnome.h"

namespace app {

// Adds or removes the GNOME shortcut that toggles dictation. Removal returns early, without
// looking at the key name or the settings. Otherwise a key is chosen, the path of the running
// executable is found, and both go to the GNOME code; success is printed only after that call.
base::Result<void> setupGnomeShortcutCommand(const std::string& keyName, bool remove) {
  if (remove) {
    auto removed = hotkey::RemoveGnomeShortcut();
    if (!removed) return base::Fail(removed.error());
    std::puts(*removed ? "Removed kelo's GNOME keyboard shortcut"
                       : "kelo had no GNOME keyboard shortcut");
    return base::Ok();
  }
  // Stays in force when no name is given and the settings cannot be loaded; an unknown name is an
  // error instead.
  hotkey::Key key = hotkey::DefaultKey();
  if (!keyName.empty()) {
    auto k = hotkey::FindKey(keyName);
    if (!k) return base::Fail(k.error());
    key = *k;
  } else if (auto cfg = config::Load()) {
    key = (*cfg)->GetHotkey();
  }
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(base::Errorf("cannot tell where kelo is: {}", ec.message()));
  if (auto r = hotkey::AddGnomeShortcut(key, self.string()); !r) return r;
  std::printf(
      "%s now toggles dictation: tap it to start, tap it again to stop (GNOME runs shortcuts "
      "only when a key goes down, so holding it to talk is not possible)\n",
      key.Spoken().c_str());
  return base::Ok();
}

}  // namespace app
