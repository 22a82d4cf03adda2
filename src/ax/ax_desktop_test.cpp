// Accessibility text access against real GTK windows on the headless
// desktop. What the fields hold is checked through the test window's own
// pipe, not only through AT-SPI.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "ax/ax.h"
#include "ax/native.h"
#include "ax/verify.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/test_window.h"

namespace ax {
namespace {

using namespace std::chrono_literals;
using testsupport::TestWindow;

using testsupport::RunCommand;

// Keys typed into the focused window, as the user would.
void keys(std::vector<std::string> names) {
  names.insert(names.begin(), {"timeout", "10", "xdotool", "key", "--delay", "20"});
  ASSERT_EQ(RunCommand(names), 0);
}

using Support = std::pair<bool, int64_t>;
using Value = std::pair<std::string, bool>;

// A field that has just been given the focus can take a moment to show as
// FOCUSED over AT-SPI; wait for it before asserting on it.
Support supportOnceSettled(const Support& want) {
  return testsupport::Eventually<Support>(checkPolishSupport, want);
}
Value valueOnceSettled(const Value& want) {
  return testsupport::Eventually<Value>(ReadValue, want);
}

std::unique_ptr<TestWindow> window() {
  auto w = TestWindow::Create("kelo-ax-test");
  EXPECT_TRUE(w.has_value()) << w.error().message();
  return w ? std::move(*w) : nullptr;
}

TEST(AXDesktop, EntryCaretAndSelectionStart) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->FocusEntry());
  ASSERT_TRUE(w->SetEntryText("héllo wörld"));  // caret at the end
  ASSERT_EQ(supportOnceSettled({true, 11}), Support(true, 11));

  keys({"Left", "Left", "Left"});
  EXPECT_EQ(testsupport::Eventually<Support>(checkPolishSupport, {true, 8}), Support(true, 8));

  // With a selection the location is where it starts, not where the caret is.
  keys({"shift+Right", "shift+Right"});  // selects [8, 10), caret at 10
  EXPECT_EQ(testsupport::Eventually<Support>(checkPolishSupport, {true, 8}), Support(true, 8));
  keys({"Home", "shift+End"});
  EXPECT_EQ(testsupport::Eventually<Support>(checkPolishSupport, {true, 0}), Support(true, 0));
}

struct ReplaceCase {
  const char* name;
  std::string before;
  int64_t location, length;
  std::string text;
  std::string want;
};

const ReplaceCase kReplaceCases[] = {
    {"replace", "hello world", 6, 5, "there", "hello there"},
    {"non-ASCII on both sides", "héllo wörld", 6, 5, "wêlt ✓", "héllo wêlt ✓"},
    {"insert inside", "abc", 1, 0, "XY", "aXYbc"},
    {"insert at the end", "abc", 3, 0, "!", "abc!"},
    {"insert into empty", "", 0, 0, "ünï", "ünï"},
    {"delete all", "abc", 0, 3, "", ""},
    {"beyond the BMP counts one", "a😀b", 1, 1, "c", "acb"},
    {"after an emoji", "😀😀x", 2, 1, "y", "😀😀y"},
};

TEST(AXDesktop, ReplaceAndReadInEntry) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->FocusEntry());
  for (const auto& c : kReplaceCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(w->SetEntryText(c.before));
    EXPECT_EQ(valueOnceSettled({c.before, true}), Value(c.before, true));
    EXPECT_TRUE(ReplaceText(c.location, c.length, c.text));
    EXPECT_EQ(w->WaitEntryText(c.want), c.want);
    EXPECT_EQ(ReadValue(), Value(c.want, true));
  }
}

TEST(AXDesktop, ReplaceAndReadInTextView) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->FocusView());
  const std::string before = "first line\nzweite Zeile ü\n";
  ASSERT_TRUE(w->SetViewText(before));
  ASSERT_EQ(supportOnceSettled({true, 26}), Support(true, 26));
  EXPECT_EQ(ReadValue(), Value(before, true));

  EXPECT_TRUE(ReplaceText(11, 6, "second"));  // "zweite" on the second line
  std::string want = "first line\nsecond Zeile ü\n";
  EXPECT_EQ(w->WaitViewText(want), want);

  EXPECT_TRUE(ReplaceText(0, 0, "→ "));
  want = "→ " + want;
  EXPECT_EQ(w->WaitViewText(want), want);
  EXPECT_EQ(ReadValue(), Value(want, true));

  // The caret ends after the inserted text, where streamed text continues.
  EXPECT_EQ(checkPolishSupport(), Support(true, 2));
}

