/*
 * Runs RunWithTray on a thread of its own against fakes and checks what it does to the menu, the
 * account, the notifications and the process. The fakes write what they are asked into one ordered
 * record, which also takes the log, and tests wait for an entry there and pass its index on to
 * demand that another comes later. The test thread plays the outside world: it clicks items, hands
 * out login results, acts as the controller through the captured session Config and moves the fake
 * clock. Time stands still between those moves, so a timer has to be pending before the clock is
 * advanced.
 */
#include "app/tray_mode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "base/channel.h"
#include "keychain/memory_store.h"
#include "tray/fake_shell.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using tray::Status;

// What the run did, in order: its log lines as they are, the desktop's and
// the account's operations as "Op(args)".
class Record {
 public:
  void Add(std::string e) {
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Waits for e at or after index from; returns its index.
  size_t Await(const std::string& e, size_t from = 0) {
    // The search is repeated under the lock each time an entry is added, for up to 5 s. An entry
    // already present counts at once, so a test cannot miss something that happened before it
    // began to wait.
    std::unique_lock<std::mutex> l(mu_);
    size_t at = 0;
    bool found = cv_.wait_for(l, 5s, [&] {
      // A from beyond the end is cut to the end, so the iterator stays valid and the search simply
      // waits for new entries.
      auto start = static_cast<std::ptrdiff_t>(std::min(from, events_.size()));
      auto it = std::find(events_.begin() + start, events_.end(), e);
      // Also set when nothing is found; after a timeout the caller gets the number of entries, not
      // a match.
      at = it - events_.begin();
      return it != events_.end();
    });
    // The lock is still held here, which is why dumpLocked takes none: locking the same std::mutex
    // twice in one thread is undefined.
    EXPECT_TRUE(found) << "never happened: " << e << "\n" << dumpLocked();
    return at;
  }
  size_t Count(const std::string& e) {
    std::lock_guard<std::mutex> l(mu_);
    // Counts whole entries and does not wait. A zero says only "not so far", so the tests ask
    // after an event that would have followed, or after the run has ended.
    return std::count(events_.begin(), events_.end(), e);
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

// An account whose logins end when and how the test says. The email and the signal change under
// one lock, because the run reads them from its own threads.
class FakeAccount : public Account {
 public:
  explicit FakeAccount(Record& r) : r_(r) {}
  std::string RTKey() override { return "rt-key"; }
  std::string RenewRTKey() override { return "renewed-rt-key"; }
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
    // Recorded before the wait, so a test can see that a login is under way while its outcome is
    // still open.
    r_.Add("Login");
    auto outcome = logins_.Receive(ctx);
    // There are two levels of failure: no outcome at all means that the context ended or the
    // channel closed, while an outcome holding an error is a failure the test asked for.
    if (!outcome) return base::Fail("auth: login: context canceled");
    if (!*outcome) return base::Fail(outcome->error());
    std::lock_guard<std::mutex> l(mu_);
    email_ = "ada@example.com";
    // A new signal for each sign-in, as the interface demands. Watchers of the previous sign-in
    // keep the old one, which is what the stale watcher test relies on.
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
    // Closed after mu_ is released, so a watcher woken by it can call back into the account at
    // once. With fireOnSignOut off the signal stays open and the test can close it later.
    if (fireOnSignOut) s->Close();
  }
  // Outcomes queue up, eight at most, so one can be set before the login that takes it begins;
  // that login then returns without waiting.
  void LoginResult(base::Result<void> r) { ASSERT_TRUE(logins_.TrySend(std::move(r))); }
  void SetEmail(std::string e) {
    std::lock_guard<std::mutex> l(mu_);
    email_ = std::move(e);
  }

  // Set by the test thread and read on whichever thread signs out.
  std::atomic<bool> fireOnSignOut{true};

 private:
  Record& r_;
  std::mutex mu_;
  std::string email_;                                      // guarded by mu_
  auth::Signal signal_ = std::make_shared<base::Event>();  // guarded by mu_
  base::Channel<base::Result<void>> logins_{8};
};

// The run hands its shell over; the test keeps the fake it forwards to.
// What the indicator's surface is asked, as lines of the record.
class RecordingSurface : public indicator::Surface {
 public:
  explicit RecordingSurface(Record& r) : r_(r) {}
  // There is no connection behind this surface, so there is no descriptor to poll.
  int Fd() const override { return -1; }
  bool Dispatch() override { return true; }
  void Show(indicator::State s, float) override {
    r_.Add("indicator " + std::string(indicator::Label(s)));
  }
  void Hide() override { r_.Add("indicator hidden"); }

 private:
  Record& r_;
};

// The run owns its shell and destroys it, while the test wants to look at the menu even after the
// run has ended, for example to count Quit calls. This wrapper is what the run owns; the FakeShell
// behind it is shared.
class ForwardingShell : public tray::MenuShell {
 public:
  ForwardingShell(std::shared_ptr<tray::FakeShell> s, std::function<void(bool)>* host)
      : s_(std::move(s)), host_(host) {}
  // Not forwarded: the callback is kept in Fakes::host, and the test plays the status-bar host by
  // calling it with true or false.
  void WatchHost(const std::function<void(bool)>& f) override { *host_ = f; }
  void Run(std::function<void()> r, std::function<void()> e) override {
    s_->Run(std::move(r), std::move(e));
  }
  void SetIcon(tray::Icon i, bool sym) override { s_->SetIcon(i, sym); }
  void SetTooltip(std::string_view t) override { s_->SetTooltip(t); }
  tray::ItemId AddItem(std::string_view t, std::string_view tip) override {
    return s_->AddItem(t, tip);
  }
  tray::ItemId AddSubItem(tray::ItemId p, std::string_view t, std::string_view tip) override {
    return s_->AddSubItem(p, t, tip);
  }
  void AddSeparator() override { s_->AddSeparator(); }
  void UpdateItem(tray::ItemId i, const tray::ItemState& st) override { s_->UpdateItem(i, st); }
  void Hide(tray::ItemId i) override { s_->Hide(i); }
  void Show(tray::ItemId i) override { s_->Show(i); }
  bool WaitClick(tray::ItemId i) override { return s_->WaitClick(i); }
  void Quit() override { s_->Quit(); }

 private:
  std::shared_ptr<tray::FakeShell> s_;
  std::function<void(bool)>* host_;
};

// Everything the run reaches, shared with it: dictation may outlive a test's
// run by a moment, and keeps what it uses alive.
struct Fakes {
  // Must stay ahead of account, whose initializer takes a reference to it; members are initialized
  // in the order they are declared.
  Record r;
  std::shared_ptr<tray::FakeShell> shell = std::make_shared<tray::FakeShell>();
  base::FakeClock clock;
  std::shared_ptr<FakeAccount> account = std::make_shared<FakeAccount>(r);
  auth::StartupState startup = auth::StartupState::Authenticated;
  // The run polls these from its own thread while the test flips them.
  std::atomic<bool> accessibility{true}, microphone{true};
  // Null until LoadSettings has run, so it may only be read after Start.
  std::shared_ptr<config::Config> settings;
  // A string sent here becomes the controller's error; closing the channel makes it return
  // "stopped by the test".
  base::Channel<std::string> controllerResult{1};
  std::atomic<bool> clipboardFails{false};
  // Chosen to differ from what the tests later pick in the menu, English and the "normal" mode, so
  // that a change can be told from the starting values.
  std::string settingsJSON = R"({"language":"de","formatting_mode":"legal"})";
  std::mutex mu;
  session::Config cfg;          // guarded by mu
  std::vector<Notice> notices;  // guarded by mu
  // What the shell reports about the status-bar host; set before its loop.
  std::function<void(bool)> host;
  std::function<base::Result<void>()> signIn;  // guarded by mu
};

// Builds a full set of fake dependencies for each test and runs tray mode with them. A test
// changes f_ or deps_ first, then calls Start, and finishes with Quit or leaves the clean-up to
// TearDown.
class TrayModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_ = std::make_shared<Fakes>();
    // Process id and test name together keep the directory apart from those of other tests, also
    // when several run at once.
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("tray-mode-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // The fakes capture this local copy by value instead of the fixture, because the controller's
    // thread may still use them after the fixture is gone.
    auto f = f_;
    auto file = dir_ / "config.json";
    deps_.LoadSettings = [f, file]() -> base::Result<std::shared_ptr<config::Config>> {
      // Parsed when the run starts, not here, so a test can still replace settingsJSON after
      // SetUp.
      auto c = config::Parse(file, f->settingsJSON);
      if (!c) return base::Fail(c.error());
      f->settings = std::move(*c);
      return f->settings;
    };
    deps_.NewAccount = [f](const base::Context&,
                           const std::shared_ptr<config::Config>&) -> base::Result<AccountStart> {
      return AccountStart{f->account, f->startup};
    };
    deps_.NewShell = [f]() -> base::Result<std::unique_ptr<tray::MenuShell>> {
      f->r.Add("NewShell");
      return std::make_unique<ForwardingShell>(f->shell, &f->host);
    };
    deps_.AccessibilityGranted = [f] { return f->accessibility.load(); };
    deps_.MicrophoneGranted = [f] { return f->microphone.load(); };
    deps_.RequestMicrophoneAccess = [f] {
      f->r.Add("RequestMicrophoneAccess");
      // Asking grants nothing by itself; the answer is whatever the test has set.
      return f->microphone.load();
    };
    deps_.OpenAccessibilitySettings = [f] { f->r.Add("OpenAccessibilitySettings"); };
    deps_.OpenMicrophoneSettings = [f] { f->r.Add("OpenMicrophoneSettings"); };
    deps_.NotifyReady = [f](std::string_view key) {
      f->r.Add("NotifyReady(" + std::string(key) + ")");
    };
    deps_.PlayAlertSound = [f] { f->r.Add("PlayAlertSound"); };
    deps_.Notify = [f](Notice n) {
      // Put together before n is moved into the list below.
      std::string line = "Notify(" + n.Title + ": " + n.Body + ")";
      {
        std::lock_guard<std::mutex> l(f->mu);
        f->notices.push_back(std::move(n));
      }
      // Recorded only after the notice is stored, so a test that has awaited this line is sure to
      // find the notice in Notices().
      f->r.Add(line);
    };
    deps_.CopyToClipboard = [f](const std::string& text) -> base::Result<void> {
      // The attempt is recorded even when the copy is about to fail.
      f->r.Add("Copy(" + text + ")");
      if (f->clipboardFails) return base::Fail("copy: no clipboard program: install xclip");
      return base::Ok();
    };
    deps_.RunController = [f](const session::Config& cfg) -> base::Result<void> {
      {
        std::lock_guard<std::mutex> l(f->mu);
        f->cfg = cfg;
      }
      // Comes after cfg is stored: once a test has awaited "RunController", Cfg() returns the
      // Config of this run.
      f->r.Add("RunController");
      // The limit keeps a test that never ends its controller from hanging for good.
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
      auto err = f->controllerResult.Receive(ctx);
      // Both branches are failures, as a controller returns only with an error: the test's text if
      // one was sent, otherwise a fixed one for a closed channel or the timeout.
      return err ? base::Fail(*err) : base::Fail("stopped by the test");
    };
    deps_.OpenBrowser = [f](const std::string& url) -> base::Result<void> {
      f->r.Add("OpenBrowser(" + url + ")");
      // The browser fails on purpose, so that the portal test can see the error logged.
      return base::Fail("exit status 3");
    };
    deps_.PortalURL = "http://127.0.0.1:1/account";
    // Unlike the real Exit this one returns, so the run goes on after it and the test has to end
    // the controller and the loop.
    deps_.Exit = [f](int code) { f->r.Add("Exit(" + std::to_string(code) + ")"); };
    deps_.PrintError = [f](const std::string& s) { f->r.Add("PrintError(" + s + ")"); };
    // Polls, the error flash, the repeat limit for failures and the history's pause all read this
    // clock and move only with Advance.
    deps_.Clock = &f->clock;
    deps_.Log = [f](const std::string& s) { f->r.Add(s); };
  }

  void TearDown() override {
    // Still joinable when a test did not get as far as Quit, for instance after a failed
    // assertion. Destroying a joinable std::thread would terminate the whole test program, so the
    // controller and the loop are released first and the thread is joined.
    if (runner_.joinable()) {
      f_->controllerResult.Close();
      f_->shell->End();
      runner_.join();
    }
    std::filesystem::remove_all(dir_);
  }

  void Start(std::optional<hotkey::Key> key = std::nullopt) {
    // The thread works on a copy of deps_ taken here, so changes to deps_ must be made before
    // Start. What the fakes read through f_ can still be changed during the run.
    runner_ = std::thread([this, deps = deps_, key] {
      result_ = RunWithTray({"ws://127.0.0.1:1/v2", false, 1.5, key}, deps);
    });
    f_->r.Await("NewShell");
  }

  // Ends the run with Quit: the run returns without an error. (The real exit
  // never returns; after the fake's, the controller returns too.)
  void Quit() {
    // The click leads to Exit(0), and only then is the controller released: a controller that
    // fails earlier is a daemon failure and exits with 1.
    Click("Quit Kelo");
    f_->r.Await("Exit(0)");
    f_->controllerResult.Close();
    runner_.join();
    // result_ is written by the runner's thread without a lock, so it may be read only after the
    // join.
    EXPECT_TRUE(result_.has_value());
    EXPECT_EQ(f_->shell->QuitCalls(), 1);
  }

  void Click(const std::string& title) {
    // Tests often give just the start of a title, such as "Last failure: " or "Sign-in failed",
    // where the rest varies.
    auto item = f_->shell->Find(title);
    ASSERT_TRUE(item.has_value()) << title;
    ASSERT_TRUE(f_->shell->ClickWhenWaited(item->Id)) << title;
  }
  // Waits until the menu shows the status.
  void Shows(Status s) {
    // The tooltip carries the status text, so it stands for the status the menu shows.
    EXPECT_TRUE(f_->shell->WaitFor([&] { return f_->shell->Tooltip() == tray::Text(s); }))
        << "shows " << f_->shell->Tooltip() << ", not " << tray::Text(s);
  }
  bool Visible(const std::string& title) {
    auto item = f_->shell->Find(title);
    // An item that does not exist counts as not visible, so false does not prove that there is a
    // hidden item of that title.
    return item && item->Visible;
  }
  void AwaitVisible(const std::string& title, bool visible = true) {
    // The message names the state that was found, the opposite of the one wanted.
    EXPECT_TRUE(f_->shell->WaitFor([&] { return Visible(title) == visible; }))
        << title << (visible ? " hidden" : " shown");
  }
  std::vector<Notice> Notices() {
    std::lock_guard<std::mutex> l(f_->mu);
    // Returns a copy, so the caller can look through it without the lock while the run adds more.
    return f_->notices;
  }
  session::Config Cfg() {
    std::lock_guard<std::mutex> l(f_->mu);
    return f_->cfg;
  }

  // Polls pred for up to 5 s: for changes the shell does not see.
  static bool Eventually(const std::function<bool()>& pred) {
    // 500 rounds of 10 ms make up the 5 s; the call after the loop is one last look once the final
    // sleep is over.
    for (int i = 0; i < 500; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }

  // Waits until the permission wait has started its next 2 s timer.
  void AwaitPoll() {
    // Advancing before the timer exists would be lost: a 2 s timer started afterwards would count
    // from the new time and never fire in the test. Exactly one pending timer also shows that
    // nothing else is being timed.
    for (int i = 0; i < 500 && f_->clock.Pending() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(f_->clock.Pending(), 1u);
  }

  std::shared_ptr<Fakes> f_;
  std::filesystem::path dir_;
  TrayDeps deps_;
  std::thread runner_;
  base::Result<void> result_;
};

TEST_F(TrayModeTest, FirstStartSignsInBeforeWaitingForPermissions) {
  // With no credentials the run signs in on its own. No login outcome is queued yet, so the
  // start-up stays inside Login and the checks below see it there.
  f_->startup = auth::StartupState::NoCredentials;
  auto& r = f_->r;
  Start();
  Shows(Status::Unauthenticated);
  size_t login = r.Await("Login");
  // The log line must come before the login it announces.
  EXPECT_LT(r.Await("[lifecycle] onReady: auto-invoking OnSignIn (startup=NoCredentials)"), login);
  EXPECT_TRUE(Visible("Sign in to Talvern…"));
  // Reliable although it does not wait: the start-up is still held in Login, and the permission
  // wait comes after it.
  EXPECT_EQ(r.Count("[lifecycle] onReady: waiting for permissions"), 0u);

  // The automatic sign-in fails: shown, the status unchanged, the wait goes on.
  f_->account->LoginResult(base::Fail("auth: login: state mismatch"));
  size_t failed = r.Await("[lifecycle] OnSignIn: sign-in failed: auth: login: state mismatch");
  AwaitVisible("Sign-in failed: auth: login: state mismatch");
  // Searched from the failure on, so this proves that a failed sign-in lets the start-up continue,
  // up to a running controller, with the status still signed out.
  size_t wait = r.Await("[lifecycle] onReady: waiting for permissions", failed);
  r.Await("RunController", wait);
  Shows(Status::Unauthenticated);

  // A click on "Sign in to Talvern…".
  f_->account->LoginResult(base::Ok());
  // The outcome is already queued, so the login started by this click returns at once.
  Click("Sign in to Talvern…");
  // In these log lines tray=0 goes with Status::Idle, 4 with Unauthenticated, 5 with NeedsReauth
  // and 6 with NeedsPermissions, as the Shows calls next to them confirm.
  r.Await("[lifecycle] appState: sign-in success → tray=0");
  Shows(Status::Idle);
  AwaitVisible("ada@example.com");
  AwaitVisible("Sign in to Talvern…", false);
  EXPECT_FALSE(Visible("Sign-in failed"));

  // The session Config as the app hands it to the controller.
  auto cfg = Cfg();
  EXPECT_EQ(cfg.APIKey(), "rt-key");
  ASSERT_TRUE(cfg.RenewAPIKey);
  EXPECT_EQ(cfg.RenewAPIKey(), "renewed-rt-key") << "a refused key is renewed by the account";
  EXPECT_EQ(cfg.RTURL, "ws://127.0.0.1:1/v2");
  EXPECT_EQ(cfg.Language(), "de");
  EXPECT_EQ(cfg.FormattingMode(), "legal");
  EXPECT_FALSE(cfg.SetFormattingMode);
  ASSERT_EQ(cfg.AdditionalVocab.size(), 1u);
  EXPECT_EQ(cfg.AdditionalVocab[0].Content, "Kelo");
  // The value Start passes, not the 0.7 that TrayOptions has by default.
  EXPECT_EQ(cfg.MaxDelay, 1.5);
  EXPECT_FALSE(cfg.Debug);
  EXPECT_EQ(cfg.PolishModel(), f_->settings->GetPolishModel());
  // Neither an option nor the settings text names a key here, so this is the default one.
  EXPECT_EQ(cfg.Hotkey.Name, "Right Alt");
  // A mode or language chosen in the menu reaches the next session.
  Click("Speech");
  Click("English");
  // cfg was copied before the clicks and still sees both choices, because the mode and the
  // language are functions asked anew each time. The wait is needed since clicks are handled on
  // other threads.
  EXPECT_TRUE(
      Eventually([&] { return cfg.FormattingMode() == "normal" && cfg.Language() == "en"; }));
  EXPECT_FALSE(cfg.ContinueText());
  Click("Continue where the cursor is");
  EXPECT_TRUE(Eventually([&] { return cfg.ContinueText(); }));

  // The session's statuses reach the menu.
  cfg.OnStatus("recording");
  Shows(Status::Recording);
  cfg.OnStatus("idle");
  Shows(Status::Idle);
  Quit();
  EXPECT_EQ(r.Count("[lifecycle] onQuit: user clicked Quit"), 1u);
  EXPECT_EQ(r.Count("NotifyReady(Right Alt)"), 0u);  // nothing was missing
}

TEST_F(TrayModeTest, ExpiredSignInWaitsForAClick) {
  f_->startup = auth::StartupState::RefreshFailed;
  f_->account->SetEmail("ada@example.com");
  // Taken before the start, so the test holds the very signal that belongs to the expired sign-in.
  auth::Signal first = f_->account->NeedsReauth();
  auto& r = f_->r;
  Start();
  r.Await("RunController");
  Shows(Status::NeedsReauth);
  EXPECT_TRUE(Visible("Sign in to Talvern…"));
  // A refresh that failed must not start a login on its own; the controller is already running by
  // now.
  EXPECT_EQ(r.Count("Login"), 0u);
  first->Close();  // no start-up watcher is listening

  f_->account->LoginResult(base::Ok());
  Click("Sign in to Talvern…");
  size_t ok = r.Await("[lifecycle] appState: sign-in success → tray=0");
  Shows(Status::Idle);
  // The account expiring in the background, seen by the post-login watcher.
  f_->account->NeedsReauth()->Close();
  // The signal closed here is the one Login installed, not first, and the log names the post-login
  // watcher.
  r.Await("[lifecycle] appState: post-login reauth watcher fired → tray=5", ok);
  Shows(Status::NeedsReauth);
  // Asked only now, after a later reauth event has been seen, so a start-up watcher woken by first
  // would have had time to show up.
  EXPECT_EQ(r.Count("[lifecycle] appState: reauth watcher fired → tray=5"), 0u);
  Quit();
}

TEST_F(TrayModeTest, MissingMicrophoneIsPolledUntilGranted) {
  // Only the microphone is missing, so the log, the menu items and the settings opened must speak
  // of that alone.
  f_->microphone = false;
  auto& r = f_->r;
  Start();
  size_t missing =
      r.Await("[lifecycle] waitForPermissions: needsAccessibility=false needsMicrophone=true");
  r.Await("[lifecycle] appState: perms missing → tray=6", missing);
  Shows(Status::NeedsPermissions);
  AwaitVisible("Set up a microphone");
  EXPECT_TRUE(Visible("Kelo needs"));
  EXPECT_FALSE(Visible("Enable input control"));
  EXPECT_TRUE(Visible("Sign out"));  // the sign-in items stay as they were
  // The settings page opens and access is requested without a click, as soon as the lack is
  // noticed.
  r.Await("OpenMicrophoneSettings", missing);
  r.Await("RequestMicrophoneAccess", missing);

  AwaitPoll();
  // One full 2 s poll that finds no change. The AwaitPoll after it shows that the wait has started
  // another timer.
  f_->clock.Advance(kPermissionPoll);  // still missing: nothing new
  AwaitPoll();
  // A key chosen now is the one dictation starts with, and the notification names it.
  Click("Pause");
  // The choice must be in the settings before the microphone is granted; otherwise the wait could
  // end first and the notification could still name Right Alt.
  EXPECT_TRUE(Eventually([&] { return f_->settings->GetHotkey().Name == "Pause"; }));
  f_->microphone = true;
  // The flag is set before the clock moves, so the poll this triggers already finds the
  // microphone.
  f_->clock.Advance(kPermissionPoll);
  size_t changed = r.Await(
      "[lifecycle] waitForPermissions: state changed → needsAccessibility=false "
      "needsMicrophone=false");
  // Each index feeds the next search: the change is noticed, then the wait ends. The three events
  // after it are searched from granted, so each must follow it, but their order among themselves
  // is left open.
  size_t granted = r.Await("[lifecycle] waitForPermissions: all permissions granted", changed);
  r.Await("[lifecycle] appState: perms granted → tray=0", granted);
  r.Await("NotifyReady(Pause)", granted);
  r.Await("RunController", granted);
  Shows(Status::Idle);
  AwaitVisible("Set up a microphone", false);
  EXPECT_FALSE(Visible("Kelo needs"));
  EXPECT_EQ(r.Count("OpenAccessibilitySettings"), 0u);
  // Two polls have gone by and the settings page was opened once: repeated polls do not open it
  // again.
  EXPECT_EQ(r.Count("OpenMicrophoneSettings"), 1u);
  EXPECT_EQ(r.Count("NotifyReady(Pause)"), 1u);
  EXPECT_EQ(Cfg().Hotkey.Name, "Pause");

  // The menu's grant item opens the settings again on request.
  f_->microphone = false;
  Click("Set up a microphone");  // hidden items still take clicks here
  // The index separates this request from the automatic one at the start, so the next Await needs
  // a second opening.
  size_t again = r.Await("[lifecycle] perms menu: open Microphone settings");
  r.Await("OpenMicrophoneSettings", again);
  Quit();
}

// --hotkey wins over the settings, for dictation and for what the user is told.
TEST_F(TrayModeTest, TheFlagsKeyIsTheOneInUse) {
  // The ready notification is sent only after something was missing, so the microphone starts out
  // absent to make it name the key.
  f_->microphone = false;
  auto key = hotkey::FindKey("F13");
  ASSERT_TRUE(key.has_value());
  Start(*key);
  f_->r.Await("OpenMicrophoneSettings");
  AwaitPoll();
  f_->microphone = true;
  f_->clock.Advance(kPermissionPoll);
  f_->r.Await("NotifyReady(F13)");
  f_->r.Await("RunController");
  EXPECT_EQ(Cfg().Hotkey.Name, "F13");
  EXPECT_EQ(f_->settings->GetHotkey().Name, "Right Alt") << "the settings file is not changed";
  Quit();
}

TEST_F(TrayModeTest, NoStatusBarHostIsToldOnceAndTheIndicatorAndSignInStandIn) {
  auto f = f_;
  deps_.IndicatorSurface = [f]() -> base::Result<std::unique_ptr<indicator::Surface>> {
    f->r.Add("indicator made");
    // The base pointer type is spelled out so that the value converts to the Result this function
    // returns.
    return std::unique_ptr<indicator::Surface>(new RecordingSurface(f->r));
  };
  deps_.NotifyNoTray = [f] { f->r.Add("NotifyNoTray"); };
  deps_.ListenSignIn = [f](std::function<base::Result<void>()> h) {
    std::lock_guard<std::mutex> l(f->mu);
    f->signIn = std::move(h);
  };
  auto& r = f_->r;
  Start();
  r.Await("RunController");
  // The run hands over its callback before the shell's loop starts, so it must be set by the time
  // the controller runs.
  ASSERT_TRUE(f_->host);
  // The host flaps: the user is told once.
  f_->host(false);
  f_->host(true);
  f_->host(false);
  f_->host(false);
  // The surface is made because no host is there; with a host the menu shows the status.
  r.Await("indicator made");
  // The host was reported missing three times, with one return in between, and still there is a
  // single notification.
  EXPECT_EQ(r.Count("NotifyNoTray"), 1u);

  Cfg().OnStatus("recording");
  const size_t recording = r.Await("indicator Recording");
  Cfg().OnStatus("transcribing");
  // Searching from recording on keeps entries from before this dictation from counting, which
  // matters most for "indicator hidden" below.
  r.Await("indicator Transcribing", recording);
  Cfg().OnStatus("idle");
  r.Await("indicator hidden", recording);

  std::function<base::Result<void>()> signIn;
  {
    // Only the copy is made under the lock; the handler runs outside it.
    std::lock_guard<std::mutex> l(f_->mu);
    signIn = f_->signIn;
  }
  ASSERT_TRUE(signIn) << "kelo signin reaches nothing";
  // No login outcome is queued, so success here means that the request was accepted, not that the
  // sign-in is finished. A handler that waited for the login would block this test.
  EXPECT_TRUE(signIn());
  r.Await("[lifecycle] signin requested by kelo signin");
  r.Await("[lifecycle] OnSignIn invoked");
  Quit();
}

TEST(NoTrayBodyTest, NamesWhatGivesThisDesktopAMenu) {
  // XDG_CURRENT_DESKTOP may hold several names separated by colons, hence "ubuntu:GNOME". The
  // empty string is what ProductionTrayDeps passes when the variable is unset.
  struct Case {
    const char* desktop;
    const char* names;
  } cases[] = {
      {"GNOME", "gnome-shell-extension-appindicator"},
      {"ubuntu:GNOME", "gnome-shell-extension-appindicator"},
      {"sway", "a bar with a tray"},
      {"i3", "a bar with a tray"},
      {"", "a status-bar host"},
  };
  for (const Case& c : cases) {
    std::string body = NoTrayBody(c.desktop);
    EXPECT_NE(body.find(c.names), std::string::npos) << c.desktop << ": " << body;
    EXPECT_NE(body.find("Dictation works without it: sign in again with kelo signin."),
              std::string::npos)
        << body;
  }
  // The full text is compared once, so that a change in wording around the searched parts is
  // noticed too.
  EXPECT_EQ(NoTrayBody("GNOME"),
            "This desktop has no status bar for Kelo's menu. To get it, install "
            "gnome-shell-extension-appindicator and turn it on in Extensions. Dictation works "
            "without it: sign in again with kelo signin.");
}

// What `kelo status` is told: the whole state each time any of it changes,
// around a dictation and after choices in the menu.
TEST_F(TrayModeTest, TheStatusFollowsDictationAndChoices) {
  // Large enough that TrySend drops nothing in this test, and shared because the run may still
  // publish while it is ending.
  auto published = std::make_shared<base::Channel<std::string>>(256);
  deps_.PublishStatus = [published](std::string json) { published->TrySend(std::move(json)); };
  deps_.DesktopLayer = [] { return std::string("x11"); };
  f_->account->SetEmail("ada@example.com");
  Start();
  f_->r.Await("RunController");
  // The next line published, as JSON.
  auto next = [&] {
    // Each call takes exactly one line, so the checks below also fix the sequence: an extra line
    // between two changes would be read in place of the expected one and fail.
    auto line = published->ReceiveFor(5s);
    EXPECT_TRUE(line) << "nothing published";
    // After a timeout an empty object is parsed instead of no text, so the test goes on to a plain
    // mismatch and not an exception.
    return nlohmann::json::parse(line.value_or("{}"));
  };
  auto first = next();
  EXPECT_EQ(first["state"], "idle");
  EXPECT_EQ(first["text"], "Kelo — idle");
  EXPECT_EQ(first["account"], "ada@example.com");
  EXPECT_EQ(first["desktop"], "x11");
  EXPECT_EQ(first["hotkey"], "Right Alt");
  EXPECT_EQ(first["language"], "de");
  EXPECT_EQ(first["mode"], "legal");
  EXPECT_TRUE(first["last_failure"].is_null());

  auto cfg = Cfg();
  for (const char* s : {"recording", "transcribing", "polishing", "idle"}) {
    cfg.OnStatus(s);
    // Four statuses, four lines: nothing else may be published in between.
    EXPECT_EQ(next()["state"], s);
  }
  ASSERT_TRUE(cfg.OnFailure);
  cfg.OnFailure({.Cause = "no microphone", .Kind = "microphone", .Text = "", .HistoryID = 0});
  // The failure is published on its own, before the status turns to "error".
  EXPECT_EQ(next()["last_failure"], "no microphone");
  cfg.OnStatus("error");
  EXPECT_EQ(next()["state"], "error");
  // Advancing before the flash's timer is pending would leave the status at "error", as the timer
  // would start from the new time.
  EXPECT_TRUE(Eventually([&] { return f_->clock.Pending() > 0; })) << "the flash's timer";
  f_->clock.Advance(kErrorFlashDuration);
  EXPECT_EQ(next()["state"], "idle");

  Click("English");
  EXPECT_EQ(next()["language"], "en");
  // A key chosen while dictation runs goes to the controller, and counts once
  // the controller has switched.
  Click("Pause");
  ASSERT_TRUE(cfg.HotkeyChoices);
  // The test stands in for the controller and takes the chosen key off the channel.
  auto sent = cfg.HotkeyChoices->ReceiveFor(5s);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Name, "Pause");
  cfg.OnHotkeySwitch(*sent);
  // A line published by the click itself would still name Right Alt and would be read here, so
  // this also shows that the choice stays unpublished until OnHotkeySwitch.
  EXPECT_EQ(next()["hotkey"], "Pause");
  EXPECT_EQ(published->Size(), 0u) << "each change once";
  Quit();
}

TEST_F(TrayModeTest, QuitDuringThePermissionWaitEndsIt) {
  // Input control is never granted, so the run is still polling with its timer pending when Quit
  // is clicked.
  f_->accessibility = false;
  Start();
  f_->r.Await("OpenAccessibilitySettings");
  AwaitPoll();
  Quit();
  // The run has been joined by now, so the count is final: leaving the wait by Quit does not start
  // dictation.
  EXPECT_EQ(f_->r.Count("RunController"), 0u);
}

TEST_F(TrayModeTest, SignOutWakesTheWatcherButEndsSignedOut) {
  auto& r = f_->r;
  f_->account->SetEmail("ada@example.com");
  Start();
  r.Await("RunController");
  AwaitVisible("ada@example.com");
  Click("Sign out");
  size_t out = r.Await("[lifecycle] appState: sign-out → tray=4");
  // The status changes first and the account is signed out second. When the signal then wakes the
  // watcher it finds status 4 already set and leaves it alone; in the opposite order it could show
  // an expired sign-in.
  r.Await("SignOut", out);
  // The signal SignOut fired wakes the start-up watcher after the sign-out.
  r.Await("[lifecycle] appState: reauth watcher fired (no tray change, stays 4)", out);
  Shows(Status::Unauthenticated);
  AwaitVisible("Sign in to Talvern…");
  AwaitVisible("Sign out", false);
  AwaitVisible("ada@example.com", false);
  Quit();
}

// A watcher whose signal fires only after the user signed out and in again
// (woken late) leaves the new sign-in alone.
TEST_F(TrayModeTest, StaleWatcherLeavesANewSignInAlone) {
  auto& r = f_->r;
  // Keeps the start-up watcher asleep through the sign-out, so that the test can wake it late by
  // closing first.
  f_->account->fireOnSignOut = false;
  auth::Signal first = f_->account->NeedsReauth();
  Start();
  r.Await("RunController");
  Click("Sign out");
  r.Await("[lifecycle] appState: sign-out → tray=4");
  f_->account->LoginResult(base::Ok());
  Click("Sign in to Talvern…");
  size_t in = r.Await("[lifecycle] appState: sign-in success → tray=0");
  // The signal of the sign-in that was given up, while the new one is already in use.
  first->Close();
  // "stays 0" means that the watcher woke and saw that the status was no longer its own to change.
  r.Await("[lifecycle] appState: reauth watcher fired (no tray change, stays 0)", in);
  Shows(Status::Idle);
  f_->account->NeedsReauth()->Close();  // the current sign-in's signal does count
  r.Await("[lifecycle] appState: post-login reauth watcher fired → tray=5", in);
  Shows(Status::NeedsReauth);
  Quit();
}

TEST_F(TrayModeTest, SessionErrorDuringSignOut) {
  auto& r = f_->r;
  Start();
  r.Await("RunController");
  auto cfg = Cfg();
  cfg.OnStatus("recording");
  Shows(Status::Recording);
  // The error comes from a second thread while this one clicks, as in the app, so either may reach
  // the app state first; the checks below hold for both orders.
  std::thread session([&] { cfg.OnStatus("error"); });
  Click("Sign out");
  session.join();
  r.Await("PlayAlertSound");
  r.Await("[lifecycle] appState: sign-out → tray=4");
  for (int i = 0; i < 500 && f_->clock.Pending() == 0; ++i) std::this_thread::sleep_for(10ms);
  // Once the flash is over, the status underneath must come back. That is signed out, not the idle
  // or recording state from before the error.
  f_->clock.Advance(kErrorFlashDuration);
  r.Await("[lifecycle] appState: session→error (flash expired) (no tray change, stays 4)");
  // Whichever came first, the menu ends showing the sign-out.
  Shows(Status::Unauthenticated);
  Quit();
}

TEST_F(TrayModeTest, ControllerFailureExitsWithStatusOne) {
  auto& r = f_->r;
  Start();
  r.Await("RunController");
  // The fake controller takes this text as its error and returns, which with the menu still up
  // counts as a failure of the daemon.
  ASSERT_TRUE(f_->controllerResult.TrySend("listen for the hotkey: DISPLAY is not set"));
  size_t printed = r.Await("PrintError(daemon: listen for the hotkey: DISPLAY is not set\n)");
  // The message has to be printed before the exit, as the real Exit never comes back.
  r.Await("Exit(1)", printed);
  // The portal item: a browser that fails is only logged.
  Click("Open user portal");
  r.Await("OpenBrowser(http://127.0.0.1:1/account)");
  // The failed browser leads to a log line and nothing more; the menu keeps running.
  r.Await("[lifecycle] OnOpenPortal: failed to open browser: exit status 3");
  // The fake Exit returned, so the loop is still going. Ending it without Quit lets the run return
  // normally, and joining here leaves TearDown no thread to stop.
  f_->shell->End();
  runner_.join();
  EXPECT_TRUE(result_.has_value());
}

TEST_F(TrayModeTest, StartUpFailuresShowNoMenu) {
  // Each case breaks one step of the start-up and names the exact message expected from the run.
  struct Case {
    const char* name;
    std::function<void(TrayDeps&)> breakIt;
    const char* want;
  } cases[] = {
      {"settings",
       [](TrayDeps& d) {
         d.LoadSettings = []() -> base::Result<std::shared_ptr<config::Config>> {
           return base::Fail("parse config.json: syntax error");
         };
       },
       "load config: parse config.json: syntax error"},
      {"account",
       [](TrayDeps& d) {
         d.NewAccount = [](const base::Context&,
                           const std::shared_ptr<config::Config>&) -> base::Result<AccountStart> {
           return base::Fail("keychain load \"refresh_token\": no reply");
         };
       },
       "auth init: keychain load \"refresh_token\": no reply"},
      {"no tray host",
       [](TrayDeps& d) {
         d.NewShell = []() -> base::Result<std::unique_ptr<tray::MenuShell>> {
           // The shell's own message already begins with "status menu: ", and the expected text
           // has it only once: the run adds no second prefix.
           return base::Fail("status menu: cannot open the display \":97\"");
         };
       },
       "status menu: cannot open the display \":97\""},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one broken step does not carry over into the next.
    TrayDeps deps = deps_;
    c.breakIt(deps);
    // Called on the test's own thread: each of these failures comes before the menu's loop, so the
    // call returns by itself.
    auto r = RunWithTray({}, deps);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(f_->r.Count("RunController"), 0u);
}

TEST(MigrateOldKeyFileTest, RemovedUnlessARefreshTokenIsStored) {
  auto dir = std::filesystem::path(::testing::TempDir()) / ("migrate-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    const char* name;
    bool file;
    // Null and "" are different cases: nothing stored, and an empty token stored. In both the file
    // goes.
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
    // Here "rt-1" is saved but loading fails, so no token can be read and the old file is removed
    // all the same.
    if (c.keyringFails) {
      store.FailWith(keychain::MemoryStore::Op::kLoad, base::Error("no secret service"));
    }
    MigrateOldKeyFile(file, store);
    // In the "no file" case this checks that the call copes with a missing file and creates none.
    EXPECT_EQ(std::filesystem::exists(file), c.kept) << c.name;
    // Clears the file that "token stored" leaves behind; removing one that is not there is no
    // error.
    std::filesystem::remove(file);
  }
  std::filesystem::remove_all(dir);
}

// A failure is told with its cause, once per kind a minute; the menu keeps
// its line until a dictation ends well.
TEST_F(TrayModeTest, FailuresAreToldOncePerKindAMinuteAndShownUntilASuccess) {
  auto& r = f_->r;
  Start();
  r.Await("RunController");
  auto cfg = Cfg();
  ASSERT_TRUE(cfg.OnFailure);
  const std::string refused = "polish: status 401: Incorrect API key provided";
  cfg.OnStatus("recording");
  // The fields are cause, kind, text and history row; an empty text and row 0 mean that there is
  // nothing to give back.
  cfg.OnFailure({refused, "polish", "", 0});
  cfg.OnStatus("error");
  r.Await("Notify(Kelo: dictation failed: " + refused + ")");
  AwaitVisible("Last failure: " + refused);
  // The notice is stored before its line is recorded, so after the Await above it is there; at()
  // would throw if it were not.
  auto n = Notices().at(0);
  EXPECT_EQ(n.Category, "kelo.failure");
  EXPECT_FALSE(n.OnButton) << "nothing to offer back";

  // The same kind again within the minute: the line changes, nobody is told.
  f_->clock.Advance(kFailureRepeat - 1s);
  cfg.OnStatus("recording");
  cfg.OnFailure({"polish: status 500", "polish", "", 0});
  cfg.OnStatus("error");
  // 59 s after the first notification the menu line already shows the new cause, although no
  // notification goes out.
  AwaitVisible("Last failure: polish: status 500");
  r.Await("[lifecycle] OnFailure: kind=polish (told less than a minute ago)");
  // Another kind is told at once; the first kind again once the minute is over.
  cfg.OnFailure({"no microphone", "microphone", "", 0});
  r.Await("Notify(Kelo: dictation failed: no microphone)");
  // 59 s + 1 s = 60 s since "polish" was last told, so it is told again. The failure held back at
  // 59 s did not restart the minute; if it had, only 1 s would have passed.
  f_->clock.Advance(1s);
  cfg.OnFailure({refused, "polish", "", 0});
  // The three are the first polish failure, the microphone and the polish failure told again.
  EXPECT_TRUE(Eventually([&] { return Notices().size() == 3; }));
  EXPECT_EQ(r.Count("Notify(Kelo: dictation failed: " + refused + ")"), 2u);
  EXPECT_EQ(r.Count("Notify(Kelo: dictation failed: polish: status 500)"), 0u);

  // A dictation that failed but ends "idle" (a chord) leaves the line; one
  // that went well clears it.
  cfg.OnStatus("recording");
  cfg.OnFailure({"typed into the wrong window", "drift", "", 0});
  cfg.OnStatus("idle");
  // "idle" alone does not count as success: this dictation reported a failure before it ended.
  AwaitVisible("Last failure: typed into the wrong window");
  cfg.OnStatus("recording");
  cfg.OnStatus("transcribing");
  // The line must outlast the running dictation, since how it ends is not known yet.
  EXPECT_TRUE(Visible("Last failure: "));
  cfg.OnStatus("idle");
  // No failure since "recording", so this "idle" is a success and the line goes.
  EXPECT_TRUE(f_->shell->WaitFor([&] { return !f_->shell->Find("Last failure: "); }));
  Quit();
}

// Text not delivered is offered back: a Copy button, else where to find it.
TEST_F(TrayModeTest, UndeliveredTextIsOfferedBack) {
  auto& r = f_->r;
  Start();
  r.Await("RunController");
  auto cfg = Cfg();
  // The text has a line break and the row a number of its own, so both can be recognized in what
  // is offered.
  cfg.OnFailure({"the text did not arrive", "not-delivered", "Dear Ada,\nthank you.", 42});
  r.Await("Notify(Kelo: dictation failed: the text did not arrive)");
  auto n = Notices().at(0);
  EXPECT_EQ(n.Button, "Copy");
  EXPECT_EQ(n.BodyWithoutButton,
            "the text did not arrive\nRun “kelo history copy 42” to get the text back.");
  ASSERT_TRUE(n.OnButton);
  // Presses the button the way the notification service would, by calling the function.
  n.OnButton();
  r.Await("Copy(Dear Ada,\nthank you.)");
  r.Await("[lifecycle] dictation copied to the clipboard");
  // Without a history row, and no history kept, there is nowhere to point to.
  cfg.OnFailure({"typed into the wrong window", "drift", "Dear", 0});
  // Told at once, within the same minute, because "drift" is another kind than "not-delivered".
  EXPECT_TRUE(Eventually([&] { return Notices().size() == 2; }));
  // Row 0 means that no history entry exists, so the body is the bare cause without a command to
  // run.
  EXPECT_EQ(Notices()[1].BodyWithoutButton, "typed into the wrong window");

  // A clipboard that fails is said, not swallowed.
  f_->clipboardFails = true;
  Notices()[1].OnButton();
  // The failed copy gets a notification of its own, with the reason in its title and body.
  r.Await("Notify(Kelo could not copy the dictation: copy: no clipboard program: install xclip)");
  Quit();
}

// The recent dictations come from the history, newest first; a click copies
// one, Clear history empties it, and a dictation that ends is listed.
TEST_F(TrayModeTest, RecentDictationsComeFromTheHistory) {
  auto path = dir_ / "history.sqlite3";
  auto write = [&](const std::vector<std::string>& texts) {
    // A real recorder on a real file. It lives only for this call, so it is gone again before the
    // menu next reads the history.
    auto rec = history::Recorder::Create(path, {});
    ASSERT_TRUE(rec.has_value()) << rec.error().message();
    for (const auto& t : texts) {
      auto e = (*rec)->Begin({"xterm", "en", "normal"});
      e.Append(t);
      e.Finish(history::Outcome::Delivered);
    }
  };
  // Seven texts for five places: the empty one is not listed, and "first", the oldest of the
  // remaining six, no longer fits. The long text is cut to 39 letters and "…", 40 characters in
  // all, and the line break in "fourth\nline" becomes a space.
  write({"first", "second", "", std::string(60, 'l') + " end", "fourth\nline", "fifth", "sixth"});
  deps_.OpenHistory = [path] { return history::Store::Open(path); };
  auto& r = f_->r;
  Start();
  auto recent = [&] {
    std::vector<std::string> titles;
    auto parent = f_->shell->Find("Recent dictations");
    if (!parent) return titles;
    for (tray::ItemId c : parent->Children) {
      auto it = f_->shell->Get(c);
      // Hidden children are left out, so only the entries a user would see are compared.
      if (it.Visible) titles.push_back(it.State.Title);
    }
    return titles;
  };
  const std::vector<std::string> five = {"sixth", "fifth", "fourth line",
                                         std::string(39, 'l') + "…", "second"};
  EXPECT_TRUE(f_->shell->WaitFor([&] { return recent() == five; })) << recent().size();
  EXPECT_TRUE(Visible("Clear history"));

  Click(std::string(39, 'l'));
  // The click copies the whole stored text, not the shortened title.
  r.Await("Copy(" + std::string(60, 'l') + " end)");

  // A dictation ends: listed once the writer has had its moment.
  write({"seventh"});
  r.Await("RunController");
  Cfg().OnStatus("recording");
  Cfg().OnStatus("idle");
  // The end of the dictation starts the kHistorySettle timer; the clock may move only once it is
  // pending. "seventh" was written beforehand, so it is there when the menu reads again.
  EXPECT_TRUE(Eventually([&] { return f_->clock.Pending() == 1; }));
  f_->clock.Advance(kHistorySettle);
  EXPECT_TRUE(f_->shell->WaitFor([&] { return !recent().empty() && recent()[0] == "seventh"; }));

  Click("Clear history");
  // An emptied history leaves one placeholder entry, not an empty submenu.
  EXPECT_TRUE(f_->shell->WaitFor(
      [&] { return recent() == std::vector<std::string>{"No dictations yet"}; }));
  // Looks at the file through a store of its own, to show that the rows are gone and not merely
  // missing from the menu.
  auto store = history::Store::Open(path);
  ASSERT_TRUE(store.has_value());
  auto rows = (*store)->List(10);
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
  Quit();
}

TEST_F(TrayModeTest, WithTheHistoryOffNoDictationsAreOffered) {
  // Set before Start, since the settings are parsed when the run loads them.
  f_->settingsJSON = R"({"history": false})";
  deps_.OpenHistory = []() -> base::Result<std::unique_ptr<history::Store>> {
    // Opening the history at all is the failure here, whatever the menu then shows.
    ADD_FAILURE() << "the history was opened";
    return base::Fail("off");
  };
  Start();
  f_->r.Await("RunController");
  EXPECT_FALSE(Visible("Recent dictations"));
  EXPECT_FALSE(Visible("Clear history"));
  // Nothing says where the text went, since the history does not have it.
  Cfg().OnFailure({"the text did not arrive", "not-delivered", "words", 0});
  EXPECT_TRUE(Eventually([&] { return Notices().size() == 1; }));
  // The text was not delivered, yet the body has no "kelo history copy" hint, because there is no
  // row the command could find.
  EXPECT_EQ(Notices()[0].BodyWithoutButton, "the text did not arrive");
  Quit();
}

}  // namespace
}  // namespace app
