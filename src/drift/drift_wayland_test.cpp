// The detector on headless sway with native GTK windows: the user is played
// by a second virtual keyboard, the compositor's IPC and AT-SPI edits.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ax/ax.h"
#include "base/context.h"
#include "drift/drift.h"
#include "inject/inject_wayland.h"
#include "support/log_capture.h"
#include "support/private_sway.h"
#include "support/test_window.h"

namespace drift {
namespace {

using namespace std::chrono_literals;
using testsupport::TestWindow;

class DriftWayland : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The keyboards first: the headless seat has none until one exists.
    auto inj = inject::WaylandInjector::Create({});
    ASSERT_TRUE(inj) << inj.error().message();
    inj_ = inj->release();
    inject::WaylandInjector::Options as_user;
    as_user.own = nullptr;
    auto user = inject::WaylandInjector::Create(as_user);
    ASSERT_TRUE(user) << user.error().message();
    user_ = user->release();
    auto a = TestWindow::Create("drift-a");
    ASSERT_TRUE(a) << a.error().message();
    a_ = a->release();
    // GTK takes --name as the program's name, which is its app_id here.
    auto b = TestWindow::Create("--name=kelo-other");
    ASSERT_TRUE(b) << b.error().message();
    b_ = b->release();
  }
  static void TearDownTestSuite() {
    delete b_;
    delete a_;
    delete user_;
    delete inj_;
  }
  void SetUp() override {
    ASSERT_TRUE(inj_ && user_ && a_ && b_);
    ASSERT_TRUE(focus("kelo-testwin"));
    ASSERT_TRUE(a_->SetViewText(""));
    ASSERT_TRUE(a_->FocusView());
    ASSERT_TRUE(b_->SetViewText(""));
  }
  void TearDown() override { detector_.reset(); }

  // Focuses the window with this app_id through the compositor and waits
  // until the compositor reports it activated.
  static bool focus(const std::string& app_id) {
    std::string cmd = "swaymsg '[app_id=\"^" + app_id + "$\"] focus' >/dev/null";
    if (std::system(cmd.c_str()) != 0) return false;
    for (auto until = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (inj_->FrontmostBundleID() == app_id) return true;
    }
    return false;
  }
  void start() {
    detector_.reset();
    auto det = WaylandDetector::Create({}, &queue_, &enabled_);
    ASSERT_TRUE(det) << det.error().message();
    ASSERT_TRUE((*det)->WatchesText());
    detector_ = std::move(*det);
    enabled_ = true;
    // Applications hear of a new listener in their own time and send it
    // nothing before: wait until a change in the window comes through.
    bool live = false;
    for (int i = 0; i < 50 && !live; ++i) {
      ASSERT_TRUE(a_->SetViewText(i % 2 ? "" : "?"));
      live = next(100ms).has_value();
    }
    ASSERT_TRUE(live) << "the window's accessibility events do not arrive";
    ASSERT_TRUE(a_->SetViewText(""));
    std::this_thread::sleep_for(300ms);
    while (queue_.TryReceive().value) {
    }
  }
  // The next drift, or none within the limit.
  std::optional<Event> next(std::chrono::milliseconds limit = 3s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto e = queue_.Receive(ctx);
    cancel();
    return e;
  }

  static inline inject::WaylandInjector* inj_ = nullptr;
  static inline inject::WaylandInjector* user_ = nullptr;  // the user's own keyboard
  static inline TestWindow* a_ = nullptr;                  // app_id kelo-testwin
  static inline TestWindow* b_ = nullptr;                  // app_id kelo-other
  base::Channel<Event> queue_{1};
  std::atomic<bool> enabled_{false};
  std::unique_ptr<WaylandDetector> detector_;
};

TEST_F(DriftWayland, FrontmostAppIdFollowsFocus) {
  for (const char* app : {"kelo-other", "kelo-testwin", "kelo-other"}) {
    ASSERT_TRUE(focus(app)) << app;
    EXPECT_EQ(inj_->FrontmostBundleID(), app);
  }
}

