// The listener against a real X server, driven through XTest as a user would.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "hotkey/hotkey.h"
#include "inject/inject_x11.h"

// X11 last: its macros clash with the headers above.
#include "inject/x11.h"

#include <X11/extensions/XTest.h>

namespace hotkey {
namespace {

using namespace std::chrono_literals;

class HotkeyX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = inject::x11::OpenDisplay("");
    ASSERT_TRUE(d) << d.error().message();
    user_ = std::move(*d);
    auto l = Listener::Create("", [this](int kc, int type) { events_.TrySend(Event{kc, type}); });
    ASSERT_TRUE(l) << l.error().message();
    listener_ = std::move(*l);
  }
  void key(int keycode, bool down) {
    XTestFakeKeyEvent(user_.get(), keycode, down, CurrentTime);
    XSync(user_.get(), False);
  }
  // The next event, or {-1,-1} when none comes within the limit.
  Event next(std::chrono::milliseconds limit = 3s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto e = events_.Receive(ctx);
    cancel();
    return e.value_or(Event{-1, -1});
  }

  inject::x11::DisplayPtr user_;
  base::Channel<Event> events_{64};
  std::unique_ptr<Listener> listener_;
};

TEST_F(HotkeyX11, ReportsPressesAndReleasesAsVirtualKeycodes) {
  key(108, true);  // Right Alt
  key(108, false);
  EXPECT_EQ(next(), (Event{61, kKeyDown}));
  EXPECT_EQ(next(), (Event{61, kKeyUp}));

  key(66, true);  // Caps Lock: never reported
  key(66, false);
  key(38, true);  // the letter a
  key(38, false);
  EXPECT_EQ(next(), (Event{0, kKeyDown}));
  EXPECT_EQ(next(), (Event{0, kKeyUp}));
  key(66, true);  // unlock again
  key(66, false);

  // Both Alt keys held: each release is its own key's release.
  key(64, true);
  key(108, true);
  key(108, false);
  key(64, false);
  EXPECT_EQ(next(), (Event{58, kKeyDown}));
  EXPECT_EQ(next(), (Event{61, kKeyDown}));
  EXPECT_EQ(next(), (Event{61, kKeyUp}));
  EXPECT_EQ(next(), (Event{58, kKeyUp}));
  EXPECT_EQ(next(200ms), (Event{-1, -1}));
}

// Typing while the user holds Right Alt lets go of it inside X; that release
// is the injector's, and the session must not end on it.
TEST_F(HotkeyX11, TypingWhileTheHotkeyIsHeldIsNoRelease) {
  auto inj = inject::X11Injector::Create({});
  ASSERT_TRUE(inj) << inj.error().message();
  key(108, true);
  EXPECT_EQ(next(), (Event{61, kKeyDown}));
  (*inj)->TypeString("x");
  EXPECT_EQ(next(), (Event{7, kKeyDown}));  // x
  EXPECT_EQ(next(), (Event{7, kKeyUp}));
  key(108, false);
  EXPECT_EQ(next(), (Event{61, kKeyUp})) << "the user's own release still arrives";
  EXPECT_EQ(next(200ms), (Event{-1, -1}));
}

TEST(HotkeyStart, FailsWithWhatIsMissing) {
  const char* saved = std::getenv("DISPLAY");
  std::string display = saved ? saved : "";
  unsetenv("DISPLAY");
  auto none = Start();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "XInput2 key listener failed — DISPLAY is not set: run kelo in an X11 session whose X "
            "server has XInput 2.2, then restart the daemon");

  // (Xvfb cannot be started without XInput, so that branch goes untested.)

  // A failed start leaves room for a later one; a started listener is shared.
  setenv("DISPLAY", display.c_str(), 1);
  auto first = Start();
  ASSERT_TRUE(first) << first.error().message();
  auto second = Start();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(*first, &Queue());
}

}  // namespace
}  // namespace hotkey
