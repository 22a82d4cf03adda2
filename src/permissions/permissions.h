// What the app needs from the desktop before it can dictate, and telling the
// user it is ready.
//
// - Input control, on the desktop layer the app chose at start: on X11 the
//   display opens and has XTest (typing) and XInput 2.2 (the push-to-talk key
//   and the drift watch); on Wayland the compositor offers a seat, virtual
//   keyboards and the list of windows. Nothing can grant it from inside the
//   session, so its "settings" are a help page: running an X11 session, or
//   which compositors offer virtual keyboards.
// - The microphone: PortAudio finds a default input device. There is no
//   prompt on Linux; the desktop's sound settings are where one is chosen.
//
// None of these report an error: a check that cannot tell says false, an
// opener that fails is silent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace permissions {

enum class InputLayer { kX11, kWayland };

// Input control on each layer. display: the X display or the Wayland socket
// ("" means $DISPLAY / $WAYLAND_DISPLAY).
bool X11InputControl(const std::string& display = "");
bool WaylandInputControl(const std::string& display = "");

inline bool AccessibilityGranted(InputLayer layer) {
  return layer == InputLayer::kWayland ? WaylandInputControl() : X11InputControl();
}
bool MicrophoneGranted();
// Linux has no microphone prompt: the answer is MicrophoneGranted's.
bool RequestMicrophoneAccess();

// The help page OpenAccessibilitySettings opens on each layer.
inline constexpr const char* kInputControlHelpURL = "https://wiki.archlinux.org/title/Xorg";
inline constexpr const char* kWaylandInputHelpURL =
    "https://wayland.app/protocols/virtual-keyboard-unstable-v1";
const char* InputControlHelpURL(InputLayer layer);

// Start the page's or the settings' opener and return at once; its outcome
// is ignored.
void OpenAccessibilitySettings(InputLayer layer);
void OpenMicrophoneSettings();

// The sound settings programs tried in order, for the desktop named by
// XDG_CURRENT_DESKTOP ("GNOME", "KDE", "ubuntu:GNOME", ...): the first whose
// program is on PATH is run.
std::vector<std::vector<std::string>> SoundSettingsCommands(std::string_view desktop);

// The notification "Kelo is ready" / "Hold <key> and speak" (key: the
// push-to-talk key's name, "Right Alt"). Returns at once; posted on a thread
// of its own, and silently not at all when no notification service runs.
void NotifyReady(std::string_view keyName);

// NotifyReady's work, on the caller's thread (for tests): returns once the
// notification is posted or known not to be.
void NotifyReadyNow(std::string_view keyName);

}  // namespace permissions
