// The openers and the notification, on a private session bus with a PATH of
// stand-in programs.
#include "permissions/permissions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_compositor.h"
#include "support/log_capture.h"
#include "support/notification_listener.h"
#include "support/private_bus.h"

namespace permissions {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class PermissionsTest : public ::testing::Test {
 protected:
  // libnotify keeps one bus connection per process: one bus for all tests.
  static void SetUpTestSuite() {
    auto b = testsupport::PrivateBus::Start(false);
    ASSERT_TRUE(b.has_value()) << b.error().message();
    bus_ = std::move(*b);
    bus_->Export();
  }
  static void TearDownTestSuite() { bus_.reset(); }

  void SetUp() override {
    bin_ = fs::path(::testing::TempDir()) / ("perm-bin-" + std::to_string(getpid()));
    fs::create_directories(bin_);
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("XDG_CURRENT_DESKTOP");
    fs::remove_all(bin_);
  }

  // A stand-in program that writes its arguments to NAME.args, then (for
  // slow ones) stays running.
  void Program(const std::string& name, bool slow = false) {
    auto file = bin_ / name;
    std::ofstream(file) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (bin_ / name).string()
                        << ".tmp'\nmv '" << (bin_ / name).string() << ".tmp' '"
                        << (bin_ / name).string() << ".args'\n"
                        << (slow ? "sleep 5\n" : "");
    fs::permissions(file, fs::perms::owner_all);
  }
  // What the program was given, once it ran.
  std::string Args(const std::string& name) {
    auto file = bin_ / (name + ".args");
    for (int i = 0; i < 500 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static std::unique_ptr<testsupport::PrivateBus> bus_;
  fs::path bin_;
  std::string oldPath_;
};

std::unique_ptr<testsupport::PrivateBus> PermissionsTest::bus_;

TEST_F(PermissionsTest, OpenersStartTheDesktopsProgramAndNeverWait) {
  // Kelo's own help page, whichever layer is in use.
  Program("xdg-open", /*slow=*/true);  // a browser xdg-open waits for
  auto opened = std::async(std::launch::async, [] { OpenAccessibilitySettings(); });
  ASSERT_EQ(opened.wait_for(5s), std::future_status::ready);
  fs::path page = InputControlHelpPage();
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(Args("xdg-open"), page.string() + "\n");

  // GNOME's own settings when it has them, else the volume control.
  setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
  Program("pavucontrol");
  OpenMicrophoneSettings();
  EXPECT_EQ(Args("pavucontrol"), "\n");
  Program("gnome-control-center", /*slow=*/true);
  OpenMicrophoneSettings();
  EXPECT_EQ(Args("gnome-control-center"), "sound\n");
}

TEST_F(PermissionsTest, WithoutASoundSettingsProgramTheUserIsToldWhichToInstall) {
  auto listener = testsupport::NotificationListener::Start(bus_->Address());
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  setenv("PATH", bin_.c_str(), 1);  // not even a shell
  setenv("XDG_CURRENT_DESKTOP", "sway", 1);
  testsupport::LogCapture log;
  OpenMicrophoneSettings();
  auto n = (*listener)->Next(10s);
  ASSERT_TRUE(n.has_value()) << "nothing told the user";
  EXPECT_EQ(n->summary, "Kelo cannot open the sound settings");
  EXPECT_EQ(n->body, "Install pavucontrol (PulseAudio Volume Control) to choose a microphone");
  EXPECT_EQ(n->category, "kelo.microphone");
  EXPECT_TRUE(log.Has("[lifecycle] no sound settings program found: Install pavucontrol"))
      << log.Text();
  EXPECT_TRUE(fs::is_empty(bin_)) << "nothing ran";
}

TEST_F(PermissionsTest, WithoutAnOpenerTheHelpPageIsOnlyLogged) {
  setenv("PATH", bin_.c_str(), 1);
  testsupport::LogCapture log;
  OpenAccessibilitySettings();
  EXPECT_TRUE(log.Has("open xdg-open: ")) << log.Text();
  EXPECT_TRUE(fs::is_empty(bin_));
}

// The page a build tree and an installed copy each find, and what it tells.
TEST(InputControlHelpPage, FoundBesideTheProgramOrInShare) {
  fs::path dir = fs::path(::testing::TempDir()) / ("perm-page-" + std::to_string(getpid()));
  fs::create_directories(dir / "build" / "src" / "app");
  fs::create_directories(dir / "home" / "bin");
  fs::create_directories(dir / "home" / "share" / "kelo");
  std::ofstream(dir / "build" / "src" / "app" / kInputControlHelpFile) << "built";
  std::ofstream(dir / "home" / "share" / "kelo" / kInputControlHelpFile) << "installed";
  EXPECT_EQ(InputControlHelpPage(dir / "build" / "src" / "app"),
            dir / "build" / "src" / "app" / kInputControlHelpFile);
  EXPECT_EQ(InputControlHelpPage(dir / "home" / "bin"),
            dir / "home" / "share" / "kelo" / kInputControlHelpFile);
  // Elsewhere: the source tree's, which says what input control takes.
  fs::path source = InputControlHelpPage(dir);
  ASSERT_FALSE(source.empty());
  std::ifstream in(source);
  std::stringstream text;
  text << in.rdbuf();
  for (const char* needed :
       {"X11", "wlroots", "zwp_virtual_keyboard_manager_v1", "zwlr_foreign_toplevel_manager_v1",
        "GNOME on Xorg", "Plasma (X11)", "kelo ptt"}) {
    EXPECT_NE(text.str().find(needed), std::string::npos) << needed;
  }
  fs::remove_all(dir);
}

// Input control on Wayland is what the compositor offers: a seat, virtual
// keyboards and the list of windows, all three.
TEST(WaylandInputControl, NeedsEveryProtocolAndAnAnswer) {
  const std::vector<std::string> all{"wl_compositor", "wl_seat", "zwp_virtual_keyboard_manager_v1",
                                     "zwlr_foreign_toplevel_manager_v1"};
  const struct {
    const char* name;
    std::vector<std::string> globals;
    bool mute;
    bool want;
  } cases[] = {
      {"a wlroots compositor", all, false, true},
      {"no list of windows", {"wl_seat", "zwp_virtual_keyboard_manager_v1"}, false, false},
      {"no virtual keyboards", {"wl_seat", "zwlr_foreign_toplevel_manager_v1"}, false, false},
      {"no seat",
       {"zwp_virtual_keyboard_manager_v1", "zwlr_foreign_toplevel_manager_v1"},
       false,
       false},
      {"GNOME-like: neither protocol",
       {"wl_compositor", "wl_seat", "zwp_input_method_manager_v2"},
       false,
       false},
      {"a compositor that never answers", all, true, false},
  };
  fs::path dir = fs::path(::testing::TempDir()) / ("perm-wl-" + std::to_string(getpid()));
  fs::create_directories(dir);
  for (const auto& c : cases) {
    auto comp = testsupport::FakeCompositor::Start(dir, c.globals, c.mute);
    ASSERT_TRUE(comp) << comp.error().message();
    auto check =
        std::async(std::launch::async, [&] { return WaylandInputControl((*comp)->Socket()); });
    ASSERT_EQ(check.wait_for(10s), std::future_status::ready) << c.name;
    EXPECT_EQ(check.get(), c.want) << c.name;
  }
  EXPECT_FALSE(WaylandInputControl((dir / "nothing-here").string()));
  fs::remove_all(dir);
}

TEST_F(PermissionsTest, NoMicrophoneWithoutASoundServer) {
  // Set before PortAudio first looks (each test runs in a process of its own).
  setenv("PULSE_SERVER", "unix:/nonexistent/kelo-pulse", 1);
  setenv("JACK_DEFAULT_SERVER", "kelo-no-such-server", 1);
  setenv("JACK_NO_START_SERVER", "1", 1);
  EXPECT_FALSE(MicrophoneGranted());
  EXPECT_FALSE(RequestMicrophoneAccess());
}

TEST_F(PermissionsTest, ReadyNotificationWithoutAServiceIsSilent) {
  auto posted = std::async(std::launch::async, [] { NotifyReadyNow("Right Alt"); });
  EXPECT_EQ(posted.wait_for(10s), std::future_status::ready);
}

TEST_F(PermissionsTest, ReadyNotificationReachesTheService) {
  auto listener = testsupport::NotificationListener::Start(bus_->Address());
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  NotifyReady("Right Ctrl");
  auto n = (*listener)->Next(10s);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->summary, "Kelo is ready");
  EXPECT_EQ(n->body, "Hold Right Ctrl and speak");
  EXPECT_EQ(n->category, "kelo.ready");
  EXPECT_EQ(n->appName, "Kelo");
}

}  // namespace
}  // namespace permissions