TEST_F(DriftWayland, OwnTypingIsNoDriftTheUsersKeysAndOthersEditsAre) {
  start();
  ASSERT_TRUE(inj_->Type("Hello wörld 😀\nline two"));
  ASSERT_TRUE(inj_->PressBackspace(3));
  ASSERT_TRUE(inj_->PressShiftLeft(2));
  ASSERT_TRUE(inj_->Type("ONE"));
  ASSERT_EQ(a_->WaitViewText("Hello wörld 😀\nlinONE"), "Hello wörld 😀\nlinONE");
  EXPECT_EQ(next(1s), std::nullopt) << "the program's own typing";
  // A polished text put in place over AT-SPI, as the session notes it.
  inject::Own().BeginReplacing(5, "Howdy");
  ASSERT_TRUE(ax::ReplaceText(0, 5, "Howdy"));
  inject::Own().End();
  ASSERT_EQ(a_->WaitViewText("Howdy wörld 😀\nlinONE"), "Howdy wörld 😀\nlinONE");
  EXPECT_EQ(next(1s), std::nullopt) << "the program's own accessibility edit";

  const struct {
    const char* name;
    std::function<bool()> act;
  } users[] = {
      {"a key from the user's keyboard", [] { return bool(user_->Type("z")); }},
      {"text inserted over AT-SPI", [] { return ax::ReplaceText(0, 0, "intruder "); }},
      {"the caret moved (a click does that)", [] { return bool(user_->PressShiftLeft(1)); }},
  };
  for (const auto& u : users) {
    ASSERT_TRUE(u.act()) << u.name;
    EXPECT_EQ(next(), Event{KindKey}) << u.name;
    std::this_thread::sleep_for(300ms);  // the rest of that change's events
    while (queue_.TryReceive().value) {
    }
  }

  enabled_ = false;
  ASSERT_TRUE(user_->Type("y"));
  EXPECT_EQ(next(500ms), std::nullopt) << "disabled";
}

