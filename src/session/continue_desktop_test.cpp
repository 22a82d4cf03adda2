// A dictation that continues a GTK entry's text: the text before the caret
// read over the accessibility bus, the engine, and the real keyboard.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ax/ax.h"
#include "inject/inject_x11.h"
#include "kelo/run.h"
#include "support/eventually.h"
#include "support/test_window.h"
#include "transcript/token.h"

namespace session {
namespace {

using namespace std::chrono_literals;

class Keyboard : public kelo::Injector {
 public:
  explicit Keyboard(inject::KeyInjector& keys) : keys_(keys) {}
  void Backspace(int count) override { keys_.Backspace(count); }
  void TypeText(std::string_view text) override { keys_.TypeString(text); }

 private:
  inject::KeyInjector& keys_;
};

class ContinueDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto inj = inject::X11Injector::Create({});
    ASSERT_TRUE(inj) << inj.error().message();
    keys_ = std::move(*inj);
    auto w = testsupport::TestWindow::Create("kelo-continue-test");
    ASSERT_TRUE(w) << w.error().message();
    window_ = std::move(*w);
    ASSERT_TRUE(window_->FocusEntry());
    ASSERT_TRUE(window_->SetEntryText("The report"));
    // The bus hears of the focus a moment after the window has it.
    auto settled = [] { return ax::TextBeforeCaret(ax::kBeforeCaretChars, 5s); };
    ASSERT_EQ(testsupport::Eventually<std::optional<std::string>>(settled, "The report"),
              "The report");
  }

  // "and the slides" dictated, starting from what the read gave.
  void Dictate(const std::optional<std::string>& before) {
    kelo::RunOptions opts;
    if (before) {
      const kelo::Continuation c = kelo::ContinueAfter(*before);
      opts.LeadingSpace = c.LeadingSpace;
      opts.Capitalise = c.Capitalise;
    }
    Keyboard kb(*keys_);
    auto engine = kelo::Engine::create(kb, opts);
    ASSERT_TRUE(engine);
    for (const char* word : {"and", "the", "slides"}) {
      engine->feed(transcript::RawToken{word, false, false, false, 0});
    }
    engine->finish();
  }

  std::unique_ptr<inject::X11Injector> keys_;
  std::unique_ptr<testsupport::TestWindow> window_;
};

TEST_F(ContinueDesktop, ContinuingJoinsTheSentence) {
  // Generous for a busy machine; the default bound is for an app that hangs.
  Dictate(ax::TextBeforeCaret(ax::kBeforeCaretChars, 5s));
  EXPECT_EQ(window_->WaitEntryText("The report and the slides."), "The report and the slides.");
}

TEST_F(ContinueDesktop, WithoutContinuingEveryDictationStartsAfresh) {
  Dictate(std::nullopt);
  EXPECT_EQ(window_->WaitEntryText("The reportAnd the slides."), "The reportAnd the slides.");
}

// A field whose application has stopped costs the bound, and the dictation
// starts as it would without continuing.
TEST_F(ContinueDesktop, AStoppedApplicationFallsBackWithinTheBound) {
  ASSERT_EQ(kill(window_->Pid(), SIGSTOP), 0);
  std::optional<std::string> before;
  {
    struct Resume {
      pid_t pid;
      ~Resume() { kill(pid, SIGCONT); }
    } resume{window_->Pid()};
    before = ax::TextBeforeCaret();
  }
  EXPECT_EQ(before, std::nullopt);
  Dictate(before);
  EXPECT_EQ(window_->WaitEntryText("The reportAnd the slides."), "The reportAnd the slides.");
}

}  // namespace
}  // namespace session
