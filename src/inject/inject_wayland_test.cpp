// The Wayland injector against headless sway and a native GTK window.
#include "inject/inject_wayland.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "ax/ax.h"
#include "base/utf8.h"
#include "inject/backend.h"
#include "support/eventually.h"
#include "support/private_sway.h"
#include "support/test_window.h"

namespace inject {
namespace {

using namespace std::chrono_literals;
using testsupport::PrivateSway;
using testsupport::TestWindow;

class InjectWayland : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The keyboard first: the headless seat has none until it exists, and a
    // window cannot be active without one.
    auto inj = WaylandInjector::Create({});
    ASSERT_TRUE(inj) << inj.error().message();
    inj_ = inj->release();
    auto w = TestWindow::Create("inject-wayland-test");
    ASSERT_TRUE(w) << w.error().message();
    window_ = w->release();
  }
  static void TearDownTestSuite() {
    delete window_;
    delete inj_;
  }
  void SetUp() override {
    ASSERT_TRUE(inj_ && window_);
    ASSERT_TRUE(window_->SetViewText(""));
    ASSERT_TRUE(window_->FocusView());
  }

  static inline TestWindow* window_ = nullptr;
  static inline WaylandInjector* inj_ = nullptr;
};

TEST_F(InjectWayland, TextArrivesExactly) {
  std::string many;  // more distinct characters than one keymap holds
  for (char32_t c = 0x4E00; c < 0x4E00 + 300; ++c) base::utf8::Append(many, c);
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"ascii", "Hello, World! 0123456789 ~`!@#$%^&*()-_=+[]{}\\|;:'\",.<>/?"},
      {"accents", "café naïve Ærøskøbing façade ŠŽčćđ"},
      {"symbols", "€ £ ¥ © ® ™ ° ± µ § ¶ « » – — “quotes”"},
      {"cjk", "中文字符 日本語 한국어"},
      {"emoji",
       "I \u2764\uFE0F it \U0001F44D\U0001F3FD \U0001F468\u200D\U0001F469\u200D\U0001F467!"},
      {"newlines and tabs", "one\n\ttwo\n\nthree\t"},
      {"many distinct", many},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(window_->SetViewText(""));
    auto r = inj_->Type(c.text);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(window_->WaitViewText(c.text, 10s), c.text) << c.name;
    // What an accessibility client reads from the native window, once the
    // accessibility bus has heard where the focus is (late under load).
    using Value = std::pair<std::string, bool>;
    const Value want{c.text, true};
    EXPECT_EQ(testsupport::Eventually<Value>(ax::ReadValue, want, 10s), want) << c.name;
  }
  // Control characters other than newline and tab are not text.
  ASSERT_TRUE(window_->SetViewText(""));
  ASSERT_TRUE(
      inj_->Type(std::string("a\x01\x1b"
                             "b\x7f"
                             "c")));
  EXPECT_EQ(window_->WaitViewText("abc"), "abc");
}

TEST_F(InjectWayland, FrontmostIsTheActivatedAppId) {
  ASSERT_TRUE(inj_->HasToplevels());
  auto offers = ProbeCompositor("");
  ASSERT_TRUE(offers) << offers.error().message();
  EXPECT_TRUE(offers->virtual_keyboard && offers->foreign_toplevel);
  EXPECT_EQ(ChooseLayer(CurrentSessionEnv()), Layer::kWlroots);
  EXPECT_NE(dynamic_cast<WaylandInjector*>(&Default()), nullptr);
  EXPECT_EQ(inj_->FrontmostBundleID(), "kelo-testwin");
}

TEST_F(InjectWayland, DeletesAndSelectsLeftwards) {
  ASSERT_TRUE(inj_->Type("hello wörld 😀"));
  ASSERT_EQ(window_->WaitViewText("hello wörld 😀"), "hello wörld 😀");
  ASSERT_TRUE(inj_->PressBackspace(2));
  EXPECT_EQ(window_->WaitViewText("hello wörld"), "hello wörld");
  // The selection is replaced by what is typed next.
  ASSERT_TRUE(inj_->PressShiftLeft(5));
  ASSERT_TRUE(inj_->Type("there"));
  EXPECT_EQ(window_->WaitViewText("hello there"), "hello there");
  // Counts of zero or less press nothing.
  ASSERT_TRUE(inj_->PressBackspace(0));
  ASSERT_TRUE(inj_->PressShiftLeft(-1));
  ASSERT_TRUE(inj_->Type("!"));
  EXPECT_EQ(window_->WaitViewText("hello there!"), "hello there!");
}

