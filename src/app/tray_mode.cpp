#include "app/tray_mode.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "base/channel.h"
#include "base/format.h"
#include "base/log.h"
#include "base/process.h"
#include "rt/vocab.h"

namespace app {

void MigrateOldKeyFile(const std::filesystem::path& file, keychain::Store& store) {
  struct stat st {};
  if (lstat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return;
  auto token = store.Load(keychain::kRefreshToken);
  if (!token || token->empty()) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
}

namespace {

AuthLayer startLayer(auth::StartupState s) {
  switch (s) {
    case auth::StartupState::Authenticated:
      return AuthLayer::SignedIn;
    case auth::StartupState::RefreshFailed:
      return AuthLayer::NeedsReauth;
    case auth::StartupState::NoCredentials:
      break;
  }
  return AuthLayer::SignedOut;
}

// One tray-mode run. Shared: the thread that runs dictation keeps it alive
// for as long as it runs, even past the end of RunWithTray. Its members go
// in reverse order of declaration, the threads it started joined first.
class TrayMode {
 public:
  TrayMode(TrayOptions opts, TrayDeps deps) : opts_(std::move(opts)), deps_(std::move(deps)) {
    if (!deps_.Log) deps_.Log = [](const std::string& s) { base::LogLine(s); };
  }

  ~TrayMode() {
    cancel_();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> l(threadsMu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  TrayMode(const TrayMode&) = delete;
  TrayMode& operator=(const TrayMode&) = delete;

  // Up to the menu: the settings, the account, the status and the session
  // Config.
  base::Result<void> Prepare();
  // The menu's callbacks; each holds the run.
  static void Callbacks(const std::shared_ptr<TrayMode>& self, tray::AuthCallbacks& auth,
                        tray::PermissionCallbacks& perms, std::function<void()>& onReady,
                        std::function<void()>& onQuit);

  std::shared_ptr<config::Config> Settings() const { return settings_; }
  const std::string& PortalURL() const { return deps_.PortalURL; }
  TrayDeps& Deps() { return deps_; }

  void AttachMenu(tray::Menu* m) {
    std::unique_lock<std::shared_mutex> l(menuMu_);
    menu_ = m;
  }
  // The loop has ended: the run stops, and nothing reaches the menu any more.
  void End() {
    cancel_();
    std::unique_lock<std::shared_mutex> l(menuMu_);
    menu_ = nullptr;
  }

 private:
  void log(const std::string& line) { deps_.Log(line); }
  // The menu's operations, skipped once the menu has gone.
  template <typename F>
  void withMenu(F f) {
    std::shared_lock<std::shared_mutex> l(menuMu_);
    if (menu_) f(*menu_);
  }
  void spawn(std::function<void()> f) {
    std::lock_guard<std::mutex> l(threadsMu_);
    threads_.emplace_back(std::move(f));
  }

  void onReady(tray::Status initial);
  void onSignIn();
  void onSignOut();
  void onOpenPortal();
  void onQuit();
  bool waitForPermissions();
  bool changed(bool& needA, bool& needM);
  // postLogin: the watcher of a sign-in made in this run, which replaces the
  // one before it.
  void startWatcher(std::string reason, auth::Signal signal, uint64_t generation, bool postLogin);

  const TrayOptions opts_;
  TrayDeps deps_;
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_ = [] {};
  std::shared_ptr<config::Config> settings_;
  AccountStart account_;
  session::Config cfg_;

  std::shared_mutex menuMu_;
  tray::Menu* menu_ = nullptr;  // guarded by menuMu_; owned by RunWithTray

  std::unique_ptr<AppState> state_;
  // Bumped by each sign-in and sign-out; read and written only inside the
  // state's changes (under its lock). A reauth watcher acts only while the
  // sign-in it watches is still the current one, so a sign-out always ends
  // signed out whichever of the updates runs last.
  uint64_t authGeneration_ = 0;

  std::mutex watcherMu_;
  base::CancelFunc stopWatcher_ = [] {};  // guarded by watcherMu_: the post-login watcher

  std::mutex threadsMu_;
  std::vector<std::thread> threads_;  // guarded by threadsMu_
};

base::Result<void> TrayMode::Prepare() {
  log("[lifecycle] runWithTray: starting");
  if (deps_.LegacyKeyFile && deps_.Keychain) {
    if (auto file = deps_.LegacyKeyFile()) {
      if (auto store = deps_.Keychain()) MigrateOldKeyFile(*file, *store);
    }
  }
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());

  auto settings = deps_.LoadSettings();
  if (!settings) return base::Fail(base::Wrap("load config", settings.error()));
  settings_ = std::move(*settings);
  log(fmt::format("[lifecycle] runWithTray: config loaded (lang={} mode={})",
                  settings_->GetLanguage(), settings_->GetFormattingMode()));
  if (deps_.CheckDesktop) {
    if (auto desktop = deps_.CheckDesktop(); !desktop) return desktop;
  }

  auto account = deps_.NewAccount(ctx_, settings_);
  if (!account) return base::Fail(base::Wrap("auth init", account.error()));
  account_ = std::move(*account);
  log(fmt::format("[lifecycle] runWithTray: auth.New returned startup={}",
                  auth::ToString(account_.startup)));

  std::shared_ptr<Account> acct = account_.account;
  std::shared_ptr<config::Config> st = settings_;
  cfg_.APIKey = [acct] { return acct->RTKey(); };
  cfg_.RenewAPIKey = [acct] { return acct->RenewRTKey(); };
  cfg_.RTURL = opts_.RTURL;
  cfg_.Language = st->GetLanguage();
  cfg_.FormattingMode = [st] { return st->GetFormattingMode(); };
  cfg_.ContinueText = [st] { return st->GetContinueText(); };
  cfg_.AdditionalVocab = rt::KeloVocab();
  cfg_.MaxDelay = opts_.MaxDelay;
  cfg_.Debug = opts_.Debug;
  cfg_.PolishAPIKey = [st] { return st->GetPolishAPIKey(); };
  cfg_.PolishModel = [st] { return st->GetPolishModel(); };
  cfg_.PolishStreaming = [st] { return st->GetPolishStreaming(); };
  cfg_.Hotkey = opts_.Hotkey.value_or(st->GetHotkey());

  AppState::Options o;
  o.clock = deps_.Clock;
  o.log = deps_.Log;
  o.alert = deps_.PlayAlertSound;
  state_ = std::make_unique<AppState>(
      AppLayers{false, startLayer(account_.startup), SessionLayer::Idle, {}},
      [this](tray::Status s) { withMenu([s](tray::Menu& m) { m.SetStatus(s); }); }, o);
  log(fmt::format("[lifecycle] runWithTray: initial tray status = {}",
                  tray::Number(state_->Snapshot())));
  cfg_.OnStatus = [this](const std::string& s) { state_->OnSessionStatus(s); };

  if (account_.startup == auth::StartupState::Authenticated) {
    // Nothing else runs yet: the first sign-in's generation is 0.
    startWatcher("reauth watcher fired", acct->NeedsReauth(), 0, false);
  }
  return base::Ok();
}

void TrayMode::Callbacks(const std::shared_ptr<TrayMode>& self, tray::AuthCallbacks& auth,
                         tray::PermissionCallbacks& perms, std::function<void()>& onReady,
                         std::function<void()>& onQuit) {
  auth.InitialStatus = self->state_->Snapshot();
  auth.InitialEmail = self->account_.account->UserEmail();
  auth.OnSignIn = [self] { self->onSignIn(); };
  auth.OnSignOut = [self] { self->onSignOut(); };
  auth.OnOpenPortal = [self] { self->onOpenPortal(); };
  perms.OnOpenAccessibility = [self] {
    self->log("[lifecycle] perms menu: open Accessibility settings");
    self->deps_.OpenAccessibilitySettings();
  };
  perms.OnOpenMicrophone = [self] {
    self->log("[lifecycle] perms menu: open Microphone settings");
    self->deps_.OpenMicrophoneSettings();
  };
  onReady = [self, initial = auth.InitialStatus] { self->onReady(initial); };
  onQuit = [self] { self->onQuit(); };
}

void TrayMode::onReady(tray::Status initial) {
  log("[lifecycle] onReady: tray menu is up");
  // Updates made before the menu existed reached nothing.
  state_->DisplayBuilt(initial);
  if (account_.startup == auth::StartupState::NoCredentials) {
    log("[lifecycle] onReady: auto-invoking OnSignIn (startup=NoCredentials)");
    onSignIn();
  }
  log("[lifecycle] onReady: waiting for permissions");
  if (!waitForPermissions()) return;  // the run is over
  log("[lifecycle] onReady: permissions granted, entering session.Run");
  auto r = deps_.RunController(cfg_);
  if (ctx_.Done()) return;  // the run is over and ends the process itself
  // It returns without an error only when its key listener has gone:
  // dictation is over either way, and the service manager restarts us.
  std::string err = r ? "push-to-talk controller stopped" : r.error().message();
  deps_.PrintError("daemon: " + err + "\n");
  deps_.Exit(1);
}

void TrayMode::onSignIn() {
  log("[lifecycle] OnSignIn invoked");
  withMenu([](tray::Menu& m) { m.SetSignInError(""); });
  auto r = account_.account->Login(ctx_);
  if (!r) {
    log(fmt::format("[lifecycle] OnSignIn: sign-in failed: {}", r.error().message()));
    withMenu([&](tray::Menu& m) { m.SetSignInError(r.error().message()); });
    return;
  }
  log("[lifecycle] OnSignIn: success");
  std::string email = account_.account->UserEmail();
  // A click refused while this sign-in ran left its error line.
  withMenu([&](tray::Menu& m) {
    m.SetSignInError("");
    m.SetEmail(email);
  });
  // The signal this sign-in installed, taken before the layer changes: one
  // that fires from here on is for this sign-in.
  auth::Signal signal = account_.account->NeedsReauth();
  uint64_t generation = 0;
  state_->Update("sign-in success", [&](AppLayers& l) {
    l.auth = AuthLayer::SignedIn;
    generation = ++authGeneration_;
  });
  startWatcher("post-login reauth watcher fired", std::move(signal), generation, true);
}

void TrayMode::onSignOut() {
  log("[lifecycle] OnSignOut invoked");
  // The layer changes before SignOut fires the reauth signal, so the watcher
  // it wakes finds the sign-in it watched already gone.
  state_->Update("sign-out", [&](AppLayers& l) {
    l.auth = AuthLayer::SignedOut;
    ++authGeneration_;
  });
  account_.account->SignOut();
  withMenu([](tray::Menu& m) {
    m.SetEmail("");
    m.SetSignInError("");
  });
}

void TrayMode::startWatcher(std::string reason, auth::Signal signal, uint64_t generation,
                            bool postLogin) {
  auto [ctx, stop] = base::WithCancel(ctx_);
  if (postLogin) {
    // The previous sign-in's signal will never fire now.
    std::lock_guard<std::mutex> l(watcherMu_);
    stopWatcher_();
    stopWatcher_ = stop;
  }
  spawn([this, ctx = ctx, signal = std::move(signal), reason = std::move(reason), generation] {
    bool fired = false;
    base::Select().Closed(*signal, [&] { fired = true; }).Done(ctx, [] {}).Wait();
    if (!fired) return;
    state_->Update(reason, [&](AppLayers& l) {
      if (l.auth == AuthLayer::SignedIn && authGeneration_ == generation) {
        l.auth = AuthLayer::NeedsReauth;
      }
    });
  });
}

void TrayMode::onOpenPortal() {
  log(fmt::format("[lifecycle] OnOpenPortal: opening {}", deps_.PortalURL));
  if (auto r = deps_.OpenBrowser(deps_.PortalURL); !r) {
    log(fmt::format("[lifecycle] OnOpenPortal: failed to open browser: {}", r.error().message()));
  }
}

void TrayMode::onQuit() {
  log("[lifecycle] onQuit: user clicked Quit");
  cancel_();
  deps_.Exit(0);
}

// Whether the needs differ from the last poll's; they are updated.
bool TrayMode::changed(bool& needA, bool& needM) {
  bool a = !deps_.AccessibilityGranted();
  bool m = !deps_.MicrophoneGranted();
  bool differ = a != needA || m != needM;
  needA = a;
  needM = m;
  return differ;
}

bool TrayMode::waitForPermissions() {
  bool needA = !deps_.AccessibilityGranted();
  bool needM = !deps_.MicrophoneGranted();
  if (!needA && !needM) {
    log("[lifecycle] waitForPermissions: all permissions already granted");
    return true;
  }
  log(fmt::format("[lifecycle] waitForPermissions: needsAccessibility={} needsMicrophone={}",
                  base::FormatBool(needA), base::FormatBool(needM)));
  state_->Update("perms missing", SetPermsMissing(true));
  withMenu([&](tray::Menu& m) { m.SetMissingPermissions(needA, needM); });
  if (needA) deps_.OpenAccessibilitySettings();
  if (needM) {
    deps_.OpenMicrophoneSettings();
    spawn([this] { deps_.RequestMicrophoneAccess(); });
  }
  while (needA || needM) {
    auto [timer, stop] = deps_.Clock->After(kPermissionPoll);
    bool over = false;
    base::Select().Done(timer, [] {}).Done(ctx_, [&] { over = true; }).Wait();
    stop();
    if (over) return false;
    if (changed(needA, needM)) {
      log(
          fmt::format("[lifecycle] waitForPermissions: state changed → needsAccessibility={} "
                      "needsMicrophone={}",
                      base::FormatBool(needA), base::FormatBool(needM)));
      withMenu([&](tray::Menu& m) { m.SetMissingPermissions(needA, needM); });
    }
  }
  log("[lifecycle] waitForPermissions: all permissions granted");
  withMenu([](tray::Menu& m) { m.SetMissingPermissions(false, false); });
  state_->Update("perms granted", SetPermsMissing(false));
  // The key dictation listens to, not a choice made in the menu since.
  deps_.NotifyReady(cfg_.Hotkey.Name);
  return true;
}

}  // namespace

base::Result<void> RunWithTray(const TrayOptions& opts, TrayDeps deps) {
  // A flood of connections to the sign-in's callback port, or anything else
  // that opens many descriptors, must not starve the menu's own.
  base::RaiseOpenFileLimit();
  auto mode = std::make_shared<TrayMode>(opts, std::move(deps));
  if (auto st = mode->Prepare(); !st) return st;
  auto shell = mode->Deps().NewShell();
  if (!shell) return base::Fail(shell.error());
  // Declared after the shell, so it goes first; both on this thread.
  tray::Menu menu(**shell, mode->Settings(), mode->PortalURL());
  mode->AttachMenu(&menu);
  tray::AuthCallbacks auth;
  tray::PermissionCallbacks perms;
  std::function<void()> onReady, onQuit;
  TrayMode::Callbacks(mode, auth, perms, onReady, onQuit);
  menu.Run(std::move(auth), std::move(perms), std::move(onReady), std::move(onQuit));
  mode->End();
  return base::Ok();
}

}  // namespace app
