// Tray mode's real dependencies: the desktop's menu, keyring, checks and
// sounds, the account services and the push-to-talk controller.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/clipboard.h"
#include "app/history_open.h"
#include "app/tray_mode.h"
#include "auth/account.h"
#include "auth/browser.h"
#include "base/file.h"
#include "config/app_id.h"
#include "config/deployment.h"
#include "hotkey/hotkey.h"
#include "hotkey/ptt.h"
#include "indicator/indicator.h"
#include "inject/backend.h"
#include "permissions/permissions.h"
#include "session/controller.h"
#include "sound/sound.h"
#include "tray/shell_module.h"

namespace app {

namespace {

// Puts the account service's auth::State behind the Account interface, passing each call straight
// on. The object owns its state alone, and AccountStart shares the object, so the state lives
// until the last holder of the account lets go.
class StateAccount : public Account {
 public:
  explicit StateAccount(std::unique_ptr<auth::State> s) : s_(std::move(s)) {}
  std::string RTKey() override { return s_->RTKey(); }
  std::string RenewRTKey() override { return s_->RenewRTKey(); }
  std::string UserEmail() override { return s_->UserEmail(); }
  auth::Signal NeedsReauth() override { return s_->NeedsReauth(); }
  base::Result<void> Login(const base::Context& ctx) override { return s_->Login(ctx); }
  // Account::SignOut returns nothing, so the state's result ends here; the cast marks that as
  // intended.
  void SignOut() override { static_cast<void>(s_->SignOut()); }

 private:
  std::unique_ptr<auth::State> s_;
};

}  // namespace

TrayDeps ProductionTrayDeps() {
  TrayDeps d;
  d.LoadSettings = []() -> base::Result<std::shared_ptr<config::Config>> {
    auto c = config::Load();
    if (!c) return base::Fail(c.error());
    // Load's pointer becomes a shared one because the menu, the account's page and dictation all
    // read the same settings, and a choice made in one place must be seen in the others.
    return std::shared_ptr<config::Config>(std::move(*c));
  };
  d.NewAccount = [](const base::Context& ctx,
                    const std::shared_ptr<config::Config>& settings) -> base::Result<AccountStart> {
    // The key's name is looked up when the callback runs, not now, so a key chosen later is the
    // one named. The callback holds the settings by shared pointer and keeps them alive as long as
    // it exists itself.
    auto s = auth::New(ctx, [settings] { return std::string(settings->GetHotkey().Name); });
    if (!s) return base::Fail(s.error());
    return AccountStart{std::make_shared<StateAccount>(std::move(s->state)), s->startup};
  };
  d.Keychain = [] {
    return std::shared_ptr<keychain::Store>(keychain::NewSystemStore(config::AppID()));
  };
  d.LegacyKeyFile = []() -> base::Result<std::filesystem::path> {
    auto dir = base::SettingsDir();
    if (!dir) return base::Fail(dir.error());
    return *dir / "key";
  };
  d.NewShell = [] { return tray::LoadShell(tray::ShellModulePath()); };
  // Input control is checked on the layer the process types on.
  const auto& layer = inject::ChosenLayer();
  // X11 is the fallback: it covers a layer that could not be chosen as well as a chosen one that
  // is neither wlroots nor GNOME.
  auto input = permissions::InputLayer::kX11;
  if (layer && *layer == inject::Layer::kWlroots) input = permissions::InputLayer::kWayland;
  if (layer && *layer == inject::Layer::kGnome) input = permissions::InputLayer::kGnome;
  // The layer is captured by value: it is settled once, when these dependencies are built, and
  // each later poll asks about the same one.
  d.AccessibilityGranted = [input] { return permissions::AccessibilityGranted(input); };
  d.MicrophoneGranted = permissions::MicrophoneGranted;
  d.RequestMicrophoneAccess = permissions::RequestMicrophoneAccess;
  d.OpenAccessibilitySettings = permissions::OpenAccessibilitySettings;
  d.OpenMicrophoneSettings = permissions::OpenMicrophoneSettings;
  d.NotifyReady = permissions::NotifyReady;
  d.PlayAlertSound = sound::PlayAlertSound;
  d.Notify = [](Notice n) {
    // Without OnButton the offer stays empty, and then neither Button nor BodyWithoutButton is
    // passed on: Body is the only text given.
    std::optional<permissions::NotificationOffer> offer;
    if (n.OnButton) {
      offer = permissions::NotificationOffer{n.Button, std::move(n.OnButton), n.BodyWithoutButton};
    }
    permissions::Notify(n.Title, n.Body, n.Category, std::move(offer));
  };
  d.CopyToClipboard = [](const std::string& text) { return CopyToClipboard(text); };
  d.OpenHistory = []() -> base::Result<std::unique_ptr<history::Store>> {
    auto path = history::DefaultPath();
    if (!path) return base::Fail(path.error());
    return history::Store::Open(*path);
  };
  d.OpenHistoryRecorder = OpenHistory;
  // Only wlroots gets the Wayland surface. GNOME, which has its own input check above, draws its
  // indicator through X11, as does a run with no layer chosen.
  d.IndicatorSurface = layer && *layer == inject::Layer::kWlroots ? indicator::NewWaylandSurface
                                                                  : indicator::NewX11Surface;
  d.NotifyNoTray = [] {
    // getenv returns null for an unset variable, which must not be turned into a string_view;
    // NoTrayBody gets "" instead.
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    permissions::Notify(kNoTrayTitle, NoTrayBody(desktop != nullptr ? desktop : ""),
                        "kelo.no-tray");
  };
  d.ListenSignIn = [](std::function<base::Result<void>()> f) {
    hotkey::HandleRequest("signin", std::move(f));
  };
  d.PublishStatus = [](std::string json) {
    // The socket opens with the first state, long before dictation starts.
    static std::once_flag serving;
    // The flag is static, so copies of these dependencies share it and Serve runs once in the
    // process. A thread that arrives while another is still inside Serve waits for it, so its
    // state is published after the socket is set up.
    std::call_once(serving, [] { hotkey::Serve(); });
    hotkey::PublishStatus(std::move(json));
  };
  d.DesktopLayer = [] {
    const auto& chosen = inject::ChosenLayer();
    // No layer gives an empty name, not an error.
    return chosen ? std::string(inject::LayerName(*chosen)) : std::string();
  };
  d.RunController = session::Run;
  d.OpenBrowser = auth::openBrowser;
  d.PortalURL = config::LoadDeployment().userPortalURL;
  d.Exit = [](int code) {
    // At once: the menu's loop, dictation and the account's refresher are
    // still running, and nothing of theirs needs to be taken down.
    std::fflush(nullptr);
    // _Exit runs no destructors or atexit handlers and need not flush stdio, so the flush has to
    // come before it or buffered output could be lost.
    std::_Exit(code);
  };
  d.PrintError = [](const std::string& s) {
    std::fputs(s.c_str(), stderr);
    std::fflush(stderr);
  };
  return d;
}

}  // namespace app
