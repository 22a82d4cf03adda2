// Text replacement on the headless desktop: the GTK test window through
// AT-SPI and through Shift+Left and typing, and an xterm, which is not on the
// accessibility bus at all. What the fields hold is read over the test
// window's own pipe.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ax/ax.h"
#include "base/utf8.h"
#include "inject/inject.h"
#include "replace/replace.h"
#include "support/process.h"
#include "support/test_window.h"
#include "support/xterm.h"

namespace replace {
namespace {

using namespace std::chrono_literals;
using testsupport::TestWindow;

const std::string kBefore = "Typed by hand: ";

class ReplaceDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = TestWindow::Create("kelo-replace-test");
    ASSERT_TRUE(w.has_value()) << w.error().message();
    w_ = std::move(*w);
    ASSERT_TRUE(w_->FocusEntry());
  }

  // Puts text in the entry, caret at its end, and waits until AT-SPI sees it
  // focused there; returns the caret location.
  int64_t Dictated(const std::string& dictated) {
    const std::string text = kBefore + dictated;
    EXPECT_TRUE(w_->SetEntryText(text));
    const auto want = static_cast<int64_t>(base::utf8::RuneCount(text));
    std::pair<bool, int64_t> s;
    testsupport::Eventually(
        [&] {
          s = ax::checkPolishSupport();
          return s == std::make_pair(true, want) && ax::ReadValue().first == text;
        },
        5000ms);
    EXPECT_EQ(s, std::make_pair(true, want));
    return static_cast<int64_t>(base::utf8::RuneCount(kBefore));
  }

  std::string App() { return inject::FrontmostBundleID(); }

  std::unique_ptr<TestWindow> w_;
  ax::FocusedAccessor ax_;
  inject::KeyInjector& keys_ = inject::Default();
  Classifier cl_;
};

// An accessor over the real one whose field cannot be read once it has
// been written to.
class UnreadableAfterWrite : public ax::AXAccessor {
 public:
  explicit UnreadableAfterWrite(ax::AXAccessor& inner) : inner_(inner) {}
  std::pair<std::string, bool> ReadValue() override {
    if (wrote_) return {"", false};
    return inner_.ReadValue();
  }
  bool ReplaceRange(int64_t loc, int64_t len, const std::string& text) override {
    wrote_ = true;
    return inner_.ReplaceRange(loc, len, text);
  }

 private:
  ax::AXAccessor& inner_;
  bool wrote_ = false;
};

TEST_F(ReplaceDesktop, OneShotThroughAccessibilityAndRemembered) {
  const std::string dictated = "their going too the park e\u0301 👍🏽";
  const std::string answer = "They're going to the park é 👍🏽.";
  const int64_t loc = Dictated(dictated);
  const std::string app = App();
  ASSERT_FALSE(app.empty());
  auto p = Prepare(app, loc, true, dictated, ax_, keys_, cl_);
  ASSERT_TRUE(std::holds_alternative<AXPrepared>(p));
  Commit(app, p, answer, ax_, keys_, cl_);
  EXPECT_EQ(w_->WaitEntryText(kBefore + answer), kBefore + answer);
  EXPECT_EQ(cl_.Known[app], Capability::AX);
}

