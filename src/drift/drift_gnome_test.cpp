// The detector on headless GNOME with native GTK windows: which window is
// active comes from their accessibility events, typing through mutter.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ax/ax.h"
#include "base/context.h"
#include "drift/drift.h"
#include "inject/inject_gnome.h"
#include "support/test_window.h"

namespace drift {
namespace {

using namespace std::chrono_literals;
using testsupport::TestWindow;

class DriftGnome : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The session first: no window can be active before a key went through it.
    inject::GnomeInjector::Options o;
    o.target = {ax::InsertAtCaret, ax::FocusedAnswers};
    auto inj = inject::GnomeInjector::Create(o);
    ASSERT_TRUE(inj) << inj.error().message();
    inj_ = inj->release();
    auto a = TestWindow::Create("drift-gnome-a");
    ASSERT_TRUE(a) << a.error().message();
    a_ = a->release();
  }
  static void TearDownTestSuite() {
    delete a_;
    delete inj_;
  }
  void SetUp() override {
    ASSERT_TRUE(inj_ && a_);
    ASSERT_TRUE(a_->Activate());
    ASSERT_TRUE(a_->SetViewText(""));
    ASSERT_TRUE(a_->FocusView());
    WaylandDetector::Options o;
    o.windows = WaylandDetector::Windows::kAccessibility;
    auto det = WaylandDetector::Create(o, &queue_, &enabled_);
    ASSERT_TRUE(det) << det.error().message();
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
  void TearDown() override { detector_.reset(); }

  std::optional<Event> next(std::chrono::milliseconds limit = 3s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto e = queue_.Receive(ctx);
    cancel();
    return e;
  }

  static inline inject::GnomeInjector* inj_ = nullptr;
  static inline TestWindow* a_ = nullptr;
  base::Channel<Event> queue_{1};
  std::atomic<bool> enabled_{false};
  std::unique_ptr<WaylandDetector> detector_;
};

TEST_F(DriftGnome, OwnTypingIsNoDriftAnotherWindowActivatedStopsTyping) {
  const std::string mine = "typed by kelo, é and 中 too ";
  ASSERT_TRUE(inj_->Type(mine));
  ASSERT_EQ(a_->WaitViewText(mine), mine);
  EXPECT_EQ(next(1s), std::nullopt) << "our own typing";

  enabled_ = false;  // focus drift does not depend on it
  ASSERT_TRUE(a_->SetViewText(""));
  const std::vector<std::string> words = {"one ", "two ", "three ", "four ", "five "};
  std::string typed;
  // Mutter lets no running program take the focus; a new window gets it.
  std::unique_ptr<TestWindow> b;
  for (size_t i = 0; i < words.size(); ++i) {
    if (queue_.Size() > 0) break;
    ASSERT_TRUE(inj_->Type(words[i]));
    typed += words[i];
    if (i == 1) {
      ASSERT_EQ(a_->WaitViewText(typed), typed);
      auto created = TestWindow::Create("drift-gnome-b");
      ASSERT_TRUE(created) << created.error().message();
      b = std::move(*created);
      for (int t = 0; t < 150 && queue_.Size() == 0; ++t) std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_EQ(typed, "one two ");
  EXPECT_EQ(next(), Event{KindFocus});
  EXPECT_EQ(a_->ViewText(), "one two ");

  // Text changing in a window in the background is no one's typing.
  enabled_ = true;
  ASSERT_TRUE(a_->SetViewText("a message arrives"));
  EXPECT_EQ(next(1s), std::nullopt);

  b.reset();
  EXPECT_EQ(next(), Event{KindFocus}) << "and back";
}

}  // namespace
}  // namespace drift
