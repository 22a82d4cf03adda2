// What the app needs from the desktop before it can dictate, and telling the
// user it is ready.
//
// - Input control, on the desktop layer the app chose at start: on X11 the
//   display opens and has XTest (typing) and XInput 2.2 (the push-to-talk key
//   and the drift watch); on Wayland the compositor offers a seat, virtual
//   keyboards and the list of windows; on GNOME under Wayland the typing
//   layer's remote-desktop session is started. Nothing can grant it from inside the
//   session, so its "settings" are Kelo's own help page: running an X11
//   session, or a compositor that offers both protocols.
// - The microphone: PortAudio finds a default input device. There is no
//   prompt on Linux; the desktop's sound settings are where one is chosen.
//
// None of these report an error: a check that cannot tell says false, an
// opener that fails is only logged.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace permissions {

enum class InputLayer { kX11, kWayland, kGnome };

// Input control on each layer. display: the X display or the Wayland socket
// ("" means $DISPLAY / $WAYLAND_DISPLAY).
bool X11InputControl(const std::string& display = "");
bool WaylandInputControl(const std::string& display = "");
// The process's GNOME typing session (inject::Default()) is started.
bool GnomeInputControl();

inline bool AccessibilityGranted(InputLayer layer) {
  switch (layer) {
    case InputLayer::kWayland:
      return WaylandInputControl();
    case InputLayer::kGnome:
      return GnomeInputControl();
    case InputLayer::kX11:
      break;
  }
  return X11InputControl();
}
bool MicrophoneGranted();
// Linux has no microphone prompt: the answer is MicrophoneGranted's.
bool RequestMicrophoneAccess();

// The help page on input control that ships with Kelo, found in programDir
// (the build tree), else in share/kelo beside it (~/.local/bin/kelo reads
// ~/.local/share/kelo), else in the source tree's data folder. Empty when
// none holds it.
inline constexpr const char* kInputControlHelpFile = "input-control.html";
std::filesystem::path InputControlHelpPage(const std::filesystem::path& programDir);
// The same, for this program.
std::filesystem::path InputControlHelpPage();

// Start the page's or the settings' opener and return at once; its outcome
// is ignored. Without a page, or without a sound settings program, the log
// says what is missing; for the microphone a notification says which program
// to install.
void OpenAccessibilitySettings();
void OpenMicrophoneSettings();

// The sound settings programs tried in order, for the desktop named by
// XDG_CURRENT_DESKTOP ("GNOME", "KDE", "ubuntu:GNOME", ...): the first whose
// program is on PATH is run.
std::vector<std::vector<std::string>> SoundSettingsCommands(std::string_view desktop);

// What the user is told when none of them is installed.
inline constexpr const char* kNoMixerTitle = "Kelo cannot open the sound settings";
inline constexpr const char* kNoMixerBody =
    "Install pavucontrol (PulseAudio Volume Control) to choose a microphone";

// The notification "Kelo is ready" / "Hold <key> and speak" (key: the
// push-to-talk key's name, "Right Alt"). Returns at once; posted on a thread
// of its own, and silently not at all when no notification service runs.
void NotifyReady(std::string_view keyName);

// NotifyReady, returning once the notification is posted or known not to be
// (for tests).
void NotifyReadyNow(std::string_view keyName);

// What a notification may offer besides its text: a button where the
// notification service shows actions, else a body that says how to get the
// same another way.
struct NotificationOffer {
  std::string label;  // "Copy"
  // Runs on the notifications' own thread when the button is pressed, at
  // most once per notification: it must return at once.
  std::function<void()> chosen;
  // The body shown instead where the service has no buttons.
  std::string bodyWithoutActions;
};

// A notification of the title and body, posted as NotifyReady posts its own.
// Control characters are dropped (line breaks in the body kept) and a long
// body is cut; a service that reads markup gets the text escaped.
void Notify(std::string_view title, std::string_view body, std::string_view category,
            std::optional<NotificationOffer> offer = std::nullopt);

// Notify, returning once the notification is posted or known not to be.
void NotifyNow(std::string_view title, std::string_view body, std::string_view category,
               std::optional<NotificationOffer> offer = std::nullopt);

}  // namespace permissions