TEST(AXDesktop, RefusedRequestsLeaveTheTextAlone) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->FocusEntry());
  ASSERT_TRUE(w->SetEntryText("abc"));
  ASSERT_EQ(supportOnceSettled({true, 3}), Support(true, 3));
  struct {
    const char* name;
    int64_t location, length;
    std::string text;
  } cases[] = {
      {"location past the end", 4, 0, "x"},
      {"length past the end", 1, 3, "x"},
      {"negative location", -1, 1, "x"},
      {"negative length", 0, -1, "x"},
      {"offset beyond 32 bits", int64_t(1) << 33, 0, "x"},
      {"invalid UTF-8", 0, 1, "\xff\xfe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ReplaceText(c.location, c.length, c.text));
  }
  EXPECT_EQ(w->EntryText(), "abc");
  EXPECT_EQ(ReadValue(), Value("abc", true));
}

// A small GTK window (testdata/ax_window.py) whose focused element is not
// an editable text.
class FixtureWindow {
 public:
  explicit FixtureWindow(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", KELO_AX_WINDOW_PY});
    testsupport::ChildProcess::Options opts;
    opts.stdinPipe = true;  // the window quits when its stdin closes
    if (auto p = testsupport::ChildProcess::Spawn(args, opts)) process_ = std::move(*p);
  }
  ~FixtureWindow() {
    if (!process_) return;
    process_->CloseStdin();
    process_->Wait(2s);
  }
  // True once the window reports it is active with its element focused.
  bool Ready() { return process_ && process_->ReadLine(10s) == "ready"; }

 private:
  std::unique_ptr<testsupport::ChildProcess> process_;
};

TEST(AXDesktop, NonEditableEntryIsReadableButNotReplaceable) {
  FixtureWindow w({"readonly", "fixed text"});
  ASSERT_TRUE(w.Ready());
  ASSERT_EQ(valueOnceSettled({"fixed text", true}), Value("fixed text", true));
  // The caret can be read, but the text does not take edits.
  EXPECT_EQ(checkPolishSupport(), Support(false, 0));
  EXPECT_FALSE(ReplaceText(0, 5, "moved"));
  EXPECT_EQ(ReadValue(), Value("fixed text", true));
}

TEST(AXDesktop, FocusedButtonHasNoText) {
  FixtureWindow w({"button"});
  ASSERT_TRUE(w.Ready());
  EXPECT_EQ(checkPolishSupport(), Support(false, 0));
  EXPECT_EQ(ReadValue(), Value("", false));
  EXPECT_FALSE(ReplaceText(0, 0, "x"));
}

// xterm is not on the accessibility bus: with it active nothing is focused
// as far as AT-SPI knows, even while a GTK text field exists behind it.
TEST(AXDesktop, NoFocusedElementWhenTheActiveWindowIsNotAccessible) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->FocusEntry());
  ASSERT_TRUE(w->SetEntryText("behind"));
  ASSERT_EQ(supportOnceSettled({true, 6}), Support(true, 6));

  auto term = testsupport::ChildProcess::Spawn({"xterm", "-name", "kelo-ax-term"});
  ASSERT_TRUE(term) << term.error().message();
  ASSERT_EQ(RunCommand({"timeout", "10", "xdotool", "search", "--sync", "--classname",
                        "kelo-ax-term", "windowactivate", "--sync", "%1"}),
            0);

  EXPECT_EQ(supportOnceSettled({false, 0}), Support(false, 0));
  EXPECT_EQ(ReadValue(), Value("", false));
  EXPECT_FALSE(ReplaceText(0, 0, "x"));
  EXPECT_EQ(w->EntryText(), "behind");
}

