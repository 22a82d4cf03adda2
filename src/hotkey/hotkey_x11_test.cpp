// The listener against a real X server, driven through XTest as a user would.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "hotkey/hotkey.h"
#include "inject/inject_x11.h"

// X11 after GoogleTest: Xlib's None macro breaks its headers.
#include <X11/extensions/XTest.h>

#include "support/layout.h"
#include "x11/display.h"

namespace hotkey {
namespace {

using namespace std::chrono_literals;
using testsupport::KeycodeNamed;
using testsupport::ScopedLayout;

constexpr bool kMod = true;

class HotkeyX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = x11::OpenDisplay("");
    ASSERT_TRUE(d) << d.error().message();
    user_ = std::move(*d);
    listen(DefaultKey());
  }
  void listen(const Key& hotkey) {
    listener_.reset();
    while (events_.TryReceive().value) {
    }
    auto l = Listener::Create({.display = "", .hotkey = hotkey},
                              [this](const Event& e) { events_.TrySend(e); });
    ASSERT_TRUE(l) << l.error().message();
    listener_ = std::move(*l);
  }
  void key(int keycode, bool down) {
    XTestFakeKeyEvent(user_.get(), keycode, down, CurrentTime);
    XSync(user_.get(), False);
  }
  void tap(int keycode) {
    key(keycode, true);
    key(keycode, false);
  }
  // The next event, or {-1,-1} when none comes within the limit.
  Event next(std::chrono::milliseconds limit = 3s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto e = events_.Receive(ctx);
    cancel();
    return e.value_or(Event{-1, -1});
  }

  x11::DisplayPtr user_;
  base::Channel<Event> events_{64};
  std::unique_ptr<Listener> listener_;
};

TEST_F(HotkeyX11, ReportsPressesAndReleasesAsVirtualKeycodes) {
  key(108, true);  // Right Alt
  key(108, false);
  EXPECT_EQ(next(), (Event{61, kKeyDown, kMod}));
  EXPECT_EQ(next(), (Event{61, kKeyUp, kMod}));

  tap(66);  // Caps Lock: never reported
  tap(38);  // the letter a
  EXPECT_EQ(next(), (Event{0, kKeyDown}));
  EXPECT_EQ(next(), (Event{0, kKeyUp}));
  tap(66);  // unlock again

  // Both Alt keys held: each release is its own key's release.
  key(64, true);
  key(108, true);
  key(108, false);
  key(64, false);
  EXPECT_EQ(next(), (Event{58, kKeyDown, kMod}));
  EXPECT_EQ(next(), (Event{61, kKeyDown, kMod}));
  EXPECT_EQ(next(), (Event{61, kKeyUp, kMod}));
  EXPECT_EQ(next(), (Event{58, kKeyUp, kMod}));
  EXPECT_EQ(next(200ms), (Event{-1, -1}));
}

// On most European layouts Right Alt is AltGr (ISO_Level3_Shift), which sits
// in the modifier map only through another keycode: it is a modifier all the
// same, and AltGr+Q is Right Alt with a plain key inside it.
TEST_F(HotkeyX11, RightAltIsAModifierOnEveryLayout) {
  for (const char* layout : {"us", "de", "fr"}) {
    SCOPED_TRACE(layout);
    ScopedLayout l(layout);
    ASSERT_TRUE(l.ok());
    listen(DefaultKey());  // reads the layout afresh
    key(108, true);
    tap(24);  // the key right of Tab: q, or a on fr
    key(108, false);
    EXPECT_EQ(next(), (Event{61, kKeyDown, kMod}));
    EXPECT_EQ(next(), (Event{12, kKeyDown}));
    EXPECT_EQ(next(), (Event{12, kKeyUp}));
    EXPECT_EQ(next(), (Event{61, kKeyUp, kMod}));
    tap(50);  // Shift
    EXPECT_EQ(next(), (Event{56, kKeyDown, kMod}));
    EXPECT_EQ(next(), (Event{56, kKeyUp, kMod}));
  }
}

TEST_F(HotkeyX11, FollowsALayoutSwitchedWhileRunning) {
  const int bksl = KeycodeNamed(user_.get(), "BKSL");
  ASSERT_NE(bksl, 0);
  tap(bksl);
  EXPECT_EQ(next(), (Event{42, kKeyDown}));
  EXPECT_EQ(next(), (Event{42, kKeyUp}));
  {
    // German Neo: the backslash key is a level-3 shift.
    ScopedLayout neo("de", "neo");
    ASSERT_TRUE(neo.ok());
    tap(bksl);
    EXPECT_EQ(next(), (Event{42, kKeyDown, kMod}));
    EXPECT_EQ(next(), (Event{42, kKeyUp, kMod}));
  }
  tap(bksl);
  EXPECT_EQ(next(), (Event{42, kKeyDown})) << "back on us";
  EXPECT_EQ(next(), (Event{42, kKeyUp}));
}