TEST_F(ReplaceDesktop, KeyboardPathSelectsOnlyTheDictatedClusters) {
  // Each line: the entry's own text ends in a character the dictation's
  // first cluster could join or be mistaken for.
  struct {
    const char* name;
    std::string dictated, answer;
  } cases[] = {
      {"combining accents", "cafe\u0301 nai\u0308ve", "Café naïve."},
      {"emoji sequences", "👨‍👩‍👧 🇫🇷🇩🇪 ❤️ 👍🏽 done",
       "Family, flags, heart, thumbs."},
      {"beyond the BMP", "𝒳 𝄞 😀", "Music."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t loc = Dictated(c.dictated);
    auto p = Prepare(App(), loc, false, c.dictated, ax_, keys_, cl_);
    ASSERT_TRUE(std::holds_alternative<KeyboardPrepared>(p));
    Commit(App(), p, c.answer, ax_, keys_, cl_);
    EXPECT_EQ(w_->WaitEntryText(kBefore + c.answer), kBefore + c.answer);
  }
  EXPECT_TRUE(cl_.Known.empty()) << "the keyboard path makes no attempt to remember";
}

TEST_F(ReplaceDesktop, IdenticalAnswerIsTypedAgainAndTheAppRemembered) {
  const std::string dictated = "Already right.";
  const int64_t loc = Dictated(dictated);
  const std::string app = App();
  Commit(app, Prepare(app, loc, true, dictated, ax_, keys_, cl_), dictated, ax_, keys_, cl_);
  EXPECT_EQ(cl_.Known[app], Capability::Keyboard);
  std::this_thread::sleep_for(300ms);  // the typing would show by now
  EXPECT_EQ(w_->EntryText(), kBefore + dictated);

  // The next dictation in the same application takes the keyboard path at once.
  const std::string next = "next one";
  const int64_t loc2 = Dictated(next);
  auto p = Prepare(app, loc2, true, next, ax_, keys_, cl_);
  EXPECT_TRUE(std::holds_alternative<KeyboardPrepared>(p));
  Commit(app, p, "Next one.", ax_, keys_, cl_);
  EXPECT_EQ(w_->WaitEntryText(kBefore + "Next one."), kBefore + "Next one.");
}

TEST_F(ReplaceDesktop, FieldThatCannotBeReadBackFallsBackToTheKeyboard) {
  const std::string dictated = "one two three four five six seven";
  const std::string answer = "Seven.";  // shorter: selecting the dictation again would take more
  const int64_t loc = Dictated(dictated);
  const std::string app = App();
  UnreadableAfterWrite ax(ax_);
  Commit(app, Prepare(app, loc, true, dictated, ax, keys_, cl_), answer, ax, keys_, cl_);
  EXPECT_EQ(w_->WaitEntryText(kBefore + answer), kBefore + answer);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(w_->EntryText(), kBefore + answer);
  EXPECT_EQ(cl_.Known[app], Capability::Keyboard);
}

struct Queues {
  base::Channel<std::string> pieces{16};
  base::Channel<base::Error> errors{1};
};

TEST_F(ReplaceDesktop, StreamedAnswerThroughAccessibility) {
  const std::string dictated = "there house is over their";
  const int64_t loc = Dictated(dictated);
  const std::string app = App();
  auto p = Prepare(app, loc, true, dictated, ax_, keys_, cl_);
  Queues q;
  for (const char* piece : {"Their ", "house ", "is ", "over ", "there", "."}) {
    q.pieces.TrySend(piece);
  }
  q.pieces.Close();
  EXPECT_TRUE(CommitStream(base::Context::Background(), app, p, q.pieces, q.errors, dictated, {}, 0,
                           ax_, keys_, cl_));
  EXPECT_EQ(w_->WaitEntryText(kBefore + "Their house is over there."),
            kBefore + "Their house is over there.");
}

// The user clicks into the field while the answer streams in: the polish
// run cancels, and the dictated text comes back in place of the partial
// answer wherever the click put the caret.
TEST_F(ReplaceDesktop, ClickDuringAStreamedAnswerRestoresTheDictation) {
  const std::string dictated = "the dictated words";
  const int64_t loc = Dictated(dictated);
  const std::string app = App();
  auto p = Prepare(app, loc, true, dictated, ax_, keys_, cl_);
  Queues q;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto done = std::async(std::launch::async, [&, ctx = ctx] {
    return CommitStream(ctx, app, p, q.pieces, q.errors, dictated, {}, 0, ax_, keys_, cl_);
  });
  const std::string first(80, 'x');
  q.pieces.TrySend(first);
  EXPECT_EQ(w_->WaitEntryText(kBefore + first), kBefore + first);
  q.pieces.TrySend("more");
  EXPECT_EQ(w_->WaitEntryText(kBefore + first + "more"), kBefore + first + "more");
  EXPECT_EQ(testsupport::RunCommand({"timeout", "10", "xdotool", "mousemove", "--window",
                                     std::to_string(w_->WindowId()), "8", "12", "click", "1"}),
            0);
  cancel();
  ASSERT_EQ(done.wait_for(15s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_EQ(w_->WaitEntryText(kBefore + dictated), kBefore + dictated);
  q.pieces.Close();
}

// xterm is not on the accessibility bus: the dictation is selected with
// Shift+Left, one press per cluster, and the answer typed after. A terminal
// does not select, so what arrives is the presses and the text themselves.
TEST(ReplaceXterm, KeyboardPathWithoutAccessibility) {
  auto x = testsupport::Xterm::Start();
  ASSERT_TRUE(x);
  const std::string dictated = "e\u0301 👍🏽 ok";
  auto [available, loc] = ax::checkPolishSupport();
  EXPECT_FALSE(available);
  ax::FocusedAccessor ax;
  inject::KeyInjector& keys = inject::Default();
  Classifier cl;
  const std::string app = keys.FrontmostBundleID();
  auto p = Prepare(app, loc, available, dictated, ax, keys, cl);
  ASSERT_TRUE(std::holds_alternative<KeyboardPrepared>(p));
  Commit(app, p, "Ok.", ax, keys, cl);
  keys.TypeString("\n");
  std::string want;
  for (int i = 0; i < 6; ++i) want += "\x1b[1;2D";  // é, space, 👍🏽, space, o, k
  want += "Ok.\n";
  EXPECT_EQ(x->WaitTyped(want), want);
  EXPECT_TRUE(cl.Known.empty());
}

}  // namespace
}  // namespace replace