// An application that stops answering gives negative results instead of a
// hang, and once it answers again so do we.
TEST(AXDesktop, StoppedApplicationGivesNegativeResults) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->FocusEntry());
  ASSERT_TRUE(w->SetEntryText("frozen"));
  ASSERT_EQ(supportOnceSettled({true, 6}), Support(true, 6));

  ASSERT_EQ(kill(w->Pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{w->Pid()};
  EXPECT_EQ(checkPolishSupport(), Support(false, 0));
  EXPECT_EQ(ReadValue(), Value("", false));
  EXPECT_FALSE(ReplaceText(0, 0, "x"));
  kill(w->Pid(), SIGCONT);

  EXPECT_EQ(supportOnceSettled({true, 6}), Support(true, 6));
  EXPECT_EQ(w->EntryText(), "frozen");
}

// The field reports success for an insertion it dropped: the deleted text
// comes back and the caret stands where it stood.
TEST(AXDesktop, DroppedInsertionIsUndone) {
  const std::string before = "Keep this: their going";
  FixtureWindow w({"filtered", before});
  ASSERT_TRUE(w.Ready());
  ASSERT_EQ(valueOnceSettled({before, true}), Value(before, true));
  ASSERT_EQ(supportOnceSettled({true, 22}), Support(true, 22));
  EXPECT_FALSE(ReplaceText(11, 11, "They're going!"));
  EXPECT_EQ(ReadValue(), Value(before, true));
  EXPECT_EQ(checkPolishSupport(), Support(true, 22));
  EXPECT_TRUE(ReplaceText(11, 11, "They're going."));
  EXPECT_EQ(ReadValue(), Value("Keep this: They're going.", true));
}

// A caller that stopped waiting never sees its edit land later, whether the
// edit was still queued behind a slow call or already under way.
TEST(AXDesktop, AbandonedReplacementNeverLands) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->FocusEntry());
  ASSERT_TRUE(w->SetEntryText("their going"));
  ASSERT_EQ(supportOnceSettled({true, 11}), Support(true, 11));
  struct Bound {
    Bound() { native::setCallerBoundForTesting(200ms); }
    ~Bound() { native::setCallerBoundForTesting(6s); }
  } bound;
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "queued behind a slow call" : "under way");
    ASSERT_EQ(kill(w->Pid(), SIGSTOP), 0);
    // Resumed well within the per-call timeout, so the calls waiting on the
    // application go on as if it had only been slow.
    std::thread resume([pid = w->Pid()] {
      std::this_thread::sleep_for(500ms);
      kill(pid, SIGCONT);
    });
    std::thread slow;
    if (queued) {
      slow = std::thread([] { checkPolishSupport(); });
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(ReplaceText(0, 11, "They're going."));
    resume.join();
    if (slow.joinable()) slow.join();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(w->EntryText(), "their going");
  }
  native::setCallerBoundForTesting(6s);
  EXPECT_EQ(valueOnceSettled({"their going", true}), Value("their going", true));
}

TEST(AXDesktop, EmptyFieldReadsAsEmptyText) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->FocusEntry());
  ASSERT_TRUE(w->SetEntryText(""));
  ASSERT_EQ(supportOnceSettled({true, 0}), Support(true, 0));
  EXPECT_EQ(ReadValue(), Value("", true));
}

TEST(AXDesktop, FocusedAccessorGoesThroughTheFocusedElement) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->FocusEntry());
  ASSERT_TRUE(w->SetEntryText("one two"));
  ASSERT_EQ(supportOnceSettled({true, 7}), Support(true, 7));
  std::unique_ptr<AXAccessor> a = std::make_unique<FocusedAccessor>();
  EXPECT_TRUE(a->ReplaceRange(4, 3, "three"));
  EXPECT_EQ(w->WaitEntryText("one three"), "one three");
  EXPECT_EQ(a->ReadValue(), Value("one three", true));
}

// ---- the text before the caret ----

using Before = std::optional<std::string>;

// Generous for a busy machine; the default bound is tested where the
// application cannot answer.
Before beforeOnceSettled(const Before& want, int chars = kBeforeCaretChars) {
  return testsupport::Eventually<Before>([chars] { return TextBeforeCaret(chars, 5s); }, want);
}

