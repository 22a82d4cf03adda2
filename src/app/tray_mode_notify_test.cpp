// A failure told over the session bus to a notification service, and its
// Copy button pressed there, reaching the clipboard program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/clipboard.h"
#include "app/tray_mode.h"
#include "permissions/permissions.h"
#include "support/notification_listener.h"
#include "support/private_bus.h"

namespace app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The same translation that ProductionTrayDeps installs as Notify, repeated here so that the real
// notification code can be used while the rest of the dependencies stay fake.
void notify(Notice n) {
  std::optional<permissions::NotificationOffer> offer;
  if (n.OnButton) {
    offer = permissions::NotificationOffer{n.Button, std::move(n.OnButton), n.BodyWithoutButton};
  }
  permissions::Notify(n.Title, n.Body, n.Category, std::move(offer));
}

class FailureNoticeTest : public ::testing::Test {
 protected:
  // libnotify keeps one bus connection per process: one bus for all tests.
  static void SetUpTestSuite() {
    auto b = testsupport::PrivateBus::Start(false);
    // A failed assertion returns from this function and leaves bus_ null.
    ASSERT_TRUE(b.has_value()) << b.error().message();
    bus_ = std::move(*b);
    bus_->Export();
  }
  static void TearDownTestSuite() { bus_.reset(); }

  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directory.
    bin_ = fs::path(::testing::TempDir()) / ("tray-notify-" + std::to_string(getpid()));
    fs::create_directories(bin_);
    // A clipboard program that keeps what it was given.
    std::ofstream(bin_ / "xclip") << "#!/bin/sh\ncat > '" << (bin_ / "clip.tmp").string()
                                  << "' && mv '" << (bin_ / "clip.tmp").string() << "' '"
                                  << (bin_ / "clip").string() << "'\n";
    // The script needs its execute bit, or the lookup through PATH could not run it.
    fs::permissions(bin_ / "xclip", fs::perms::owner_all);
    // The fake directory comes first, so its xclip wins over an installed one; /usr/bin and /bin
    // stay because the script itself needs cat and mv.
    setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
    // The display need not exist, since the script never opens it. Together with the missing
    // WAYLAND_DISPLAY it makes the environment look like an X11 session.
    setenv("DISPLAY", ":kelo-test", 1);
    unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override { fs::remove_all(bin_); }

