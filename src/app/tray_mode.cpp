#include "app/tray_mode.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "app/status_report.h"
#include "audio/recorder.h"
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

std::string NoTrayBody(std::string_view desktop) {
  auto has = [&](std::string_view name) {
    std::string d(desktop);
    for (auto& c : d) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return d.find(name) != std::string::npos;
  };
  std::string how;
  if (has("gnome") || has("ubuntu") || has("unity")) {
    how = "install gnome-shell-extension-appindicator and turn it on in Extensions";
  } else if (has("sway") || has("i3")) {
    how = "add a bar with a tray (swaybar's tray_output, or waybar)";
  } else {
    how =
        "add a status-bar host (on GNOME gnome-shell-extension-appindicator, on sway a bar "
        "with a tray)";
  }
  return "This desktop has no status bar for Kelo's menu. To get it, " + how +
         ". Dictation works without it: sign in again with kelo signin.";
}

namespace {

indicator::State indicatorState(tray::Status s) {
  switch (s) {
    case tray::Status::Recording:
      return indicator::State::Recording;
    case tray::Status::Transcribing:
      return indicator::State::Transcribing;
    case tray::Status::Polishing:
      return indicator::State::Polishing;
    case tray::Status::Error:
      return indicator::State::Error;
    default:
      return indicator::State::Idle;
  }
}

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
class TrayMode : public std::enable_shared_from_this<TrayMode> {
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
                        tray::PermissionCallbacks& perms, tray::HistoryCallbacks& history,
                        std::function<void()>& onReady, std::function<void()>& onQuit);

  std::shared_ptr<config::Config> Settings() const { return settings_; }
  const std::string& PortalURL() const { return deps_.PortalURL; }
  TrayDeps& Deps() { return deps_; }

