// The detector against a real X server and real windows; the user is played
// through XTest from the test's own connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "drift/drift.h"
#include "inject/inject_x11.h"
#include "support/test_window.h"

// X11 after GoogleTest: Xlib's None macro breaks its headers.
#include <X11/extensions/XTest.h>

#include "support/layout.h"
#include "x11/display.h"

namespace drift {
namespace {

using namespace std::chrono_literals;
using testsupport::TestWindow;

class DriftX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = x11::OpenDisplay("");
    ASSERT_TRUE(d) << d.error().message();
    user_ = std::move(*d);
  }
  void start(pid_t own_pid = getpid(), hotkey::Key hk = hotkey::DefaultKey()) {
    detector_.reset();
    auto det =
        Detector::Create({.display = "", .own_pid = own_pid, .hotkey = hk}, &queue_, &enabled_);
    ASSERT_TRUE(det) << det.error().message();
    detector_ = std::move(*det);
  }
  void key(int keycode) {
    XTestFakeKeyEvent(user_.get(), keycode, True, CurrentTime);
    XTestFakeKeyEvent(user_.get(), keycode, False, CurrentTime);
    XSync(user_.get(), False);
  }
  void click(unsigned button) {
    XTestFakeButtonEvent(user_.get(), button, True, CurrentTime);
    XTestFakeButtonEvent(user_.get(), button, False, CurrentTime);
    XSync(user_.get(), False);
  }
  // Activates w and waits until the window manager says so too.
  bool activate(TestWindow& w) {
    if (!w.Activate()) return false;
    // The window manager may still be settling a window it just mapped and
    // drop the request: ask again now and then.
    int tries = 0;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until;) {
      if (x11::ActiveWindow(user_.get()) == w.WindowId()) return true;
      std::this_thread::sleep_for(10ms);
      if (++tries % 50 == 0 && !w.Activate()) return false;
    }
    return false;
  }
  // The next drift, or none within the limit.
  std::optional<Event> next(std::chrono::milliseconds limit = 3s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto e = queue_.Receive(ctx);
    cancel();
    return e;
  }

  x11::DisplayPtr user_;
  base::Channel<Event> queue_{1};
  std::atomic<bool> enabled_{false};
  std::unique_ptr<Detector> detector_;
};