  std::string clipboard() {
    // The script writes clip.tmp and renames it, so once clip exists its content is complete. The
    // wait lasts at most 500 × 10 ms = 5 s; after that the stream fails to open and the result is
    // an empty string.
    for (int i = 0; i < 500 && !fs::exists(bin_ / "clip"); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(bin_ / "clip");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Runs tray mode with the real notifications and clipboard, everything
  // else faked, until the controller has its Config; then f runs with it.
  void withTrayMode(const std::function<void(const session::Config&)>& f);

  // Static because SetUpTestSuite fills it before the first fixture object exists.
  static std::unique_ptr<testsupport::PrivateBus> bus_;
  fs::path bin_;
};

std::unique_ptr<testsupport::PrivateBus> FailureNoticeTest::bus_;

// An account that is signed in from the start and stays so: its signal is never closed, so no
// watcher of it wakes.
class NoAccount : public Account {
 public:
  std::string RTKey() override { return "k"; }
  std::string UserEmail() override { return ""; }
  auth::Signal NeedsReauth() override { return signal_; }
  base::Result<void> Login(const base::Context&) override { return base::Fail("no"); }
  void SignOut() override {}

 private:
  auth::Signal signal_ = std::make_shared<base::Event>();
};

// The shell's loop, ended by the test.
class LoopShell : public tray::MenuShell {
 public:
  void Run(std::function<void()> onReady, std::function<void()>) override {
    // onReady gets its own thread because this one has to block like a real menu loop. The loop
    // ends when Quit closes the channel, and the join makes sure onReady has returned before Run
    // does.
    std::thread ready(std::move(onReady));
    ended_.Receive();
    ready.join();
  }
  void SetIcon(tray::Icon, bool) override {}
  void SetTooltip(std::string_view) override {}
  // Items only need distinct ids. The counter is atomic so that items may be added from different
  // threads.
  tray::ItemId AddItem(std::string_view, std::string_view) override { return next_++; }
  tray::ItemId AddSubItem(tray::ItemId, std::string_view, std::string_view) override {
    return next_++;
  }
  void AddSeparator() override {}
  void UpdateItem(tray::ItemId, const tray::ItemState&) override {}
  void Hide(tray::ItemId) override {}
  void Show(tray::ItemId) override {}
  bool WaitClick(tray::ItemId) override {
    // No click ever comes: the wait lasts until the loop ends and then reports false.
    ended_.Receive();
    return false;
  }
  // Closing instead of sending matters here: Run and the item waiters block on the same channel,
  // and one value would wake only one of them.
  void Quit() override { ended_.Close(); }
  base::Channel<bool> ended_{1};
  std::atomic<int> next_{0};
};

void FailureNoticeTest::withTrayMode(const std::function<void(const session::Config&)>& f) {
  // Both channels are shared pointers held by the fake controller, which may still be returning
  // after this function has ended.
  auto config = std::make_shared<base::Channel<session::Config>>(1);
  auto done = std::make_shared<base::Channel<bool>>(1);
  TrayDeps d;
  d.LoadSettings = [this]() -> base::Result<std::shared_ptr<config::Config>> {
    // An empty JSON object leaves the settings at their defaults; the path is in the temporary
    // directory, away from the user's own file.
    auto c = config::Parse(bin_ / "config.json", "{}");
    if (!c) return base::Fail(c.error());
    return std::shared_ptr<config::Config>(std::move(*c));
  };
  d.NewAccount = [](const base::Context&,
                    const std::shared_ptr<config::Config>&) -> base::Result<AccountStart> {
    return AccountStart{std::make_shared<NoAccount>(), auth::StartupState::Authenticated};
  };
  // Written on the run's thread and read on this one, hence atomic. Capturing it by reference
  // below is fine because the run is joined before this function returns.
  std::atomic<LoopShell*> shell{nullptr};
  d.NewShell = [&shell]() -> base::Result<std::unique_ptr<tray::MenuShell>> {
    auto s = std::make_unique<LoopShell>();
    shell = s.get();  // before the Config is handed over
    return std::unique_ptr<tray::MenuShell>(std::move(s));
  };
  d.AccessibilityGranted = d.MicrophoneGranted = [] { return true; };
  d.NotifyReady = [](std::string_view) {};
  d.Notify = notify;
  d.CopyToClipboard = [](const std::string& t) { return CopyToClipboard(t); };
  d.RunController = [config, done](const session::Config& cfg) -> base::Result<void> {
    config->TrySend(cfg);
    // Holds the controller as a real dictation would, until the test closes done. It then returns
    // an error, the only way a controller may return.
    done->Receive();
    return base::Fail("stopped");
  };
  d.Exit = [](int) {};
  d.PrintError = [](const std::string&) {};
  std::thread run([d] { EXPECT_TRUE(RunWithTray({"ws://127.0.0.1:1/v2", false, 1.0, {}}, d)); });
  // If no Config arrives within 10 s the test fails and f is skipped, but the shutdown below still
  // runs, so the thread is joined either way.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto cfg = config->Receive(ctx);
  cancel();
  EXPECT_TRUE(cfg.has_value());
  if (cfg) f(*cfg);
  // The loop ends first: the controller's failure then ends nothing.
  while (shell.load() == nullptr) std::this_thread::sleep_for(1ms);
  // The shell belongs to the run and stays alive while its loop blocks, which it does until this
  // call. Closing done comes second: a controller that failed with the menu still up would be
  // treated as a daemon failure.
  shell.load()->Quit();
  done->Close();
  run.join();
}

TEST_F(FailureNoticeTest, CopyPressedOnTheNotificationFillsTheClipboard) {
  // Naming "actions" among the service's capabilities is what makes a Copy button possible.
  auto listener = testsupport::NotificationListener::Start(bus_->Address(), {"body", "actions"});
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  withTrayMode([&](const session::Config& cfg) {
    // The fields are the cause, its kind, the undelivered text and its history row.
    cfg.OnFailure({"the text did not arrive", "not-delivered", "Dear Ada,\nthank you.", 3});
    auto n = (*listener)->Next(10s);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->summary, "Kelo: dictation failed");
    EXPECT_EQ(n->body, "the text did not arrive");
    EXPECT_EQ(n->category, "kelo.failure");
    // Actions travel as a flat list of key and label pairs, so one button makes two entries: [0]
    // is the key to invoke, [1] the label shown.
    ASSERT_EQ(n->actions.size(), 2u);
    EXPECT_EQ(n->actions[1], "Copy");
    ASSERT_TRUE((*listener)->InvokeAction(n->id, n->actions[0]).has_value());
    // The press has gone over the bus to OnButton and from there to the fake xclip; the line break
    // shows that the text arrives unchanged.
    EXPECT_EQ(clipboard(), "Dear Ada,\nthank you.");
  });
}

TEST_F(FailureNoticeTest, WithoutButtonsTheBodySaysWhereTheTextIs) {
  // This service is started without "actions", so the notification falls back to
  // BodyWithoutButton.
  auto listener = testsupport::NotificationListener::Start(bus_->Address());
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  withTrayMode([&](const session::Config& cfg) {
    cfg.OnFailure({"the text did not arrive", "not-delivered", "Dear Ada", 3});
    auto n = (*listener)->Next(10s);
    ASSERT_TRUE(n.has_value());
    // The hint is built from the history row passed in above, 3.
    EXPECT_EQ(n->body, "the text did not arrive\nRun “kelo history copy 3” to get the text back.");
    EXPECT_TRUE(n->actions.empty());
  });
}

}  // namespace
}  // namespace app