TEST_F(HotkeyX11, EveryChoiceComesAsItsOwnKeycode) {
  for (const Key& k : Keys()) {
    SCOPED_TRACE(std::string(k.Name));
    listen(k);
    const int x = KeycodeNamed(user_.get(), k.PlaceName);
    ASSERT_NE(x, 0) << k.PlaceName;
    tap(x);
    Event down = next(), up = next();
    EXPECT_EQ(down.Keycode, k.Keycode());
    EXPECT_EQ(down.EventType, kKeyDown);
    EXPECT_EQ(up.Keycode, k.Keycode());
    EXPECT_EQ(up.EventType, kKeyUp);
  }
  // The twelve function keys past F12 and the two lock keys are all told apart.
  std::set<int> codes;
  for (const Key& k : Keys()) codes.insert(k.Keycode());
  EXPECT_EQ(codes.size(), Keys().size());
}

// A key remapped to give F13 (xmodmap, a keyboard tool) is F13 wherever it sits.
TEST_F(HotkeyX11, AKeyRemappedToTheChosenKeysymIsTheHotkey) {
  auto f13 = FindKey("F13");
  ASSERT_TRUE(f13);
  listen(*f13);
  const int bksl = KeycodeNamed(user_.get(), "BKSL");
  const std::string remap = "keycode " + std::to_string(bksl) + " = F13";
  ASSERT_EQ(testsupport::RunCommand({"xmodmap", "-e", remap}), 0);
  tap(bksl);
  EXPECT_EQ(next(), (Event{f13->Keycode(), kKeyDown}));
  EXPECT_EQ(next(), (Event{f13->Keycode(), kKeyUp}));
  ASSERT_TRUE(ScopedLayout::SetLayout("us"));
  tap(bksl);
  EXPECT_EQ(next(), (Event{42, kKeyDown})) << "the layout restored";
  EXPECT_EQ(next(), (Event{42, kKeyUp}));
}

// A key chosen while listening counts from the next key on, remaps and all,
// without a new listener.
TEST_F(HotkeyX11, AKeyChosenWhileListeningTakesOverAtOnce) {
  auto f13 = FindKey("F13");
  ASSERT_TRUE(f13);
  const int bksl = KeycodeNamed(user_.get(), "BKSL");
  const std::string remap = "keycode " + std::to_string(bksl) + " = F13";
  ASSERT_EQ(testsupport::RunCommand({"xmodmap", "-e", remap}), 0);
  listener_->SetHotkey(*f13);
  tap(bksl);
  EXPECT_EQ(next(), (Event{f13->Keycode(), kKeyDown}));
  EXPECT_EQ(next(), (Event{f13->Keycode(), kKeyUp}));
  const int ralt = KeycodeNamed(user_.get(), "RALT");
  tap(ralt);
  EXPECT_EQ(next(), (Event{kRightAlt, kKeyDown, kMod})) << "still reported, as itself";
  EXPECT_EQ(next(), (Event{kRightAlt, kKeyUp, kMod}));
  listener_->SetHotkey(DefaultKey());
  tap(bksl);
  EXPECT_NE(next().Keycode, f13->Keycode()) << "F13 is an ordinary key again";
  ASSERT_TRUE(ScopedLayout::SetLayout("us"));
}

// Typing while the user holds Right Alt lets go of it inside X; that release
// is the injector's, and the session must not end on it.
TEST_F(HotkeyX11, TypingWhileTheHotkeyIsHeldIsNoRelease) {
  auto inj = inject::X11Injector::Create({});
  ASSERT_TRUE(inj) << inj.error().message();
  key(108, true);
  EXPECT_EQ(next(), (Event{61, kKeyDown, kMod}));
  (*inj)->TypeString("x");
  EXPECT_EQ(next(), (Event{7, kKeyDown}));  // x
  EXPECT_EQ(next(), (Event{7, kKeyUp}));
  key(108, false);
  EXPECT_EQ(next(), (Event{61, kKeyUp, kMod})) << "the user's own release still arrives";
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