// Keyboards the compositor's seat has, as sway reports them.
int seatKeyboards() {
  FILE* p = popen("swaymsg -t get_inputs 2>/dev/null", "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (pclose(p) != 0) return -1;
  int count = 0;
  for (size_t at = 0; (at = out.find("\"type\": \"keyboard\"", at)) != std::string::npos; ++at) {
    ++count;
  }
  return count;
}

TEST_F(InjectWayland, OneKeyboardForLifeAndNoKeymapChurn) {
  // A new virtual keyboard takes the focus away from the window for a moment,
  // and every keymap is sent to the target: neither may come with each burst.
  const int keyboards = seatKeyboards();
  ASSERT_GE(keyboards, 1);
  const std::string text = "Plain words, typed again and again. ";
  ASSERT_TRUE(inj_->Type(text));
  const size_t uploads = inj_->KeymapUploads();
  std::string all = text;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(inj_->Type(text));
    ASSERT_TRUE(inj_->PressBackspace(1));
    ASSERT_TRUE(inj_->Type(" "));
    all += text;
  }
  EXPECT_EQ(window_->WaitViewText(all), all);
  EXPECT_EQ(inj_->KeymapUploads(), uploads);
  EXPECT_EQ(seatKeyboards(), keyboards);
}

TEST_F(InjectWayland, LongBurstArrivesWholeAndTheWindowStaysConnected) {
  // Sent unpaced, a burst this long gets the target disconnected.
  const std::string line = "The quick brown fox — über café, 中文 😀 jumps. ";
  std::string text;
  while (base::utf8::RuneCount(text) < 4000) text += line;
  ASSERT_TRUE(inj_->Type(text));
  EXPECT_EQ(window_->WaitViewText(text, 30s), text);
  EXPECT_TRUE(window_->SetViewText("still here"));
  EXPECT_EQ(window_->ViewText(), "still here");
}

TEST(InjectWaylandFailure, CompositorGoneOrStoppedMidBurstIsAClearError) {
  const struct {
    int signal;
    const char* error;
  } cases[] = {
      {SIGKILL, "keyboard injection: the Wayland compositor closed the connection"},
      {SIGSTOP, "keyboard injection: the Wayland compositor did not answer within 1000 ms"},
  };
  for (const auto& c : cases) {
    PrivateSway sway;
    ASSERT_FALSE(sway.Socket().empty());
    WaylandInjector::Options opts;
    opts.display = sway.Socket();
    opts.compositor_wait = 1s;
    auto inj = WaylandInjector::Create(opts);
    ASSERT_TRUE(inj) << inj.error().message();
    std::string text(2000, 'x');
    auto typing = std::async(std::launch::async, [&] { return (*inj)->Type(text); });
    std::this_thread::sleep_for(300ms);
    kill(sway.Pid(), c.signal);
    ASSERT_EQ(typing.wait_for(20s), std::future_status::ready) << c.error;
    auto r = typing.get();
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
    // Later calls fail at once with the same error.
    auto again = (*inj)->PressBackspace(3);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), r.error().message());
    EXPECT_EQ((*inj)->FrontmostBundleID(), "");
  }
}

TEST(InjectWaylandFailure, NoCompositorIsAClearError) {
  WaylandInjector::Options opts;
  opts.display = "/nonexistent/wayland-9";
  auto inj = WaylandInjector::Create(opts);
  ASSERT_FALSE(inj);
  EXPECT_EQ(inj.error().message(),
            "keyboard injection: cannot connect to the Wayland compositor /nonexistent/wayland-9");
  auto offers = ProbeCompositor(opts.display);
  ASSERT_FALSE(offers);
  EXPECT_EQ(offers.error().message(),
            "cannot connect to the Wayland compositor /nonexistent/wayland-9");
}

}  // namespace
}  // namespace inject