  void AttachMenu(tray::Menu* m) {
    std::unique_lock<std::shared_mutex> l(menuMu_);
    menu_ = m;
  }
  // Whether the desktop shows the menu; the first "no" is told to the user.
  void OnHost(bool present) {
    if (indicator_) indicator_->SetHost(present);
    if (present || noTrayTold_.exchange(true)) return;
    log("[lifecycle] runWithTray: no status-bar host: the indicator and a notification stand in");
    if (deps_.NotifyNoTray) deps_.NotifyNoTray();
  }
  // `kelo signin`: the menu's sign-in, on a thread of its own.
  void SignInRequested() {
    log("[lifecycle] signin requested by kelo signin");
    spawn([this] { onSignIn(); });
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
  void onFailure(const session::Failure& f);
  void onSessionStatus(const std::string& status);
  void copy(const std::string& text);
  void copyRecent(int64_t id);
  void clearHistory();
  // The menu's recent dictations read again from the history.
  void refreshRecent();
  void refreshLoop();
  // The history, opened on first use; under historyMu_.
  history::Store* store();
  bool waitForPermissions();
  void onSettingsChanged();
  hotkey::Key chosenKey();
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

  // Before the state, which shows itself on it.
  std::unique_ptr<indicator::Indicator> indicator_;
  // After the indicator: gone before it, so no chunk reaches it once it is.
  std::unique_ptr<audio::LevelTap> levelTap_;
  std::atomic<bool> noTrayTold_{false};
  // Keys chosen in the menu reach the controller through choices_ once it
  // runs; before, it starts with the last one.
  std::mutex keyMu_;
  hotkey::Key settingsKey_;  // guarded by keyMu_: the settings' key, as last seen
  hotkey::Key chosenKey_;    // guarded by keyMu_: the key dictation is to use
  bool dictating_ = false;   // guarded by keyMu_
  std::shared_ptr<base::Channel<hotkey::Key>> choices_ =
      std::make_shared<base::Channel<hotkey::Key>>(16);

  // Before the state, whose display tells it.
  std::unique_ptr<StatusBoard> board_;
  std::unique_ptr<AppState> state_;
  // Bumped by each sign-in and sign-out; read and written only inside the
  // state's changes (under its lock). A reauth watcher acts only while the
  // sign-in it watches is still the current one, so a sign-out always ends
  // signed out whichever of the updates runs last.
  uint64_t authGeneration_ = 0;

  std::mutex watcherMu_;
  base::CancelFunc stopWatcher_ = [] {};  // guarded by watcherMu_: the post-login watcher

  std::mutex failureMu_;
  // The kinds of failure told and when: each is told at most once per
  // kFailureRepeat.
  std::map<std::string, base::Clock::TimePoint> told_;  // guarded by failureMu_
  // Since the last "recording": a dictation that failed does not clear the
  // failure line when it ends.
  bool sessionFailed_ = false;  // guarded by failureMu_

  bool historyOn_ = false;
  // Held across each read of the history and the menu update after it, so
  // that an older list never replaces a newer one.
  std::mutex historyMu_;
  std::unique_ptr<history::Store> store_;  // guarded by historyMu_
  base::Channel<bool> historyChanged_{1};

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
  cfg_.Language = [st] { return st->GetLanguage(); };
  cfg_.FormattingMode = [st] { return st->GetFormattingMode(); };
  cfg_.ContinueText = [st] { return st->GetContinueText(); };
  cfg_.AdditionalVocab = rt::KeloVocab();
  cfg_.MaxDelay = opts_.MaxDelay;
  cfg_.Debug = opts_.Debug;
  cfg_.PolishAPIKey = [st] { return st->GetPolishAPIKey(); };
  cfg_.PolishModel = [st] { return st->GetPolishModel(); };
  cfg_.PolishStreaming = [st] { return st->GetPolishStreaming(); };
  cfg_.Hotkey = opts_.Hotkey.value_or(st->GetHotkey());
  if (deps_.OpenHistoryRecorder) cfg_.History = deps_.OpenHistoryRecorder(*st);

  // Checked when the settings were loaded.
  auto shown = indicator::ParseMode(st->GetIndicator());
  indicator_ = std::make_unique<indicator::Indicator>(shown.value_or(indicator::Mode::kAuto),
                                                      deps_.IndicatorSurface);
  levelTap_ = std::make_unique<audio::LevelTap>(
      [ind = indicator_.get()](float peak) { ind->SetLevel(peak); });
  settingsKey_ = st->GetHotkey();
  chosenKey_ = cfg_.Hotkey;
  cfg_.HotkeyChoices = choices_;
  cfg_.OnHotkeySwitch = [this](const hotkey::Key& k) {
    board_->Update([&](StatusFacts& f) { f.hotkey = std::string(k.Name); });
  };

  AppState::Options o;
  o.clock = deps_.Clock;
  o.log = deps_.Log;
  o.alert = deps_.PlayAlertSound;
  state_ = std::make_unique<AppState>(
      AppLayers{false, startLayer(account_.startup), SessionLayer::Idle, {}},
      [this](tray::Status s) {
        indicator_->SetState(indicatorState(s));
        withMenu([s](tray::Menu& m) { m.SetStatus(s); });
        if (board_) {
          // Signing out changes the status before the account forgets the address.
          std::string email =
              s == tray::Status::Unauthenticated ? "" : account_.account->UserEmail();
          board_->Update([&](StatusFacts& f) {
            f.status = s;
            f.account = std::move(email);
          });
        }
      },
      o);
  StatusFacts facts;
  facts.status = state_->Snapshot();
  facts.account = acct->UserEmail();
  facts.desktop = deps_.DesktopLayer ? deps_.DesktopLayer() : "";
  facts.hotkey = std::string(cfg_.Hotkey.Name);
  facts.language = st->GetLanguage();
  facts.mode = st->GetFormattingMode();
  board_ = std::make_unique<StatusBoard>(std::move(facts), deps_.PublishStatus);
  log(fmt::format("[lifecycle] runWithTray: initial tray status = {}",
                  tray::Number(state_->Snapshot())));
  cfg_.OnStatus = [this](const std::string& s) {
    state_->OnSessionStatus(s);
    onSessionStatus(s);
  };
  cfg_.OnFailure = [this](const session::Failure& f) { onFailure(f); };
  historyOn_ = deps_.OpenHistory && settings_->GetHistory();

  if (account_.startup == auth::StartupState::Authenticated) {
    // Nothing else runs yet: the first sign-in's generation is 0.
    startWatcher("reauth watcher fired", acct->NeedsReauth(), 0, false);
  }
  return base::Ok();
}

void TrayMode::Callbacks(const std::shared_ptr<TrayMode>& self, tray::AuthCallbacks& auth,
                         tray::PermissionCallbacks& perms, tray::HistoryCallbacks& history,
                         std::function<void()>& onReady, std::function<void()>& onQuit) {
  history.Enabled = self->historyOn_;
  history.OnCopy = [self](int64_t id) { self->copyRecent(id); };
  history.OnClear = [self] { self->clearHistory(); };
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
  self->settings_->Watch([weak = std::weak_ptr<TrayMode>(self)] {
    if (auto mode = weak.lock()) mode->onSettingsChanged();
  });
  onQuit = [self] { self->onQuit(); };
}

void TrayMode::onReady(tray::Status initial) {
  log("[lifecycle] onReady: tray menu is up");
  // Updates made before the menu existed reached nothing.
  state_->DisplayBuilt(initial);
  if (historyOn_) spawn([this] { refreshLoop(); });
  if (account_.startup == auth::StartupState::NoCredentials) {
    log("[lifecycle] onReady: auto-invoking OnSignIn (startup=NoCredentials)");
    onSignIn();
  }
  log("[lifecycle] onReady: waiting for permissions");
  if (!waitForPermissions()) return;  // the run is over
  log("[lifecycle] onReady: permissions granted, entering session.Run");
  {
    std::lock_guard<std::mutex> l(keyMu_);
    cfg_.Hotkey = chosenKey_;
    while (choices_->TryReceive().value) {
    }
    dictating_ = true;
  }
  auto told = cfg_.OnFailure;
  cfg_.OnFailure = [this, told](const session::Failure& f) {
    if (told) told(f);
    board_->Update([&](StatusFacts& facts) { facts.lastFailure = f.Cause; });
  };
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

void TrayMode::onFailure(const session::Failure& f) {
  bool tell = false;
  {
    std::lock_guard<std::mutex> l(failureMu_);
    sessionFailed_ = true;
    auto now = deps_.Clock->Now();
    auto it = told_.find(f.Kind);
    tell = it == told_.end() || now - it->second >= kFailureRepeat;
    if (tell) told_[f.Kind] = now;
  }
  withMenu([&](tray::Menu& m) { m.SetLastFailure(f.Cause); });
  if (!tell) {
    log(fmt::format("[lifecycle] OnFailure: kind={} (told less than a minute ago)", f.Kind));
    return;
  }
  log(fmt::format("[lifecycle] OnFailure: kind={}, telling the user", f.Kind));
  if (!deps_.Notify) return;
  Notice n;
  n.Title = kFailureTitle;
  n.Body = f.Cause;
  n.Category = "kelo.failure";
  if (!f.Text.empty()) {
    n.Button = "Copy";
    n.OnButton = [weak = weak_from_this(), text = f.Text] {
      if (auto self = weak.lock()) self->spawn([self, text] { self->copy(text); });
    };
    // Where the history holds the text, it can be had from there.
    std::string how = f.HistoryID > 0
                          ? fmt::format("kelo history copy {}", f.HistoryID)
                          : (historyOn_ ? std::string("kelo history copy") : std::string());
    n.BodyWithoutButton =
        how.empty() ? f.Cause : f.Cause + "\nRun “" + how + "” to get the text back.";
  }
  deps_.Notify(std::move(n));
}

void TrayMode::onSessionStatus(const std::string& status) {
  if (status == "recording") {
    std::lock_guard<std::mutex> l(failureMu_);
    sessionFailed_ = false;
    return;
  }
  if (status != "idle" && status != "error") return;
  if (status == "idle") {
    bool failed = false;
    {
      std::lock_guard<std::mutex> l(failureMu_);
      failed = sessionFailed_;
    }
    if (!failed) withMenu([](tray::Menu& m) { m.SetLastFailure(""); });
  }
  if (historyOn_) historyChanged_.TrySend(true);
}

void TrayMode::copy(const std::string& text) {
  if (!deps_.CopyToClipboard) return;
  auto st = deps_.CopyToClipboard(text);
  if (st) {
    log("[lifecycle] dictation copied to the clipboard");
    return;
  }
  log(fmt::format("[lifecycle] {}", st.error().message()));
  if (deps_.Notify) {
    deps_.Notify(Notice{"Kelo could not copy the dictation", st.error().message(), "kelo.clipboard",
                        "", nullptr, ""});
  }
}

history::Store* TrayMode::store() {
  if (store_) return store_.get();
  auto s = deps_.OpenHistory();
  if (!s) {
    log(fmt::format("[lifecycle] history: {}", s.error().message()));
    return nullptr;
  }
  store_ = std::move(*s);
  return store_.get();
}

void TrayMode::copyRecent(int64_t id) {
  std::optional<history::Dictation> d;
  {
    std::lock_guard<std::mutex> l(historyMu_);
    history::Store* s = store();
    if (s == nullptr) return;
    auto got = s->Get(id);
    if (!got) {
      log(fmt::format("[lifecycle] history: {}", got.error().message()));
      return;
    }
    d = std::move(*got);
  }
  if (!d) {
    log(fmt::format("[lifecycle] history: dictation {} is no longer there", id));
    refreshRecent();
    return;
  }
  copy(d->text);
}

void TrayMode::clearHistory() {
  log("[lifecycle] history: clear");
  {
    std::lock_guard<std::mutex> l(historyMu_);
    history::Store* s = store();
    if (s == nullptr) return;
    if (auto st = s->Clear(); !st) {
      log(fmt::format("[lifecycle] history: {}", st.error().message()));
      if (deps_.Notify) {
        deps_.Notify(Notice{"Kelo could not clear the history", st.error().message(),
                            "kelo.history", "", nullptr, ""});
      }
    }
  }
  refreshRecent();
}

void TrayMode::refreshRecent() {
  std::lock_guard<std::mutex> l(historyMu_);
  history::Store* s = store();
  if (s == nullptr) return;
  // A few more than shown: dictations that typed nothing are left out.
  auto rows = s->List(4 * static_cast<int64_t>(tray::kRecentShown));
  if (!rows) {
    log(fmt::format("[lifecycle] history: {}", rows.error().message()));
    return;
  }
  std::vector<tray::RecentDictation> recent;
  for (auto& d : *rows) {
    if (recent.size() == tray::kRecentShown) break;
    if (d.text.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    recent.push_back({d.id, std::move(d.text)});
  }
  withMenu([&](tray::Menu& m) { m.SetRecentDictations(recent); });
}

void TrayMode::refreshLoop() {
  refreshRecent();
  while (true) {
    if (!historyChanged_.Receive(ctx_)) return;
    auto [timer, stop] = deps_.Clock->After(kHistorySettle);
    bool over = false;
    base::Select().Done(timer, [] {}).Done(ctx_, [&] { over = true; }).Wait();
    stop();
    if (over) return;
    refreshRecent();
  }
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
  deps_.NotifyReady(chosenKey().Name);
  return true;
}

hotkey::Key TrayMode::chosenKey() {
  std::lock_guard<std::mutex> l(keyMu_);
  return chosenKey_;
}

// A key chosen in the menu takes over at once, or once the dictation that
// runs is over; a language or mode reaches the next dictation by itself.
void TrayMode::onSettingsChanged() {
  const hotkey::Key key = settings_->GetHotkey();
  bool shownNow = false;
  {
    std::lock_guard<std::mutex> l(keyMu_);
    if (!(key == settingsKey_)) {
      settingsKey_ = chosenKey_ = key;
      if (dictating_) {
        // The last choice wins.
        while (!choices_->TrySend(key)) (void)choices_->TryReceive();
      } else {
        shownNow = true;
      }
    }
  }
  board_->Update([&](StatusFacts& f) {
    f.language = settings_->GetLanguage();
    f.mode = settings_->GetFormattingMode();
    if (shownNow) f.hotkey = std::string(key.Name);
  });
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
  // Weak: a shell that outlives the run must not keep it.
  (*shell)->WatchHost([weak = std::weak_ptr<TrayMode>(mode)](bool present) {
    if (auto m = weak.lock()) m->OnHost(present);
  });
  if (mode->Deps().ListenSignIn) {
    mode->Deps().ListenSignIn([weak = std::weak_ptr<TrayMode>(mode)]() -> base::Result<void> {
      auto m = weak.lock();
      if (!m) return base::Fail("kelo is stopping");
      m->SignInRequested();
      return base::Ok();
    });
  }
  // Declared after the shell, so it goes first; both on this thread.
  tray::Menu menu(**shell, mode->Settings(), mode->PortalURL());
  mode->AttachMenu(&menu);
  tray::AuthCallbacks auth;
  tray::PermissionCallbacks perms;
  tray::HistoryCallbacks history;
  std::function<void()> onReady, onQuit;
  TrayMode::Callbacks(mode, auth, perms, history, onReady, onQuit);
  menu.Run(std::move(auth), std::move(perms), std::move(onReady), std::move(onQuit),
           std::move(history));
  mode->End();
  return base::Ok();
}

}  // namespace app
