#include "app/tray_mode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "base/channel.h"
#include "keychain/memory_store.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using tray::Status;

// Everything the run does, in the order it happened: log lines as they are,
// the menu's and the desktop's operations as "Op(args)".
class Record {
 public:
  void Add(std::string e) {
    {
      std::lock_guard<std::mutex> l(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  // Waits for e to happen at or after index from; returns its index.
  size_t Await(const std::string& e, size_t from = 0) {
    std::unique_lock<std::mutex> l(mu_);
    size_t at = 0;
    bool found = cv_.wait_for(l, 5s, [&] {
      auto it = std::find(events_.begin() + std::min(from, events_.size()), events_.end(), e);
      at = it - events_.begin();
      return it != events_.end();
    });
    EXPECT_TRUE(found) << "never happened: " << e << "\n" << dumpLocked();
    return at;
  }
  size_t Count(const std::string& e) {
    std::lock_guard<std::mutex> l(mu_);
    return std::count(events_.begin(), events_.end(), e);
  }
  // The last event that starts with prefix.
  std::string Last(const std::string& prefix) {
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->rfind(prefix, 0) == 0) return *it;
    }
    return "";
  }
  std::string Dump() {
    std::lock_guard<std::mutex> l(mu_);
    return dumpLocked();
  }

 private:
  std::string dumpLocked() {
    std::string s;
    for (const auto& e : events_) s += "  " + e + "\n";
    return s;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;  // guarded by mu_
};

class FakeMenu : public TrayMenu {
 public:
  explicit FakeMenu(Record& r) : r_(r) {}
  ~FakeMenu() override {
    if (ready_.joinable()) ready_.join();
  }
  void Run(tray::AuthCallbacks auth, tray::PermissionCallbacks perms, std::function<void()> onReady,
           std::function<void()> onQuit) override {
    r_.Add(std::string("Run(") + std::string(tray::Name(auth.InitialStatus)) + "," +
           auth.InitialEmail + ")");
    {
      std::lock_guard<std::mutex> l(mu_);
      auth_ = std::move(auth);
      perms_ = std::move(perms);
      onQuit_ = std::move(onQuit);
    }
    built_.Close();
    ready_ = std::thread(std::move(onReady));
    quit_.WaitFor(10s);
  }
  void SetStatus(Status s) override { r_.Add("SetStatus(" + std::string(tray::Name(s)) + ")"); }
  void SetMissingPermissions(bool a, bool m) override {
    r_.Add(std::string("SetMissingPermissions(") + (a ? "true" : "false") + "," +
           (m ? "true" : "false") + ")");
  }
  void SetEmail(const std::string& e) override { r_.Add("SetEmail(" + e + ")"); }
  void SetSignInError(const std::string& m) override { r_.Add("SetSignInError(" + m + ")"); }

  // A click: the handler runs on the caller's thread, as on a listener's.
  tray::AuthCallbacks Auth() {
    EXPECT_TRUE(built_.WaitFor(5s));
    std::lock_guard<std::mutex> l(mu_);
    return auth_;
  }
  tray::PermissionCallbacks Perms() {
    EXPECT_TRUE(built_.WaitFor(5s));
    std::lock_guard<std::mutex> l(mu_);
    return perms_;
  }
  void ClickQuit() {
    EXPECT_TRUE(built_.WaitFor(5s));
    std::function<void()> q;
    {
      std::lock_guard<std::mutex> l(mu_);
      q = onQuit_;
    }
    q();
    quit_.Close();
  }
  void EndLoop() { quit_.Close(); }

 private:
  Record& r_;
  std::mutex mu_;
  tray::AuthCallbacks auth_;         // guarded by mu_
  tray::PermissionCallbacks perms_;  // guarded by mu_
  std::function<void()> onQuit_;     // guarded by mu_
  base::Event built_, quit_;
  std::thread ready_;
};

class FakeAccount : public Account {
 public:
  explicit FakeAccount(Record& r) : r_(r) {}
  std::string RTKey() override { return "rt-key"; }
  std::string UserEmail() override {
    std::lock_guard<std::mutex> l(mu_);
    return email_;
  }
  auth::Signal NeedsReauth() override {
    std::lock_guard<std::mutex> l(mu_);
    return signal_;
  }
  // Waits for the test to hand it an outcome (LoginResult).
  base::Result<void> Login(const base::Context& ctx) override {
    r_.Add("Login");
    auto outcome = logins_.Receive(ctx);
    if (!outcome) return base::Fail("auth: login: context canceled");
    if (!*outcome) return base::Fail(outcome->error());
    std::lock_guard<std::mutex> l(mu_);
    email_ = "ada@example.com";
    signal_ = std::make_shared<base::Event>();
    return base::Ok();
  }
  void SignOut() override {
    r_.Add("SignOut");
    auth::Signal s;
    {
      std::lock_guard<std::mutex> l(mu_);
      email_.clear();
      s = signal_;
    }
    if (fireOnSignOut) s->Close();
  }
  void LoginResult(base::Result<void> r) { ASSERT_TRUE(logins_.TrySend(std::move(r))); }
  void SetEmail(std::string e) {
    std::lock_guard<std::mutex> l(mu_);
    email_ = std::move(e);
  }

  std::atomic<bool> fireOnSignOut{true};

 private:
  Record& r_;
  std::mutex mu_;
  std::string email_;                                      // guarded by mu_
  auth::Signal signal_ = std::make_shared<base::Event>();  // guarded by mu_
  base::Channel<base::Result<void>> logins_{8};
};

class TrayModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("tray-mode-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    account_ = std::make_shared<FakeAccount>(r_);
    deps_.LoadSettings = [this]() -> base::Result<std::shared_ptr<config::Config>> {
      auto c =
          config::Parse(dir_ / "config.json", R"({"language":"de","formatting_mode":"legal"})");
      if (!c) return base::Fail(c.error());
      settings_ = std::move(*c);
      return settings_;
    };
    deps_.NewAccount = [this](const base::Context&) -> base::Result<AccountStart> {
      return AccountStart{account_, startup_};
    };
    deps_.NewMenu =
        [this](std::shared_ptr<config::Config>) -> base::Result<std::unique_ptr<TrayMenu>> {
      auto m = std::make_unique<FakeMenu>(r_);
      menu_ = m.get();
      menuMade_.Close();
      return std::unique_ptr<TrayMenu>(std::move(m));
    };
    deps_.AccessibilityGranted = [this] { return accessibility_.load(); };
    deps_.MicrophoneGranted = [this] { return microphone_.load(); };
    deps_.RequestMicrophoneAccess = [this] {
      r_.Add("RequestMicrophoneAccess");
      return microphone_.load();
    };
    deps_.OpenAccessibilitySettings = [this] { r_.Add("OpenAccessibilitySettings"); };
    deps_.OpenMicrophoneSettings = [this] { r_.Add("OpenMicrophoneSettings"); };
    deps_.NotifyReady = [this](std::string_view key) {
      r_.Add("NotifyReady(" + std::string(key) + ")");
    };
    deps_.PlayAlertSound = [this] { r_.Add("PlayAlertSound"); };
    deps_.RunController = [this](const session::Config& cfg) -> base::Result<void> {
      {
        std::lock_guard<std::mutex> l(mu_);
        cfg_ = cfg;
      }
      r_.Add("RunController");
      controllerStarted_.Close();
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
      auto err = controllerResult_.Receive(ctx);
      return err ? base::Fail(*err) : base::Fail("stopped by the test");
    };
    deps_.OpenBrowser = [this](const std::string& url) -> base::Result<void> {
      r_.Add("OpenBrowser(" + url + ")");
      return base::Fail("exit status 3");
    };
    deps_.PortalURL = "http://127.0.0.1:1/account";
    deps_.Exit = [this](int code) { r_.Add("Exit(" + std::to_string(code) + ")"); };
    deps_.PrintError = [this](const std::string& s) { r_.Add("PrintError(" + s + ")"); };
    deps_.Clock = &clock_;
    deps_.Log = [this](const std::string& s) { r_.Add(s); };
  }

  void TearDown() override {
    if (runner_.joinable()) {
      controllerResult_.Close();
      if (menuMade_.IsClosed()) menu_->EndLoop();
      runner_.join();
    }
    std::filesystem::remove_all(dir_);
  }

  void Start() {
    runner_ = std::thread([this] {
      result_ = RunWithTray({"ws://127.0.0.1:1/v2", false, 1.5}, deps_);
    });
    ASSERT_TRUE(menuMade_.WaitFor(5s));
  }

  // Ends the run through Quit; the run returns without an error. (The real
  // exit never returns; after the fake's, the controller returns too.)
  void Quit() {
    menu_->ClickQuit();
    controllerResult_.Close();
    runner_.join();
    EXPECT_TRUE(result_.has_value());
    r_.Await("Exit(0)");
  }

  // Waits until the permission wait has started its next 2 s timer.
  void AwaitPoll() {
    for (int i = 0; i < 500 && clock_.Pending() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(clock_.Pending(), 1u);
  }

  Record r_;
  std::filesystem::path dir_;
  base::FakeClock clock_;
  TrayDeps deps_;
  std::shared_ptr<FakeAccount> account_;
  auth::StartupState startup_ = auth::StartupState::Authenticated;
  std::atomic<bool> accessibility_{true}, microphone_{true};
  std::shared_ptr<config::Config> settings_;
  FakeMenu* menu_ = nullptr;
  base::Event menuMade_, controllerStarted_;
  base::Channel<std::string> controllerResult_{1};
  std::mutex mu_;
  session::Config cfg_;  // guarded by mu_
  std::thread runner_;
  base::Result<void> result_;
};

TEST_F(TrayModeTest, FirstStartSignsInBeforeWaitingForPermissions) {
  startup_ = auth::StartupState::NoCredentials;
  Start();
  r_.Await("Run(Unauthenticated,)");
  size_t login = r_.Await("Login");
  EXPECT_EQ(r_.Count("[lifecycle] onReady: waiting for permissions"), 0u);
  // The automatic sign-in fails: shown, the status unchanged, the wait goes on.
  account_->LoginResult(base::Fail("auth: login: state mismatch"));
  size_t failed = r_.Await("SetSignInError(auth: login: state mismatch)", login);
  size_t wait = r_.Await("[lifecycle] onReady: waiting for permissions", failed);
  EXPECT_LT(r_.Await("[lifecycle] onReady: auto-invoking OnSignIn (startup=NoCredentials)"), login);
  r_.Await("RunController", wait);
  EXPECT_EQ(r_.Count("SetStatus(Idle)"), 0u);

  // A click on "Sign in to Talvern…".
  account_->LoginResult(base::Ok());
  menu_->Auth().OnSignIn();
  size_t ok = r_.Await("[lifecycle] OnSignIn: success");
  r_.Await("SetEmail(ada@example.com)", ok);
  r_.Await("[lifecycle] appState: sign-in success → tray=0", ok);
  r_.Await("SetStatus(Idle)", ok);

  // The session Config as the app hands it to the controller.
  {
    std::lock_guard<std::mutex> l(mu_);
    EXPECT_EQ(cfg_.APIKey(), "rt-key");
    EXPECT_EQ(cfg_.RTURL, "ws://127.0.0.1:1/v2");
    EXPECT_EQ(cfg_.Language, "de");
    EXPECT_EQ(cfg_.FormattingMode(), "legal");
    EXPECT_FALSE(cfg_.SetFormattingMode);
    ASSERT_EQ(cfg_.AdditionalVocab.size(), 1u);
    EXPECT_EQ(cfg_.AdditionalVocab[0].Content, "Kelo");
    EXPECT_EQ(cfg_.MaxDelay, 1.5);
    EXPECT_FALSE(cfg_.Debug);
    EXPECT_EQ(cfg_.PolishModel(), settings_->GetPolishModel());
    EXPECT_EQ(cfg_.Hotkey.Name, "Right Alt");
    ASSERT_TRUE(cfg_.OnStatus);
  }
  // A mode chosen in the menu reaches the next session.
  ASSERT_TRUE(settings_->SetFormattingMode("normal").has_value());
  {
    std::lock_guard<std::mutex> l(mu_);
    EXPECT_EQ(cfg_.FormattingMode(), "normal");
  }
  Quit();
  EXPECT_EQ(r_.Count("[lifecycle] onQuit: user clicked Quit"), 1u);
  EXPECT_EQ(r_.Count("NotifyReady(Right Alt)"), 0u);  // nothing was missing
}

TEST_F(TrayModeTest, ExpiredSignInWaitsForAClick) {
  startup_ = auth::StartupState::RefreshFailed;
  account_->SetEmail("ada@example.com");
  auth::Signal first = account_->NeedsReauth();
  Start();
  r_.Await("Run(NeedsReauth,ada@example.com)");
  r_.Await("RunController");
  EXPECT_EQ(r_.Count("Login"), 0u);
  first->Close();  // no start-up watcher is listening

  account_->LoginResult(base::Ok());
  menu_->Auth().OnSignIn();
  size_t ok = r_.Await("[lifecycle] appState: sign-in success → tray=0");
  r_.Await("SetStatus(Idle)", ok);
  // The post-login watcher: the account expiring in the background.
  account_->NeedsReauth()->Close();
  size_t fired = r_.Await("[lifecycle] appState: post-login reauth watcher fired → tray=5", ok);
  r_.Await("SetStatus(NeedsReauth)", fired);
  EXPECT_EQ(r_.Count("[lifecycle] appState: reauth watcher fired → tray=5"), 0u);
  Quit();
}

TEST_F(TrayModeTest, MissingMicrophoneIsPolledUntilGranted) {
  microphone_ = false;
  Start();
  size_t missing =
      r_.Await("[lifecycle] waitForPermissions: needsAccessibility=false needsMicrophone=true");
  r_.Await("[lifecycle] appState: perms missing → tray=6", missing);
  r_.Await("SetStatus(NeedsPermissions)", missing);
  r_.Await("SetMissingPermissions(false,true)", missing);
  r_.Await("OpenMicrophoneSettings", missing);
  r_.Await("RequestMicrophoneAccess", missing);

  AwaitPoll();
  clock_.Advance(kPermissionPoll);  // still missing: nothing new
  AwaitPoll();
  microphone_ = true;
  clock_.Advance(kPermissionPoll);
  size_t changed = r_.Await(
      "[lifecycle] waitForPermissions: state changed → needsAccessibility=false "
      "needsMicrophone=false");
  size_t granted = r_.Await("[lifecycle] waitForPermissions: all permissions granted", changed);
  r_.Await("SetMissingPermissions(false,false)", granted);
  r_.Await("[lifecycle] appState: perms granted → tray=0", granted);
  r_.Await("SetStatus(Idle)", granted);
  r_.Await("NotifyReady(Right Alt)", granted);
  r_.Await("RunController", granted);
  EXPECT_EQ(r_.Count("OpenAccessibilitySettings"), 0u);
  EXPECT_EQ(r_.Count("OpenMicrophoneSettings"), 1u);
  // One change, two calls: the first need and the change.
  EXPECT_EQ(r_.Count("SetMissingPermissions(false,true)"), 1u);

  // The menu's grant items open the settings again on request.
  menu_->Perms().OnOpenMicrophone();
  r_.Await("[lifecycle] perms menu: open Microphone settings");
  EXPECT_EQ(r_.Count("OpenMicrophoneSettings"), 2u);
  Quit();
}

TEST_F(TrayModeTest, QuitDuringThePermissionWaitEndsIt) {
  accessibility_ = false;
  Start();
  r_.Await("OpenAccessibilitySettings");
  AwaitPoll();
  Quit();
  EXPECT_EQ(r_.Count("RunController"), 0u);
}

TEST_F(TrayModeTest, SignOutWakesTheWatcherButEndsSignedOut) {
  Start();
  r_.Await("RunController");
  menu_->Auth().OnSignOut();
  size_t out = r_.Await("[lifecycle] appState: sign-out → tray=4");
  r_.Await("SignOut", out);
  r_.Await("SetStatus(Unauthenticated)", out);
  r_.Await("SetEmail()", out);
  r_.Await("SetSignInError()", out);
  // The signal SignOut fired wakes the start-up watcher after the sign-out.
  r_.Await("[lifecycle] appState: reauth watcher fired (no tray change, stays 4)", out);
  EXPECT_EQ(r_.Last("SetStatus("), "SetStatus(Unauthenticated)");
  Quit();
}

// A watcher whose signal fires only after the user signed out and in again
// (woken late) leaves the new sign-in alone.
TEST_F(TrayModeTest, StaleWatcherLeavesANewSignInAlone) {
  account_->fireOnSignOut = false;
  auth::Signal first = account_->NeedsReauth();
  Start();
  r_.Await("RunController");
  menu_->Auth().OnSignOut();
  account_->LoginResult(base::Ok());
  menu_->Auth().OnSignIn();
  size_t in = r_.Await("[lifecycle] appState: sign-in success → tray=0");
  first->Close();
  r_.Await("[lifecycle] appState: reauth watcher fired (no tray change, stays 0)", in);
  account_->NeedsReauth()->Close();  // the current sign-in's signal does count
  size_t fired = r_.Await("[lifecycle] appState: post-login reauth watcher fired → tray=5", in);
  r_.Await("SetStatus(NeedsReauth)", fired);
  Quit();
}

TEST_F(TrayModeTest, SessionErrorDuringSignOut) {
  Start();
  r_.Await("RunController");
  session::Config cfg;
  {
    std::lock_guard<std::mutex> l(mu_);
    cfg = cfg_;
  }
  cfg.OnStatus("recording");
  r_.Await("SetStatus(Recording)");
  std::thread session([&] { cfg.OnStatus("error"); });
  menu_->Auth().OnSignOut();
  session.join();
  r_.Await("PlayAlertSound");
  for (int i = 0; i < 500 && clock_.Pending() == 0; ++i) std::this_thread::sleep_for(10ms);
  clock_.Advance(kErrorFlashDuration);
  r_.Await("[lifecycle] appState: session→error (flash expired) (no tray change, stays 4)");
  // Whichever came first, the menu ends showing the sign-out.
  EXPECT_EQ(r_.Last("SetStatus("), "SetStatus(Unauthenticated)") << r_.Dump();
  Quit();
}

TEST_F(TrayModeTest, ControllerFailureExitsWithStatusOne) {
  Start();
  r_.Await("RunController");
  ASSERT_TRUE(controllerResult_.TrySend("listen for the hotkey: DISPLAY is not set"));
  size_t printed = r_.Await("PrintError(daemon: listen for the hotkey: DISPLAY is not set\n)");
  r_.Await("Exit(1)", printed);
  // The portal item: a browser that fails is only logged.
  menu_->Auth().OnOpenPortal();
  r_.Await("[lifecycle] OnOpenPortal: failed to open browser: exit status 3");
  menu_->EndLoop();
  runner_.join();
  EXPECT_TRUE(result_.has_value());
}

TEST_F(TrayModeTest, StartUpFailuresShowNoMenu) {
  deps_.LoadSettings = []() -> base::Result<std::shared_ptr<config::Config>> {
    return base::Fail("parse config.json: syntax error");
  };
  EXPECT_EQ(RunWithTray({}, deps_).error().message(),
            "load config: parse config.json: syntax error");
  SetUp();
  deps_.NewAccount = [](const base::Context&) -> base::Result<AccountStart> {
    return base::Fail("keychain load \"refresh_token\": no reply");
  };
  EXPECT_EQ(RunWithTray({}, deps_).error().message(),
            "auth init: keychain load \"refresh_token\": no reply");
  EXPECT_FALSE(menuMade_.IsClosed());
}

TEST(MigrateOldKeyFileTest, RemovedUnlessARefreshTokenIsStored) {
  auto dir = std::filesystem::path(::testing::TempDir()) / ("migrate-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    const char* name;
    bool file;
    const char* token;  // nullptr: none stored
    bool keyringFails;
    bool kept;
  } cases[] = {
      {"no file", false, nullptr, false, false}, {"token stored", true, "rt-1", false, true},
      {"no token", true, nullptr, false, false}, {"empty token", true, "", false, false},
      {"no keyring", true, "rt-1", true, false},
  };
  for (const auto& c : cases) {
    auto file = dir / "key";
    if (c.file) std::ofstream(file) << "old-key\n";
    keychain::MemoryStore store;
    if (c.token) {
      ASSERT_TRUE(store.Save(keychain::kRefreshToken, c.token).has_value());
    }
    if (c.keyringFails) {
      store.FailWith(keychain::MemoryStore::Op::kLoad, base::Error("no secret service"));
    }
    MigrateOldKeyFile(file, store);
    EXPECT_EQ(std::filesystem::exists(file), c.kept) << c.name;
    std::filesystem::remove(file);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace app
