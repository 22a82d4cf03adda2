// The menu on the real shell, read and clicked over D-Bus by a test panel on
// the headless desktop, and the shell on a desktop without any panel.
#include "tray/shell_gtk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "support/log_capture.h"
#include "support/tray_host.h"
#include "tray/menu.h"

namespace tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TrayHost;

// Ends the loop if a test has not ended it by then, so none can hang.
class Watchdog {
 public:
  Watchdog(MenuShell& shell, std::chrono::seconds limit)
      : thread_([this, &shell, limit] {
          std::unique_lock l(mu_);
          if (!cv_.wait_for(l, limit, [&] { return done_; })) {
            ADD_FAILURE() << "the loop did not end within " << limit.count() << " s";
            l.unlock();
            shell.Quit();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard l(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Polls f until it returns true or the timeout passes; the menu reaches the
// bus a moment after it changes.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

// Opened by the thread that ran a test's checks once it is done with the
// test's objects; shared, so that opening it touches nothing of the test.
struct Finished {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void Open() {
    std::lock_guard l(mu);
    done = true;
    cv.notify_all();
  }
  bool Wait(std::chrono::seconds limit) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return done; });
  }
};

// Set once a test of this process has started GTK on the real display.
bool gtkStarted = false;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ShellGtkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kelo-tray-gtk-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    auto c = config::LoadFile(dir_ / "config.json");
    ASSERT_TRUE(c.has_value()) << c.error().message();
    settings_ = std::move(*c);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::shared_ptr<config::Config> settings_;
};

// The whole menu as the panel sees it, signed in and idle.
void expectSignedInMenu(TrayHost& h, TrayHost::Item& root) {
  ASSERT_TRUE(eventually([&] {
    auto l = h.Layout();
    if (!l) return false;
    root = *l;
    const TrayHost::Item* quit = root.Find("Quit Kelo");
    const TrayHost::Item* email = root.Find("ada_lovelace@example.com");
    return quit != nullptr && email != nullptr && email->visible;
  })) << "the menu never showed its items";
  std::vector<std::string> shown;
  for (const auto& c : root.children) {
    if (c.visible) shown.push_back(c.type == "separator" ? "-" : c.Text());
  }
  EXPECT_EQ(shown,
            (std::vector<std::string>{"ada_lovelace@example.com", "Sign out", "Open user portal",
                                      "-", "Kelo — idle", "-", "Language: English", "-",
                                      "Mode: Speech", "Continue where the cursor is", "-",
                                      "Push-to-talk key: Right Alt", "-", "Quit Kelo"}));
  EXPECT_FALSE(root.Find("Sign in to Talvern…")->visible);
  EXPECT_FALSE(root.Find("Kelo — idle")->enabled);
  const TrayHost::Item* lang = root.Find("Language: ");
  ASSERT_EQ(lang->children.size(), 12u);
  EXPECT_EQ(lang->children[0].Text(), "English");
  EXPECT_EQ(lang->children[0].toggleState, 1);
  EXPECT_EQ(lang->children[2].toggleState, 0);
  EXPECT_EQ(root.Find("Continue where the cursor is")->toggleState, 0);
}

// Updates from a thread other than the loop's reach the panel.
void expectUpdatesShown(TrayHost& h, Menu& menu) {
  menu.SetStatus(Status::Recording);
  EXPECT_TRUE(eventually([&] {
    auto p = h.Props();
    // A screen reader hears the status the panel shows, not the one before.
    return p && (*p)["IconName"] == "kelo-recording-symbolic" &&
           (*p)["Title"] == "Kelo — recording" && (*p)["IconAccessibleDesc"] == "Kelo — recording";
  }));
  menu.SetSignInError(std::string(78, 'x') + "é and more");
  EXPECT_TRUE(eventually([&] {
    auto l = h.Layout();
    const TrayHost::Item* line = l ? l->Find("Sign-in failed: ") : nullptr;
    return line != nullptr && line->visible && !line->enabled &&
           line->Text() == "Sign-in failed: " + std::string(78, 'x') + "…";
  }));

  // A stray byte from a server's message cannot break the menu's export.
  menu.SetSignInError("bad \xff byte");
  EXPECT_TRUE(eventually([&] {
    auto l = h.Layout();
    const TrayHost::Item* line = l ? l->Find("Sign-in failed: ") : nullptr;
    return line != nullptr && line->Text() == "Sign-in failed: bad \uFFFD byte";
  }));
}

// A click on the continue switch from the panel: checked, and saved.
void expectContinueTurnedOn(TrayHost& h, const TrayHost::Item& root, const fs::path& config) {
  ASSERT_TRUE(h.Click(root.Find("Continue where the cursor is")->id).has_value());
  EXPECT_TRUE(eventually([&] {
    auto l = h.Layout();
    const TrayHost::Item* item = l ? l->Find("Continue where the cursor is") : nullptr;
    return item != nullptr && item->toggleState == 1;
  }));
  EXPECT_TRUE(eventually(
      [&] { return readAll(config).find(R"("continueText": true)") != std::string::npos; }));
}

// A click on German from the panel: checked alone, and saved.
void expectGermanChosen(TrayHost& h, const TrayHost::Item& root, const fs::path& config) {
  int german = root.Find("Language: ")->children[2].id;
  ASSERT_TRUE(h.Click(german).has_value());
  EXPECT_TRUE(eventually([&] {
    auto l = h.Layout();
    const TrayHost::Item* item = l ? l->Find("Language: ") : nullptr;
    return item != nullptr && item->Text() == "Language: German" &&
           item->children[2].toggleState == 1 && item->children[0].toggleState == 0;
  }));
  EXPECT_TRUE(
      eventually([&] { return readAll(config).find(R"("language": "de")") != std::string::npos; }));
}

TEST_F(ShellGtkTest, PanelReadsAndClicksTheMenu) {
  auto host = TrayHost::Start();
  ASSERT_TRUE(host.has_value()) << host.error().message();
  ::setenv("GDK_GL", "always", 1);
  auto shell = NewGtkShell();
  ASSERT_TRUE(shell.has_value()) << shell.error().message();
  gtkStarted = true;
  EXPECT_STREQ(std::getenv("NO_AT_BRIDGE"), "1");
  // No GL driver for a menu, and the programs it starts keep the caller's setting.
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    EXPECT_EQ(line.find("_dri.so"), std::string::npos) << line;
    EXPECT_EQ(line.find("libGLX"), std::string::npos) << line;
  }
  EXPECT_STREQ(std::getenv("GDK_GL"), "always");
  ::unsetenv("GDK_GL");