TEST_F(DriftX11, UserKeysAndClicksWhileEnabled) {
  auto w = TestWindow::Create("drift-keys");
  ASSERT_TRUE(w) << w.error().message();
  // Settled first: the window manager focusing it late would be a focus drift.
  ASSERT_TRUE(activate(**w));
  start();
  enabled_ = true;
  struct Case {
    const char* name;
    std::function<void()> act;
    std::optional<Event> want;
  };
  const Case cases[] = {
      {"left click", [&] { click(1); }, Event{KindMouse}},
      {"right click", [&] { click(3); }, Event{KindMouse}},
      {"scrolling", [&] { click(4), click(5), click(6), click(7); }, std::nullopt},
      {"back", [&] { click(8); }, Event{KindMouse}},
      {"forward", [&] { click(9); }, Event{KindMouse}},
      {"a letter", [&] { key(38); }, Event{KindKey}},
      {"right alt, shift, control, super", [&] { key(108), key(50), key(37), key(133); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    c.act();
    EXPECT_EQ(next(c.want ? 3s : 300ms), c.want) << c.name;
  }
  enabled_ = false;
  click(1);
  key(38);
  EXPECT_EQ(next(300ms), std::nullopt) << "disabled: clicks and keys are no drift";
}

// The second tap that ends hands-free mode on a German keyboard is AltGr, a
// modifier by what it does: no drift. AltGr+Q (@) is a typed key.
TEST_F(DriftX11, ModifiersAreNoDriftOnEveryLayout) {
  for (const char* layout : {"us", "de", "fr"}) {
    SCOPED_TRACE(layout);
    testsupport::ScopedLayout l(layout);
    ASSERT_TRUE(l.ok());
    start();  // reads the layout afresh
    enabled_ = true;
    key(108);  // Right Alt / AltGr
    key(50);   // Shift
    EXPECT_EQ(next(300ms), std::nullopt);
    XTestFakeKeyEvent(user_.get(), 108, True, CurrentTime);
    key(24);
    XTestFakeKeyEvent(user_.get(), 108, False, CurrentTime);
    XSync(user_.get(), False);
    EXPECT_EQ(next(), Event{KindKey});
  }
}

TEST_F(DriftX11, FollowsALayoutSwitchedWhileRunning) {
  start();
  enabled_ = true;
  const int bksl = testsupport::KeycodeNamed(user_.get(), "BKSL");
  ASSERT_NE(bksl, 0);
  key(bksl);
  EXPECT_EQ(next(), Event{KindKey}) << "backslash on us";
  {
    testsupport::ScopedLayout neo("de", "neo");  // there a level-3 shift
    ASSERT_TRUE(neo.ok());
    key(bksl);
    EXPECT_EQ(next(300ms), std::nullopt);
  }
  key(bksl);
  EXPECT_EQ(next(), Event{KindKey}) << "back on us";
}

// Whatever the push-to-talk key, pressing it is no drift, though F13 is no modifier.
TEST_F(DriftX11, TheChosenHotkeyIsNoDrift) {
  for (const hotkey::Key& k : hotkey::Keys()) {
    SCOPED_TRACE(std::string(k.Name));
    start(getpid(), k);
    enabled_ = true;
    const int x = testsupport::KeycodeNamed(user_.get(), k.PlaceName);
    ASSERT_NE(x, 0);
    key(x);
    if (k.Name == "Scroll Lock") key(x);  // unlock again
    EXPECT_EQ(next(200ms), std::nullopt);
  }
  start();  // Right Alt: F13 is just another key
  enabled_ = true;
  key(testsupport::KeycodeNamed(user_.get(), "FK13"));
  EXPECT_EQ(next(), Event{KindKey});
}

TEST_F(DriftX11, OwnTypingIsNoDriftButTheSameKeyFromTheUserIs) {
  auto w = TestWindow::Create("drift-typing");
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE((*w)->FocusView());
  auto inj = inject::X11Injector::Create({});
  ASSERT_TRUE(inj) << inj.error().message();
  start();
  enabled_ = true;
  const std::string text = "Hello, wörld 😀\nAaZz";
  (*inj)->TypeString(text);
  (*inj)->Backspace(2);
  (*inj)->ShiftLeftN(1);
  ASSERT_EQ((*w)->WaitViewText("Hello, wörld 😀\nAa"), "Hello, wörld 😀\nAa");  // "a" selected
  EXPECT_EQ(next(300ms), std::nullopt) << "the program's own keys";
  key(38);  // 'a', a key the injector also pressed
  EXPECT_EQ(next(), Event{KindKey});
}

TEST_F(DriftX11, FocusMovingBetweenWindows) {
  auto a = TestWindow::Create("drift-a");
  ASSERT_TRUE(a) << a.error().message();
  auto b = TestWindow::Create("drift-b");
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_TRUE(activate(**a));
  start((*b)->Pid());  // b plays the part of the program's own window
  // Focus drift does not depend on the enabled flag.
  ASSERT_TRUE(activate(**b));
  EXPECT_EQ(next(300ms), std::nullopt) << "activating our own window";
  ASSERT_TRUE(activate(**a));
  EXPECT_EQ(next(300ms), std::nullopt) << "back to the window that was active before";

  auto c = TestWindow::Create("drift-c");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(activate(**c));
  EXPECT_EQ(next(), Event{KindFocus});
  ASSERT_TRUE(activate(**a));
  EXPECT_EQ(next(), Event{KindFocus});
}

TEST(DriftStart, FailsWithWhatIsMissingAndStartsOnce) {
  const char* saved = std::getenv("DISPLAY");
  std::string display = saved ? saved : "";
  unsetenv("DISPLAY");
  auto none = Start();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "drift: XInput2 event listener failed — DISPLAY is not set: run kelo in an X11 "
            "session whose X server has XInput 2.2");
  setenv("DISPLAY", display.c_str(), 1);
  auto first = Start();
  ASSERT_TRUE(first) << first.error().message();
  auto second = Start();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(*first, &Queue());
}

}  // namespace
}  // namespace drift