TEST(AXDesktop, TextBeforeTheCaretIsOnlyTheLastFewCharacters) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->FocusEntry());
  ASSERT_TRUE(w->SetEntryText("Dear Sir, the report 🎉"));  // caret at the end
  EXPECT_EQ(beforeOnceSettled("the report 🎉", 12), Before("the report 🎉"));
  EXPECT_EQ(TextBeforeCaret(100, 5s), Before("Dear Sir, the report 🎉"));

  keys({"Left", "Left"});
  EXPECT_EQ(beforeOnceSettled("the report", 10), Before("the report"));
  // A selection is replaced by what is typed: what stands before it counts.
  keys({"shift+Left", "shift+Left", "shift+Left"});
  EXPECT_EQ(beforeOnceSettled("the rep", 7), Before("the rep"));
  keys({"Home"});
  EXPECT_EQ(beforeOnceSettled(""), Before(""));

  ASSERT_TRUE(w->FocusView());
  ASSERT_TRUE(w->SetViewText("first line\n"));
  EXPECT_EQ(beforeOnceSettled("first line\n"), Before("first line\n"));
  ASSERT_TRUE(w->SetViewText(""));
  EXPECT_EQ(beforeOnceSettled(""), Before(""));
}

TEST(AXDesktop, NoTextBeforeTheCaretWhereNothingIsTyped) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"button"}, {"readonly", "fixed text"}, {"password", "secret"}}) {
    SCOPED_TRACE(args[0]);
    FixtureWindow w(args);
    ASSERT_TRUE(w.Ready());
    EXPECT_EQ(TextBeforeCaret(kBeforeCaretChars, 5s), std::nullopt);
  }
}

// An application that does not answer costs the bound and gives nothing.
TEST(AXDesktop, StoppedApplicationHasNoTextBeforeTheCaret) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->FocusEntry());
  ASSERT_TRUE(w->SetEntryText("frozen"));
  ASSERT_EQ(beforeOnceSettled("frozen"), Before("frozen"));
  ASSERT_EQ(kill(w->Pid(), SIGSTOP), 0);
  {
    struct Resume {
      pid_t pid;
      ~Resume() { kill(pid, SIGCONT); }
    } resume{w->Pid()};
    EXPECT_EQ(TextBeforeCaret(), std::nullopt);
    EXPECT_EQ(TextBeforeCaret(), std::nullopt);
  }
  EXPECT_EQ(beforeOnceSettled("frozen"), Before("frozen"));
}

// ---- whether typed text arrived ----

// Generous for a busy machine; the default budget is tested where the
// application cannot answer at all.
constexpr auto kPatient = 5s;

DeliveryCheck verifyOnceFocused(const std::string& typed, Delivery want) {
  DeliveryCheck got;
  auto until = std::chrono::steady_clock::now() + 5s;
  do {
    got = VerifyTyped(typed, kPatient);
    if (got.outcome == want) break;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  return got;
}

TEST(AXVerify, TextBeforeTheCaretIsDeliveredAndTextGoneIsNot) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->FocusEntry());
  ASSERT_TRUE(w->SetEntryText("Dear Sir, hello wörld."));  // caret at the end
  ASSERT_EQ(supportOnceSettled({true, 22}), Support(true, 22));
  EXPECT_EQ(verifyOnceFocused(" hello wörld.", Delivery::Delivered).outcome, Delivery::Delivered);
  EXPECT_EQ(VerifyTyped("Dear Sir, hello wörld.", kPatient).outcome, Delivery::Delivered);

  // Cleared behind our back, or holding something else.
  EXPECT_EQ(VerifyTyped(" hello wörld. Yours", kPatient).outcome, Delivery::NotDelivered);
  ASSERT_TRUE(w->SetEntryText(""));
  ASSERT_EQ(supportOnceSettled({true, 0}), Support(true, 0));
  EXPECT_EQ(VerifyTyped(" hello wörld.", kPatient).outcome, Delivery::NotDelivered);

  // Text after the caret is not what was typed last.
  ASSERT_TRUE(w->SetEntryText("hello there"));
  keys({"Home"});
  ASSERT_EQ(supportOnceSettled({true, 0}), Support(true, 0));
  EXPECT_EQ(VerifyTyped("hello", kPatient).outcome, Delivery::NotDelivered);
}