  testsupport::LogCapture log;
  Menu menu(**shell, settings_, "https://portal.talvern.example/account");
  std::atomic<int> quits{0};
  std::atomic<bool> checked{false};
  AuthCallbacks auth;
  auth.InitialStatus = Status::Idle;
  auth.InitialEmail = "ada_lovelace@example.com";

  auto finished = std::make_shared<Finished>();
  auto checks = [&, finished] {
    // On any failure below, end the loop rather than wait for the watchdog.
    struct OnExit {
      std::function<void()> f;
      ~OnExit() { f(); }
    } onExit{[&, finished] {
      if (!checked) (*shell)->Quit();
      finished->Open();
    }};
    TrayHost& h = **host;
    ASSERT_TRUE(h.WaitRegistered(20s)) << "the item never registered with the panel";

    auto props = h.Props();
    ASSERT_TRUE(props.has_value()) << props.error().message();
    EXPECT_EQ((*props)["IconName"], "kelo-idle-symbolic");
    EXPECT_EQ((*props)["Title"], "Kelo — idle");
    EXPECT_EQ((*props)["IconAccessibleDesc"], "Kelo — idle");
    EXPECT_EQ((*props)["Status"], "Active");
    fs::path icons = (*props)["IconThemePath"].get<std::string>();
    EXPECT_TRUE(fs::exists(icons / "kelo-idle-symbolic.symbolic.png")) << icons;
    EXPECT_TRUE(fs::exists(icons / "kelo-warning-symbolic.png")) << icons;

    TrayHost::Item root;
    ASSERT_NO_FATAL_FAILURE(expectSignedInMenu(h, root));
    expectUpdatesShown(h, menu);
    ASSERT_NO_FATAL_FAILURE(expectGermanChosen(h, root, dir_ / "config.json"));
    ASSERT_NO_FATAL_FAILURE(expectContinueTurnedOn(h, root, dir_ / "config.json"));

    checked = true;
    auto quit = h.Layout();
    ASSERT_TRUE(quit.has_value());
    ASSERT_TRUE(h.Click(quit->Find("Quit Kelo")->id).has_value());
  };

