// The two "settings" openers.
#include <cstdlib>
#include <system_error>

#include "base/log.h"
#include "base/process.h"
#include "permissions/permissions.h"

namespace permissions {

namespace fs = std::filesystem;

std::vector<std::vector<std::string>> SoundSettingsCommands(std::string_view desktop) {
  std::vector<std::vector<std::string>> cmds;
  if (desktop.find("GNOME") != std::string_view::npos ||
      desktop.find("Unity") != std::string_view::npos) {
    cmds.push_back({"gnome-control-center", "sound"});
  }
  if (desktop.find("KDE") != std::string_view::npos) {
    cmds.push_back({"systemsettings", "kcm_pulseaudio"});
  }
  if (desktop.find("XFCE") != std::string_view::npos) cmds.push_back({"xfce4-mixer"});
  // Any desktop: PulseAudio's (and PipeWire's) own volume control.
  cmds.push_back({"pavucontrol"});
  return cmds;
}

namespace {

// A settings window stays open until the user closes it, and xdg-open may
// wait for the browser it starts: the caller (the permission wait, a menu
// click) must not wait with it.
void runDetached(const std::vector<std::string>& cmd) {
  if (auto r = base::StartProgram(cmd); !r) {
    base::Logf("open {}: {}", cmd.front(), r.error().message());
  }
}

fs::path programDir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self.parent_path();
}

}  // namespace

fs::path InputControlHelpPage(const fs::path& dir) {
  std::vector<fs::path> candidates;
  if (!dir.empty()) {
    candidates.push_back(dir / kInputControlHelpFile);
    candidates.push_back(dir.parent_path() / "share" / "kelo" / kInputControlHelpFile);
  }
  candidates.push_back(fs::path(KELO_SOURCE_DATA_DIR) / kInputControlHelpFile);
  for (const fs::path& c : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(c, ec)) return c;
  }
  return {};
}

fs::path InputControlHelpPage() { return InputControlHelpPage(programDir()); }

void OpenAccessibilitySettings() {
  fs::path page = InputControlHelpPage();
  if (page.empty()) {
    base::Logf("[lifecycle] input control help not found ({} beside kelo or in share/kelo)",
               kInputControlHelpFile);
    return;
  }
  runDetached({"xdg-open", page.string()});
}

void OpenMicrophoneSettings() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  for (auto& cmd : SoundSettingsCommands(desktop ? desktop : "")) {
    if (base::OnPath(cmd.front())) {
      runDetached(cmd);
      return;
    }
  }
  base::Logf("[lifecycle] no sound settings program found: {}", kNoMixerBody);
  Notify(kNoMixerTitle, kNoMixerBody, "kelo.microphone");
}

}  // namespace permissions
