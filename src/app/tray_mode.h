// Tray mode, behind `kelo start` and `kelo run`: the settings, the account,
// the layered status and the menu wired together. Once the menu is up it
// signs in when no credentials exist, waits for input control and the
// microphone, and hands the rest of the process to the push-to-talk
// controller.
//
// Everything it reaches outside itself is in TrayDeps, so a test drives the
// whole start-up with fakes and a fake clock; ProductionTrayDeps has the real
// ones.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/state.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "history/history.h"
#include "hotkey/keys.h"
#include "indicator/indicator.h"
#include "keychain/store.h"
#include "session/config.h"
#include "tray/menu.h"
#include "tray/shell.h"

namespace app {

// The account operations tray mode uses (auth::State in the app).
class Account {
 public:
  virtual ~Account() = default;
  virtual std::string RTKey() = 0;
  // After the service refused the key: a renewed one, or empty.
  virtual std::string RenewRTKey() { return ""; }
  virtual std::string UserEmail() = 0;
  // The signal now installed; Login installs a new one.
  virtual auth::Signal NeedsReauth() = 0;
  virtual base::Result<void> Login(const base::Context& ctx) = 0;
  virtual void SignOut() = 0;
};

struct AccountStart {
  std::shared_ptr<Account> account;
  auth::StartupState startup = auth::StartupState::NoCredentials;
};

// A notification tray mode posts; it may offer a button.
struct Notice {
  std::string Title, Body, Category;
  // A button where the notification service shows them ("Copy"); OnButton
  // runs on the notifications' thread and must return at once. Without
  // buttons BodyWithoutButton is shown instead of Body.
  std::string Button;
  std::function<void()> OnButton;
  std::string BodyWithoutButton;
};

struct TrayDeps {
  std::function<base::Result<std::shared_ptr<config::Config>>()> LoadSettings;
  // Given the settings, whose push-to-talk key the signed-in page names.
  std::function<base::Result<AccountStart>(const base::Context&,
                                           const std::shared_ptr<config::Config>&)>
      NewAccount;
  // Where "refresh_token" is kept; for the legacy key file's removal.
  std::function<std::shared_ptr<keychain::Store>()> Keychain;
  // The legacy key file; an error means there is no place for one.
  std::function<base::Result<std::filesystem::path>()> LegacyKeyFile;
  // The menu's platform shell; made and destroyed on the calling (main)
  // thread, which runs its loop.
  std::function<base::Result<std::unique_ptr<tray::MenuShell>>()> NewShell;
  // The desktop layer the process types on, checked once the settings are
  // read; its error says what the user can do. Unset: nothing to check.
  std::function<base::Result<void>()> CheckDesktop;

  std::function<bool()> AccessibilityGranted, MicrophoneGranted;
  std::function<bool()> RequestMicrophoneAccess;
  std::function<void()> OpenAccessibilitySettings, OpenMicrophoneSettings;
  // Given the push-to-talk key's name.
  std::function<void(std::string_view)> NotifyReady;
  std::function<void()> PlayAlertSound;
  // Returns at once.
  std::function<void(Notice)> Notify;
  std::function<base::Result<void>(const std::string&)> CopyToClipboard;
  // The history of dictations, opened once it is first needed. Unset, or
  // with the history off in the settings, the menu offers none.
  std::function<base::Result<std::unique_ptr<history::Store>>()> OpenHistory;

  // The history every dictation is kept in; none: nothing is kept.
  std::function<std::shared_ptr<history::Recorder>(const config::Config&)> OpenHistoryRecorder;
  // The on-screen indicator's surface on this desktop; unset: none.
  indicator::SurfaceFactory IndicatorSurface;
  // Tells the user, once, that the desktop shows no menu (kNoTrayTitle,
  // NoTrayBody).
  std::function<void()> NotifyNoTray;
  // Hands over what `kelo signin` asks of the running daemon; unset: none.
  std::function<void(std::function<base::Result<void>()>)> ListenSignIn;
  // The daemon's state for `kelo status`, one line of JSON each time it
  // changes; must not wait. Unset: told to no one.
  std::function<void(std::string)> PublishStatus;
  // The name of the desktop layer typed on, for `kelo status`.
  std::function<std::string()> DesktopLayer;

  // The push-to-talk controller; returns only with an error.
  std::function<base::Result<void>(const session::Config&)> RunController;
  std::function<base::Result<void>(const std::string&)> OpenBrowser;
  std::string PortalURL;
  // Ends the process at once with the status.
  std::function<void(int)> Exit;
  // "daemon: ..." before a failure exit.
  std::function<void(const std::string&)> PrintError;
  const base::Clock* Clock = &base::Clock::Real();
  // A line of the process-wide log.
  std::function<void(const std::string&)> Log;
};

TrayDeps ProductionTrayDeps();

struct TrayOptions {
  std::string RTURL;
  bool Debug = false;
  double MaxDelay = 0.7;
  // The push-to-talk key; none: the settings' choice.
  std::optional<hotkey::Key> Hotkey;
};

// Runs on the main thread until the menu's loop ends. Start-up failures read
// "load config: ...", "auth init: ..." and "status menu: ...". When the loop
// ends while dictation runs, what the dictation uses stays alive until it
// returns: the process is ending.
base::Result<void> RunWithTray(const TrayOptions& opts, TrayDeps deps);

// Removes the legacy key file unless a refresh token is stored.
void MigrateOldKeyFile(const std::filesystem::path& file, keychain::Store& store);

inline constexpr std::chrono::seconds kPermissionPoll{2};
// A failure of the same kind is told again only after this.
inline constexpr std::chrono::seconds kFailureRepeat{60};
// After a dictation ends, the history's writer is given this long before the
// menu reads it again.
inline constexpr std::chrono::seconds kHistorySettle{1};
inline constexpr const char* kFailureTitle = "Kelo: dictation failed";

// What the user is told when the desktop shows no menu, for the desktop that
// XDG_CURRENT_DESKTOP names ("GNOME", "sway", ...).
inline constexpr const char* kNoTrayTitle = "Kelo cannot show its menu";
std::string NoTrayBody(std::string_view desktop);

}  // namespace app
