/*
 * Adds, rebinds and removes one custom keybinding through GSettings. The state lies in two places:
 * the entry at kGnomeShortcutPath holds the name, command and binding, and the media-keys list
 * names the paths in use. Adding fills the entry before listing its path, and removing unlists the
 * path before clearing the entry, so a listed path is not left pointing at a blank entry. Both
 * first check that the schemas are installed and end by flushing the writes.
 */
#include "hotkey/shortcut_gnome.h"

#include <gio/gio.h>

#include <string_view>
#include <vector>

#include "base/unique_c_ptr.h"

namespace hotkey {

namespace {

constexpr const char* kMediaKeys = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* kCustom = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr const char* kListKey = "custom-keybindings";

template <typename T>
using Ref = base::UniqueCPtr<T, g_object_unref>;
using StrvPtr = base::UniqueCPtr<gchar*, g_strfreev>;

// g_settings_new aborts the process on a schema that is not installed.
base::Result<void> haveSchemas() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  for (const char* id : {kMediaKeys, kCustom}) {
    // The default source is null when no schemas are found at all, which counts as not installed.
    // TRUE searches the parent sources too, so a schema further down the data directories is
    // found.
    base::UniqueCPtr<GSettingsSchema, g_settings_schema_unref> schema(
        source ? g_settings_schema_source_lookup(source, id, TRUE) : nullptr);
    if (!schema) {
      return base::Fail(base::Errorf(
          "GNOME's keyboard shortcut settings ({}) are not installed: this is not a GNOME "
          "desktop, or gnome-settings-daemon is missing",
          id));
    }
  }
  return base::Ok();
}

std::vector<std::string> list(GSettings* settings) {
  StrvPtr paths(g_settings_get_strv(settings, kListKey));
  std::vector<std::string> out;
  for (gchar** p = paths.get(); p && *p; ++p) out.emplace_back(*p);
  return out;
}

base::Result<void> setList(GSettings* settings, const std::vector<std::string>& paths) {
  std::vector<const gchar*> raw;
  raw.reserve(paths.size() + 1);
  for (const auto& p : paths) raw.push_back(p.c_str());
  // GLib takes a null-terminated array; the pointers borrow from paths, which must outlive the
  // call.
  raw.push_back(nullptr);
  if (!g_settings_set_strv(settings, kListKey, raw.data())) {
    return base::Fail(base::Errorf("GNOME's settings did not take {}", kListKey));
  }
  return base::Ok();
}

}  // namespace

std::string GnomeShortcutCommand(const std::string& kelo) {
  // The settings daemon splits the line as a shell would, without running one.
  base::UniqueCPtr<gchar, g_free> quoted(g_shell_quote(kelo.c_str()));
  return std::string(quoted.get()) + " ptt toggle";
}

base::Result<void> AddGnomeShortcut(const Key& key, const std::string& kelo) {
  if (auto r = haveSchemas(); !r) return r;
  Ref<GSettings> entry(g_settings_new_with_path(kCustom, kGnomeShortcutPath));
  const std::string command = GnomeShortcutCommand(kelo);
  const std::string binding(key.Keysym);
  if (!g_settings_set_string(entry.get(), "name", "Kelo push-to-talk") ||
      !g_settings_set_string(entry.get(), "command", command.c_str()) ||
      !g_settings_set_string(entry.get(), "binding", binding.c_str())) {
    return base::Fail("GNOME's settings did not take the shortcut");
  }
  Ref<GSettings> media(g_settings_new(kMediaKeys));
  auto paths = list(media.get());
  bool listed = false;
  // A second add finds the path listed and leaves the list alone, so only the entry's values
  // change.
  for (const auto& p : paths) listed = listed || p == kGnomeShortcutPath;
  if (!listed) {
    paths.emplace_back(kGnomeShortcutPath);
    if (auto r = setList(media.get(), paths); !r) return r;
  }
  // GSettings writes are asynchronous; without this wait a command that exits right away could
  // lose them.
  g_settings_sync();
  return base::Ok();
}

base::Result<bool> RemoveGnomeShortcut() {
  if (auto r = haveSchemas(); !r) return base::Fail(r.error());
  Ref<GSettings> media(g_settings_new(kMediaKeys));
  auto paths = list(media.get());
  std::vector<std::string> kept;
  for (auto& p : paths) {
    if (p != kGnomeShortcutPath) kept.push_back(std::move(p));
  }
  // Moving strings out leaves the length of paths unchanged, so the sizes differ exactly when our
  // path was dropped: two paths with ours among them keep one.
  const bool found = kept.size() != paths.size();
  if (found) {
    if (auto r = setList(media.get(), kept); !r) return base::Fail(r.error());
  }
  // The entry is cleared even when it was not listed, which also sweeps up values left by an add
  // that failed at the list.
  Ref<GSettings> entry(g_settings_new_with_path(kCustom, kGnomeShortcutPath));
  for (const char* k : {"name", "command", "binding"}) g_settings_reset(entry.get(), k);
  g_settings_sync();
  return found;
}

}  // namespace hotkey