  Watchdog dog(**shell, 90s);
  menu.Run(auth, {}, checks, [&] { ++quits; });
  ASSERT_TRUE(finished->Wait(30s));
  EXPECT_TRUE(checked);
  EXPECT_EQ(quits, 1);
  // One click, one choice: setting the marks is not taken for more clicks.
  std::string lines = log.Text();
  size_t choices = 0;
  for (size_t at = 0; (at = lines.find("language set to", at)) != std::string::npos; ++at) {
    ++choices;
  }
  EXPECT_EQ(choices, 1u) << lines;
  EXPECT_EQ(settings_->GetLanguage(), "de");
  EXPECT_EQ(lines.find("continue where the cursor is: off"), std::string::npos) << lines;
  EXPECT_TRUE(settings_->GetContinueText());

  // With the loop gone, updates from other threads return at once.
  std::thread late([&] { menu.SetStatus(Status::Idle); });
  late.join();
}

TEST_F(ShellGtkTest, WithoutAPanelTheUserIsToldAndTheLoopRuns) {
  testsupport::LogCapture log;
  auto shell = NewGtkShell();
  ASSERT_TRUE(shell.has_value()) << shell.error().message();
  gtkStarted = true;
  Menu menu(**shell, settings_, "https://portal.talvern.example/");
  std::atomic<bool> told{false};
  auto finished = std::make_shared<Finished>();
  Watchdog dog(**shell, 60s);
  AuthCallbacks auth;
  auth.InitialStatus = Status::Unauthenticated;
  menu.Run(auth, {},
           [&, finished] {
             told = eventually([&] { return log.Has("no status-bar host on this desktop"); });
             // The menu still works: updates go through and the loop ends on request.
             menu.SetStatus(Status::Idle);
             (*shell)->Quit();
             finished->Open();
           },
           {});
  ASSERT_TRUE(finished->Wait(30s));
  EXPECT_TRUE(told) << log.Text();
  EXPECT_TRUE(log.Has(
      "[lifecycle] tray: no status-bar host on this desktop (no StatusNotifierWatcher on the "
      "session bus, and no system tray on the display): the menu cannot be shown; sign-in and "
      "account messages are in this log only"))
      << log.Text();
}

TEST_F(ShellGtkTest, QuitBeforeTheLoopEndsItAtOnce) {
  auto shell = NewGtkShell();
  ASSERT_TRUE(shell.has_value()) << shell.error().message();
  gtkStarted = true;
  Watchdog dog(**shell, 30s);
  std::atomic<bool> ready{false};
  std::thread([&] { (*shell)->Quit(); }).join();  // from another thread: nothing to wait for
  (*shell)->Quit();
  (*shell)->Run([&] { ready = true; }, {});
  EXPECT_FALSE(ready);
}

TEST(ShellGtkNoDisplay, FailsWithAClearError) {
  if (gtkStarted) GTEST_SKIP() << "GTK already runs on the display in this process";
  std::string display = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
  ::setenv("DISPLAY", ":4093", 1);
  auto shell = NewGtkShell();
  ::setenv("DISPLAY", display.c_str(), 1);
  ASSERT_FALSE(shell.has_value());
  EXPECT_EQ(shell.error().message(), "status menu: cannot open the display \":4093\"");
}

}  // namespace
}  // namespace tray
