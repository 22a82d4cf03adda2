// The two "settings" openers.
#include <cstdlib>

#include "base/log.h"
#include "base/process.h"
#include "permissions/permissions.h"

namespace permissions {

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

}  // namespace

const char* InputControlHelpURL(InputLayer layer) {
  return layer == InputLayer::kWayland ? kWaylandInputHelpURL : kInputControlHelpURL;
}

void OpenAccessibilitySettings(InputLayer layer) {
  runDetached({"xdg-open", InputControlHelpURL(layer)});
}

void OpenMicrophoneSettings() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  for (auto& cmd : SoundSettingsCommands(desktop ? desktop : "")) {
    if (base::OnPath(cmd.front())) {
      runDetached(cmd);
      return;
    }
  }
}

}  // namespace permissions