TEST(AXVerify, MultiLineTextInAView) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->FocusView());
  ASSERT_TRUE(w->SetViewText("first line\nsecond line\n"));
  ASSERT_EQ(supportOnceSettled({true, 23}), Support(true, 23));
  EXPECT_EQ(verifyOnceFocused("line\nsecond line\n", Delivery::Delivered).outcome,
            Delivery::Delivered);
}

TEST(AXVerify, ReadOnlyEntryIsNotDelivered) {
  FixtureWindow w({"readonly", "fixed text"});
  ASSERT_TRUE(w.Ready());
  ASSERT_EQ(valueOnceSettled({"fixed text", true}), Value("fixed text", true));
  DeliveryCheck c = VerifyTyped("Hello world.", kPatient);
  EXPECT_EQ(c.outcome, Delivery::NotDelivered);
  EXPECT_EQ(c.why, "");
}

TEST(AXVerify, ElementsThatCannotTellAreUnverifiable) {
  {
    // Its accessible text is the mask, and it is nobody's business anyway.
    FixtureWindow w({"password", "secret"});
    ASSERT_TRUE(w.Ready());
    DeliveryCheck c = verifyOnceFocused("secret", Delivery::Unverifiable);
    EXPECT_EQ(c.outcome, Delivery::Unverifiable);
    EXPECT_EQ(c.why, "a password field");
  }
  {
    FixtureWindow w({"button"});
    ASSERT_TRUE(w.Ready());
    DeliveryCheck c = VerifyTyped("Hello", kPatient);
    EXPECT_EQ(c.outcome, Delivery::Unverifiable);
    EXPECT_EQ(c.why, "no accessible text");
  }
}

// xterm is not on the accessibility bus: what was typed there cannot be told,
// which is no failure, whatever a text field behind it holds.
TEST(AXVerify, TerminalIsUnverifiable) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->FocusEntry());
  ASSERT_TRUE(w->SetEntryText("behind"));
  ASSERT_EQ(supportOnceSettled({true, 6}), Support(true, 6));
  auto term = testsupport::ChildProcess::Spawn({"xterm", "-name", "kelo-verify-term"});
  ASSERT_TRUE(term) << term.error().message();
  ASSERT_EQ(RunCommand({"timeout", "10", "xdotool", "search", "--sync", "--classname",
                        "kelo-verify-term", "windowactivate", "--sync", "%1"}),
            0);
  ASSERT_EQ(supportOnceSettled({false, 0}), Support(false, 0));
  DeliveryCheck c = VerifyTyped("Hello", kPatient);
  EXPECT_EQ(c.outcome, Delivery::Unverifiable);
  EXPECT_EQ(c.why, "no accessible text");
}

// An application that does not answer costs the budget and no more, and is
// not blamed; one that went away is not blamed either.
TEST(AXVerify, StoppedOrVanishedApplicationIsUnverifiable) {
  auto w = window();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->FocusEntry());
  ASSERT_TRUE(w->SetEntryText("frozen"));
  ASSERT_EQ(supportOnceSettled({true, 6}), Support(true, 6));
  ASSERT_EQ(kill(w->Pid(), SIGSTOP), 0);
  {
    struct Resume {
      pid_t pid;
      ~Resume() { kill(pid, SIGCONT); }
    } resume{w->Pid()};
    EXPECT_EQ(VerifyTyped("Hello").outcome, Delivery::Unverifiable);
    EXPECT_EQ(VerifyTyped("frozen").outcome, Delivery::Unverifiable);
  }
  EXPECT_EQ(verifyOnceFocused("frozen", Delivery::Delivered).outcome, Delivery::Delivered);

  w.reset();
  DeliveryCheck c = VerifyTyped("frozen", kPatient);
  EXPECT_NE(c.outcome, Delivery::Delivered);
}

}  // namespace
}  // namespace ax
