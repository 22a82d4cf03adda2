// The GNOME injector against headless mutter and a native GTK window.
#include "inject/inject_gnome.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "ax/ax.h"
#include "base/clock.h"
#include "base/utf8.h"
#include "inject/backend.h"
#include "support/test_window.h"

namespace inject {
namespace {

using namespace std::chrono_literals;
using testsupport::TestWindow;

// The target's two callbacks in order: the first inserts text the layout has no key for, the
// second is polled by settle() to count key events as read.
GnomeInjector::Options withAccessibility() {
  GnomeInjector::Options o;
  o.target = {ax::InsertAtCaret, ax::FocusedAnswers};
  return o;
}

// The suite shares one session and one window, so key events still owed by one test carry into the
// next; only the view's text and focus are reset.
class InjectGnome : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The session first: the headless seat has no keyboard, and no window can
    // be active, until a key went through it.
    auto inj = GnomeInjector::Create(withAccessibility());
    ASSERT_TRUE(inj) << inj.error().message();
    inj_ = inj->release();
    auto w = TestWindow::Create("inject-gnome-test");
    ASSERT_TRUE(w) << w.error().message();
    window_ = w->release();
  }
  static void TearDownTestSuite() {
    delete window_;
    delete inj_;
  }
  void SetUp() override {
    // A failed assertion in suite setup only returns from it and leaves a pointer null; this stops
    // the test body before it dereferences one.
    ASSERT_TRUE(inj_ && window_);
    ASSERT_TRUE(window_->SetViewText(""));
    ASSERT_TRUE(window_->FocusView());
  }

  static inline TestWindow* window_ = nullptr;
  static inline GnomeInjector* inj_ = nullptr;
};

TEST_F(InjectGnome, TheLayerIsGnomes) {
  EXPECT_EQ(ChooseLayer(CurrentSessionEnv()), Layer::kGnome);
  EXPECT_TRUE(inj_->Started());
  EXPECT_TRUE(inj_->OnLayout('a'));
  // Typed with Shift on a US layout: the second shift level counts as on the layout too.
  EXPECT_TRUE(inj_->OnLayout('~'));
  EXPECT_FALSE(inj_->OnLayout(U'é'));
  EXPECT_FALSE(inj_->OnLayout(U'中'));
}

// With burst 8, nothing owed and a US layout, "He" is 6 + 2 events and "llo," is 8, so 16 are owed
// without a wait; " W" makes 24, and eight answers must bring that back to 16.
TEST_F(InjectGnome, TextArrivesExactlyThroughKeysAndAccessibility) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"ascii", "Hello, World! 0123456789 ~`!@#$%^&*()-_=+[]{}\\|;:'\",.<>/?"},
      {"accented", "café naïve Ærøskøbing façade ŠŽčćđ"},
      {"cyrillic", "Съешь же ещё этих мягких французских булок"},
      {"cjk", "中文字符 日本語 한국어"},
      {"emoji",
       "I \u2764\uFE0F it \U0001F44D\U0001F3FD \U0001F468\u200D\U0001F469\u200D\U0001F467!"},
      {"mixed, in order", "a é b ж c 中 d 😀 e"},
      {"newlines and tabs", "one\n\ttwo\n\nthree\t"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(window_->SetViewText(""));
    auto r = inj_->Type(c.text);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    // Type() may return with up to 16 key events unread, so the text is waited for.
    EXPECT_EQ(window_->WaitViewText(c.text, 10s), c.text) << c.name;
  }
}

TEST_F(InjectGnome, DeletesAndSelectsLeftwards) {
  ASSERT_TRUE(inj_->Type("hello wörld 😀"));
  ASSERT_EQ(window_->WaitViewText("hello wörld 😀"), "hello wörld 😀");
  ASSERT_TRUE(inj_->PressBackspace(2));
  EXPECT_EQ(window_->WaitViewText("hello wörld"), "hello wörld");
  // Five presses go out as 2, 2 and 1, each burst with its own Shift press and release; the
  // selection has to grow across them for "there" to replace the whole word.
  ASSERT_TRUE(inj_->PressShiftLeft(5));
  ASSERT_TRUE(inj_->Type("there"));
  EXPECT_EQ(window_->WaitViewText("hello there"), "hello there");
  // Counts of zero or less press nothing and succeed; the "!" landing at the end shows that
  // nothing was deleted or selected.
  ASSERT_TRUE(inj_->PressBackspace(0));
  ASSERT_TRUE(inj_->PressShiftLeft(-1));
  ASSERT_TRUE(inj_->Type("!"));
  EXPECT_EQ(window_->WaitViewText("hello there!"), "hello there!");
}

TEST_F(InjectGnome, AStalledWindowStaysConnectedAndGetsEverything) {
  // Queued unpaced, a few hundred characters to a window that stops reading
  // get it disconnected.
  const std::string line = "The quick brown fox jumps over the lazy dog, again and again. ";
  // 49 copies of 62 characters: 3038 characters, over 6000 key events.
  std::string text;
  while (text.size() < 3000) text += line;
  // Type() blocks while the window is stopped, so it needs its own thread. The future is declared
  // after text, so its destructor joins the thread before text goes away, even when an assertion
  // returns early.
  auto typing = std::async(std::launch::async, [&] { return inj_->Type(text); });
  // Mid-burst: some of the text is there.
  for (int i = 0; i < 400 && window_->ViewText().size() < 200; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(kill(window_->Pid(), SIGSTOP), 0);
  // Well within the default 20 s stall_wait, so typing resumes on an answer instead of falling
  // back to timed pacing.
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(kill(window_->Pid(), SIGCONT), 0);
  ASSERT_EQ(typing.wait_for(120s), std::future_status::ready);
  auto r = typing.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(window_->WaitViewText(text, 30s), text);
  EXPECT_TRUE(window_->SetViewText("still here"));
  EXPECT_EQ(window_->ViewText(), "still here");
}

TEST_F(InjectGnome, WithoutAccessibilityWhatTheLayoutLacksFailsClearly) {
  auto bare = GnomeInjector::Create({});
  ASSERT_TRUE(bare) << bare.error().message();
  ASSERT_TRUE(window_->FocusView());
  // The six events of "ab " are flushed and given 15 ms before the insert is tried. That error
  // bypasses fail(), so the injector stays usable.
  auto r = (*bare)->Type("ab é cd");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "keyboard injection: cannot type \"é\": the keyboard layout has no key for it and "
            "the focused field does not take text through the accessibility interface");
  // What came before it arrived; nothing after it was typed.
  EXPECT_EQ(window_->WaitViewText("ab "), "ab ");
  // Not a lasting failure: the next text that the layout types goes.
  ASSERT_TRUE((*bare)->Type("ok"));
  EXPECT_EQ(window_->WaitViewText("ab ok"), "ab ok");
}

TEST(InjectGnomeFailure, NoMutterIsAClearError) {
  GnomeInjector::Options o;
  o.bus_address = "unix:path=/nonexistent/bus";
  auto inj = GnomeInjector::Create(o);
  ASSERT_FALSE(inj);
  // Only the prefix is fixed; GLib's own message follows it.
  EXPECT_EQ(inj.error().message().rfind("keyboard injection: cannot reach the session bus: ", 0),
            0u)
      << inj.error().message();
}

}  // namespace
}  // namespace inject