// Any client of the accessibility bus may send events: malformed ones, and
// a flood from elements that do not have the focus, are no drift and break
// nothing.
TEST_F(DriftWayland, EventsFromOtherClientsOfTheBusAreNoDrift) {
  start();
  // A client of the accessibility bus that is no application.
  GError* err = nullptr;
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  ASSERT_TRUE(session) << err->message;
  GVariant* reply = g_dbus_connection_call_sync(
      session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  ASSERT_TRUE(reply) << err->message;
  const char* address = nullptr;
  g_variant_get(reply, "(&s)", &address);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_variant_unref(reply);
  g_object_unref(session);
  ASSERT_TRUE(bus) << err->message;
  auto emit = [&](const char* member, GVariant* params) {
    EXPECT_TRUE(g_dbus_connection_emit_signal(bus, nullptr, "/org/a11y/atspi/accessible/9",
                                              "org.a11y.atspi.Event.Object", member, params,
                                              nullptr));
  };
  emit("TextChanged", g_variant_new("(i)", 42));
  emit("TextChanged", g_variant_new("(si)", "insert", 0));
  emit("TextCaretMoved", g_variant_new("(ssiv)", "x", "y", 1, g_variant_new_int32(0)));
  emit("StateChanged", g_variant_new("(iiiv)", 1, 1, 1, g_variant_new_int32(0)));
  emit("TextChanged", g_variant_new("(siiv)", "insert", 0, 1, g_variant_new_int32(7)));
  for (int i = 0; i < 400; ++i) {  // more than are held while the element is asked
    emit("TextChanged", g_variant_new("(siiv)", "insert", i, 1, g_variant_new_string("x")));
    emit("TextCaretMoved", g_variant_new("(siiv)", "", i + 1, 0, g_variant_new_int32(0)));
  }
  EXPECT_TRUE(g_dbus_connection_flush_sync(bus, nullptr, nullptr));
  EXPECT_EQ(next(1s), std::nullopt);
  g_object_unref(bus);
  ASSERT_TRUE(user_->Type("z"));
  EXPECT_EQ(next(), Event{KindKey}) << "still watching";
}

TEST_F(DriftWayland, ANewKeyboardOnTheSeatIsNoDrift) {
  start();
  auto another = inject::WaylandInjector::Create({});
  ASSERT_TRUE(another) << another.error().message();
  EXPECT_EQ(next(1s), std::nullopt);
  another->reset();
  EXPECT_EQ(next(1s), std::nullopt);
}

// As a session types: word by word while no drift has come. The focus moves
// to another window on the way, and the rest goes nowhere.
TEST_F(DriftWayland, FocusMovingStopsTyping) {
  start();
  enabled_ = false;  // focus drift does not depend on it
  const std::vector<std::string> words = {"one ", "two ", "three ", "four ", "five "};
  std::string typed;
  for (size_t i = 0; i < words.size(); ++i) {
    if (queue_.Size() > 0) break;
    ASSERT_TRUE(inj_->Type(words[i]));
    typed += words[i];
    if (i == 1) {
      ASSERT_EQ(a_->WaitViewText(typed), typed);
      ASSERT_TRUE(focus("kelo-other"));
      for (int t = 0; t < 150 && queue_.Size() == 0; ++t) std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_EQ(typed, "one two ");
  EXPECT_EQ(next(), Event{KindFocus});
  EXPECT_EQ(a_->ViewText(), "one two ");
  EXPECT_EQ(b_->ViewText(), "");

  // Text changing in a window in the background is no one's typing.
  enabled_ = true;
  ASSERT_TRUE(a_->SetViewText("a message arrives"));
  EXPECT_EQ(next(1s), std::nullopt);

  ASSERT_TRUE(focus("kelo-testwin"));
  EXPECT_EQ(next(), Event{KindFocus}) << "and back";
}

TEST(DriftWaylandFailure, NoCompositorIsAClearError) {
  base::Channel<Event> queue(1);
  std::atomic<bool> enabled{false};
  WaylandDetector::Options options;
  options.display = "/nonexistent/wayland-9";
  auto det = WaylandDetector::Create(options, &queue, &enabled);
  ASSERT_FALSE(det);
  EXPECT_EQ(det.error().message(),
            "cannot connect to the Wayland compositor /nonexistent/wayland-9");
}

TEST(DriftWaylandFailure, ACompositorGoneOrStoppedIsAClearErrorNeverAHang) {
  base::Channel<Event> queue(1);
  std::atomic<bool> enabled{true};
  {
    testsupport::PrivateSway sway;
    ASSERT_FALSE(sway.Socket().empty());
    WaylandDetector::Options options;
    options.display = sway.Socket();
    options.wait = 1s;
    testsupport::LogCapture log;
    auto det = WaylandDetector::Create(options, &queue, &enabled);
    ASSERT_TRUE(det) << det.error().message();
    kill(sway.Pid(), SIGKILL);
    const std::string lost = "drift: the Wayland compositor closed the connection";
    for (int i = 0; i < 250 && !log.Has(lost); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(log.Has(lost)) << log.Text();
    EXPECT_EQ(queue.Size(), 0u);
    det->reset();  // stops at once
  }
  testsupport::PrivateSway sway;
  ASSERT_FALSE(sway.Socket().empty());
  kill(sway.Pid(), SIGSTOP);
  WaylandDetector::Options options;
  options.display = sway.Socket();
  options.wait = 1s;
  auto det = WaylandDetector::Create(options, &queue, &enabled);
  ASSERT_FALSE(det);
  EXPECT_EQ(det.error().message(), "the Wayland compositor did not answer within 1000 ms");
}

// An accessibility bus that takes the connection and never answers.
TEST(DriftWaylandFailure, ASilentAccessibilityBusLeavesFocusWatchedOnly) {
  char dir[] = "/tmp/kelo-silent-bus.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/bus";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  const char* saved = std::getenv("AT_SPI_BUS_ADDRESS");
  const std::string restore = saved ? saved : "";
  setenv("AT_SPI_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);

  base::Channel<Event> queue(1);
  std::atomic<bool> enabled{true};
  WaylandDetector::Options options;
  options.wait = 1s;
  testsupport::LogCapture log;
  auto det = WaylandDetector::Create(options, &queue, &enabled);
  if (saved) {
    setenv("AT_SPI_BUS_ADDRESS", restore.c_str(), 1);
  } else {
    unsetenv("AT_SPI_BUS_ADDRESS");
  }
  close(fd);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(det) << det.error().message();
  EXPECT_FALSE((*det)->WatchesText());
  EXPECT_TRUE(
      log.Has("did not answer within 1000 ms; typed keys and clicks are not watched, "
              "only focus changes"))
      << log.Text();
}

TEST(DriftWaylandStart, TheSessionsLayerIsWatchedOnce) {
  auto first = Start();
  ASSERT_TRUE(first) << first.error().message();
  auto second = Start();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(*first, &Queue());
}

}  // namespace
}  // namespace drift