namespace permissions {
namespace {

// A pressed button reaches the offer's callback, through the service's own
// signal; where the service has none the other body is shown instead.
TEST_F(PermissionsTest, OfferIsAButtonWhereTheServiceHasThem) {
  auto listener = testsupport::NotificationListener::Start(bus_->Address(), {"body", "actions"});
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  auto chosen = std::make_shared<std::promise<void>>();
  NotifyNow("Kelo: dictation failed", "the text was not typed", "kelo.failure",
            NotificationOffer{"Copy", [chosen] { chosen->set_value(); }, "run kelo history copy"});
  auto n = (*listener)->Next(10s);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->summary, "Kelo: dictation failed");
  EXPECT_EQ(n->body, "the text was not typed");
  EXPECT_EQ(n->category, "kelo.failure");
  ASSERT_EQ(n->actions.size(), 2u);
  EXPECT_EQ(n->actions[1], "Copy");
  // A press of another notification's button, or of one it lacks, is not this one's.
  ASSERT_TRUE((*listener)->InvokeAction(n->id + 7, n->actions[0]).has_value());
  ASSERT_TRUE((*listener)->InvokeAction(n->id, "other").has_value());
  ASSERT_TRUE((*listener)->InvokeAction(n->id, n->actions[0]).has_value());
  ASSERT_TRUE((*listener)->InvokeAction(n->id, n->actions[0]).has_value());
  auto pressed = chosen->get_future();
  EXPECT_EQ(pressed.wait_for(10s), std::future_status::ready);
  // Twice pressed: the promise would throw on a second call; the notifier
  // thread is still there to post.
  NotifyNow("after", "b", "kelo.failure");
  EXPECT_TRUE((*listener)->Next(10s).has_value());
}

TEST_F(PermissionsTest, OfferWithoutButtonsIsTheOtherBody) {
  auto listener = testsupport::NotificationListener::Start(bus_->Address());
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  NotifyNow("Kelo: dictation failed", "the text was not typed", "kelo.failure",
            NotificationOffer{"Copy", [] { ADD_FAILURE() << "no button to press"; },
                              "the text was not typed\nRun kelo history copy"});
  auto n = (*listener)->Next(10s);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->body, "the text was not typed\nRun kelo history copy");
  EXPECT_TRUE(n->actions.empty());
}

// Text from outside: controls go, a huge body is cut, markup is escaped for a
// service that would read it.
TEST_F(PermissionsTest, HostileTextIsShownSafely) {
  auto listener =
      testsupport::NotificationListener::Start(bus_->Address(), {"body", "body-markup"});
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  std::string huge =
      "polish: status 401: <b>bad</b> & \x1b[31mred\x07\r\nnext" + std::string(100 << 10, 'x');
  NotifyNow("Kelo:\ttitle\n2", huge, "kelo.failure");
  auto n = (*listener)->Next(10s);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->summary, "Kelo:title 2");
  EXPECT_TRUE(
      n->body.starts_with("polish: status 401: &lt;b&gt;bad&lt;/b&gt; &amp; [31mred\nnextxxx"))
      << n->body.substr(0, 100);
  EXPECT_LE(n->body.size(), 1100u);
  EXPECT_TRUE(n->body.ends_with("x…"));
}

}  // namespace
}  // namespace permissions
