// Text replacement against a simulated field that both the accessibility
// fake and the keyboard fake act on, so every test checks what the field
// finally holds, and that the text typed before the dictation is untouched.
#include "replace/replace.h"

#include <gtest/gtest.h>
#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "base/utf8.h"

namespace replace {
namespace {

using namespace std::chrono_literals;
namespace utf8 = base::utf8;

// A text field with a caret and a selection. Shift+Left moves by grapheme
// clusters over the whole value, as applications do, so a selection that
// counts wrongly reaches into the text before the dictation.
class Field : public ax::AXAccessor, public inject::KeyInjector {
 public:
  // The caret starts at the end with nothing selected, as it stands right after typing. The
  // initialisers rely on the declaration order text_, caret_, anchor_, since each reads the one
  // before it.
  explicit Field(const std::string& value)
      : text_(utf8::ToRunes(value)), caret_(text_.size()), anchor_(caret_) {}

  // Faults.
  bool refuseReplace = false;  // ReplaceRange changes nothing and says so
  bool unreadable = false;     // ReadValue fails
  // Reads fail once ReplaceRange has been called at all; a refused call counts too, because
  // replaces_ counts attempts.
  bool unreadableAfterReplace = false;
  int refuseReplaceAt = -1;  // the ReplaceRange call with this index is refused

  std::pair<std::string, bool> ReadValue() override {
    std::lock_guard<std::mutex> l(m_);
    if (unreadable || (unreadableAfterReplace && replaces_ > 0)) return {"", false};
    return {utf8::FromRunes(text_), true};
  }
  bool ReplaceRange(int64_t loc, int64_t len, const std::string& s) override {
    std::lock_guard<std::mutex> l(m_);
    int index = replaces_++;
    if (refuseReplace || index == refuseReplaceAt) return false;
    if (loc < 0 || len < 0 || static_cast<size_t>(loc + len) > text_.size()) return false;
    auto r = utf8::ToRunes(s);
    text_.replace(loc, len, r);
    caret_ = anchor_ = loc + r.size();
    return true;
  }
  void TypeString(std::string_view s) override {
    std::lock_guard<std::mutex> l(m_);
    calls_.push_back("type:" + std::string(s));
    auto r = utf8::ToRunes(s);
    size_t from = std::min(caret_, anchor_), to = std::max(caret_, anchor_);
    text_.replace(from, to - from, r);
    caret_ = anchor_ = from + r.size();
  }
  void Backspace(int) override { ADD_FAILURE() << "replacement never deletes"; }
  void ShiftLeftN(int n) override {
    std::lock_guard<std::mutex> l(m_);
    calls_.push_back("shiftleft:" + std::to_string(n));
    for (int i = 0; i < n && caret_ > 0; ++i) caret_ = previousBoundary(caret_);
  }
  std::string FrontmostBundleID() override { return windowClass; }
  std::optional<ax::FocusKind> Kind() override { return kind; }
  std::string windowClass = "app";
  std::optional<ax::FocusKind> kind;

  std::string Value() {
    std::lock_guard<std::mutex> l(m_);
    return utf8::FromRunes(text_);
  }
  std::string Selected() {
    std::lock_guard<std::mutex> l(m_);
    size_t from = std::min(caret_, anchor_), to = std::max(caret_, anchor_);
    return utf8::FromRunes(text_.substr(from, to - from));
  }
  // Only keyboard actions are logged, never ReplaceRange, so an empty list proves that the
  // accessibility path did all the work. Returned as a copy because CommitStream may be typing on
  // another thread.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> l(m_);
    return calls_;
  }

 private:
  // Finds the start of the grapheme cluster before code point index at; the caller holds m_. ICU
  // works in UTF-16 offsets, so the index is converted there and back: in "a👍🏽" index 3 becomes
  // offset 5, the boundary before it is offset 1, and that is index 1 again.
  size_t previousBoundary(size_t at) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF32(
        reinterpret_cast<const UChar32*>(text_.data()), static_cast<int32_t>(text_.size()));
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), err));
    it->setText(u);
    int32_t b = it->preceding(u.moveIndex32(0, static_cast<int32_t>(at)));
    return b == icu::BreakIterator::DONE ? 0 : static_cast<size_t>(u.countChar32(0, b));
  }

  std::mutex m_;
  std::u32string text_;
  size_t caret_, anchor_;
  int replaces_ = 0;
  std::vector<std::string> calls_;
};

// Eleven code points; kLoc and the literal 11 in later tests depend on this length.
const std::string kBefore = "Keep this: ";

struct OneShotCase {
  const char* name;
  std::string dictated, answer;
  bool axAvailable;
  std::optional<Capability> remembered;
  // Applied to the field before Prepare; nullptr leaves the field healthy.
  void (*fault)(Field&);
  bool wantKeyboard;  // the answer went in by Shift+Left and typing
  // Empty means that nothing may have been remembered for the application, which is not the same
  // as remembering the keyboard.
  std::optional<Capability> wantKnown;
};

// The rows separate what is used from what is learned. A field that cannot be read at preparation
// goes by keyboard but records nothing, while a refused replacement, or one that changes nothing
// because the answer is identical, records Keyboard. A remembered path overrides axAvailable in
// both directions.
const OneShotCase kOneShot[] = {
    {"accessibility",
     "their going home",
     "They're going home.",
     true,
     {},
     nullptr,
     false,
     Capability::AX},
    {"no accessibility", "their going home", "They're going home.", false, {}, nullptr, true, {}},
    {"remembered keyboard wins", "a b", "A B.", true, Capability::Keyboard, nullptr, true,
     Capability::Keyboard},
    {"remembered accessibility wins", "a b", "A B.", false, Capability::AX, nullptr, false,
     Capability::AX},
    {"identical answer",
     "Fine as it is.",
     "Fine as it is.",
     true,
     {},
     nullptr,
     true,
     Capability::Keyboard},
    {"unreadable at preparation",
     "a b",
     "A B.",
     true,
     {},
     [](Field& f) { f.unreadable = true; },
     true,
     {}},
    {"refused",
     "their going home",
     "They're going home.",
     true,
     {},
     [](Field& f) { f.refuseReplace = true; },
     true,
     Capability::Keyboard},
    // The field took a shorter answer but cannot be read back: selecting the
    // dictated text's length again would reach into "Keep this: ".
    {"unreadable after replacing",
     "one two three four five six",
     "Six.",
     true,
     {},
     [](Field& f) { f.unreadableAfterReplace = true; },
     true,
     Capability::Keyboard},
    {"clusters on the keyboard path",
     "e\u0301te\u0301 👍🏽 👨‍👩‍👧 🇫🇷❤️ done",
     "Été 👍🏽 👨‍👩‍👧 🇫🇷❤️.",
     false,
     {},
     nullptr,
     true,
     {}},
    {"clusters after a refused replacement",
     "🇫🇷🇩🇪 n\u0303",
     "Ñ",
     true,
     {},
     [](Field& f) { f.refuseReplace = true; },
     true,
     Capability::Keyboard},
};

TEST(Replace, OneShotPutsTheAnswerWhereTheDictationWas) {
  for (const auto& c : kOneShot) {
    SCOPED_TRACE(c.name);
    Field f(kBefore + c.dictated);
    if (c.fault) c.fault(f);
    Classifier cl;
    if (c.remembered) cl.Known["app"] = *c.remembered;
    auto p = Prepare("app", static_cast<int64_t>(utf8::RuneCount(kBefore)), c.axAvailable,
                     c.dictated, f, f, cl);
    // Checked between the two calls because the keyboard path selects the dictation already in
    // Prepare, before an answer exists.
    if (std::holds_alternative<KeyboardPrepared>(p)) {
      EXPECT_EQ(f.Selected(), c.dictated) << "selected while the model works";
    } else {
      EXPECT_EQ(f.Selected(), "") << "the accessibility path leaves the field alone";
    }
    Commit("app", p, c.answer, f, f, cl);
    f.unreadable = false;
    f.unreadableAfterReplace = false;
    EXPECT_EQ(f.Value(), kBefore + c.answer);
    // Judged by what was typed, not by the prepared variant: the "refused" row can prepare for
    // accessibility and still end on the keyboard.
    EXPECT_EQ(!f.Calls().empty(), c.wantKeyboard);
    if (c.wantKnown) {
      // The count comes first because operator[] would insert a default entry and hide a missing
      // one.
      ASSERT_EQ(cl.Known.count("app"), 1u);
      EXPECT_EQ(cl.Known["app"], *c.wantKnown);
    } else {
      EXPECT_EQ(cl.Known.count("app"), 0u);
    }
  }
}

// A remembered accessibility path with no caret found for this dictation
// (the location is then 0) must not replace the start of the field.
TEST(Replace, AccessibilityOnlyWhereTheRangeHoldsTheDictation) {
  // The field holds 22 code points and the dictation starts at 11. Locations 0 and 3 lie inside
  // the field but hold other text; -1 and 1000 lie outside it. All four must fall back to the
  // keyboard.
  for (int64_t loc : {int64_t{0}, int64_t{3}, int64_t{-1}, int64_t{1000}}) {
    SCOPED_TRACE(loc);
    Field f(kBefore + "their going");
    Classifier cl;
    // Without this entry, the false passed to Prepare would rule accessibility out and the range
    // check would go untested.
    cl.Known["app"] = Capability::AX;
    auto p = Prepare("app", loc, false, "their going", f, f, cl);
    EXPECT_TRUE(std::holds_alternative<KeyboardPrepared>(p));
    Commit("app", p, "They're going.", f, f, cl);
    EXPECT_EQ(f.Value(), kBefore + "They're going.");
  }
}

// The last typed keys may still be on their way to the application when the
// replacement starts: the accessibility path waits for them rather than
// giving up on a field that is merely behind.
TEST(Replace, AccessibilityWaitsForTheLastTypedKeys) {
  Field f(kBefore + "their goin");
  // Types the missing "g" while Prepare is already running on the test's thread; the field's mutex
  // keeps the two apart.
  std::thread late([&] {
    std::this_thread::sleep_for(100ms);
    f.TypeString("g");
  });
  Classifier cl;
  auto p =
      Prepare("app", static_cast<int64_t>(utf8::RuneCount(kBefore)), true, "their going", f, f, cl);
  late.join();
  EXPECT_TRUE(std::holds_alternative<AXPrepared>(p));
  Commit("app", p, "They're going.", f, f, cl);
  EXPECT_EQ(f.Value(), kBefore + "They're going.");
  EXPECT_EQ(cl.Known["app"], Capability::AX);
}

TEST(Replace, AFailedAttemptIsRememberedForTheNextDictation) {
  Classifier cl;
  Field f(kBefore + "first");
  f.refuseReplace = true;
  // Prepare runs first, as an argument. The refused replacement then makes Commit type the answer
  // and store Keyboard in cl, which the next field shares.
  Commit("app", Prepare("app", 11, true, "first", f, f, cl), "First.", f, f, cl);
  EXPECT_EQ(f.Value(), kBefore + "First.");

  Field g("second");  // accessibility works now, but the keyboard path is remembered
  auto p = Prepare("app", 0, true, "second", g, g, cl);
  EXPECT_TRUE(std::holds_alternative<KeyboardPrepared>(p));
  Commit("app", p, "Second.", g, g, cl);
  EXPECT_EQ(g.Value(), "Second.");
  EXPECT_EQ(cl.Known["app"], Capability::Keyboard);

  // Known is keyed by application, so "other" has no entry and the available accessibility path is
  // taken.
  Field h("third");  // other applications are not affected
  EXPECT_TRUE(std::holds_alternative<AXPrepared>(Prepare("other", 0, true, "third", h, h, cl)));
}

TEST(Replace, NothingDictatedNothingDone) {
  Field f("untouched");
  Classifier cl;
  auto p = Prepare("app", 9, true, "", f, f, cl);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(p));
  Commit("app", p, "answer", f, f, cl);
  base::Channel<std::string> pieces(16);
  base::Channel<base::Error> errors(1);
  // The channel stays open with one piece in it: the call below must return true without
  // receiving, so the piece is still there afterwards.
  pieces.TrySend("never read");
  EXPECT_TRUE(
      CommitStream(base::Context::Background(), "app", p, pieces, errors, "", {}, 0, f, f, cl));
  EXPECT_EQ(pieces.Size(), 1u);
  EXPECT_EQ(f.Value(), "untouched");
  EXPECT_TRUE(f.Calls().empty());
  EXPECT_TRUE(cl.Known.empty());
}

// The expected number is the count of grapheme clusters that begin inside the text. A leading mark
// or joiner belongs to a cluster that begins earlier, and a press for it would select the user's
// own character.
TEST(Replace, SelectionNeverTakesACharacterTypedBefore) {
  struct {
    const char* text;
    int presses;
  } cases[] = {
      {"abc", 3},
      {"e\u0301", 1},
      {"👍🏽", 1},
      {"👨‍👩‍👧", 1},
      {"🇫🇷🇩🇪", 2},
      {"❤️", 1},
      {"\r\n", 1},
      {"\u0301x", 1},     // the accent joins what the user typed
                          // before: left alone
      {"\u200d👧 hi", 4},  // so does a joiner
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SelectionPresses(c.text), c.presses);
  }
  // In a field: the user's "e" before a dictation that starts with an accent.
  Field f("e\u0301 ok");
  Classifier cl;
  // Three presses cover "k", "o" and the space, moving the caret from 5 to 2. A fourth would jump
  // over the accent and the "e" together to 0, and typing would then erase the user's letter.
  Commit("app", Prepare("app", 1, false, "\u0301 ok", f, f, cl), " fine", f, f, cl);
  EXPECT_EQ(f.Value(), "e\u0301 fine");
}

// Streaming: CommitStream runs on its own thread against a fake clock.
class Stream : public ::testing::Test {
 protected:
  // p and dictated are copied, but f is held by reference, so a test must collect Result() before
  // its field goes out of scope.
  void Start(Field& f, const PrepareResult& p, const std::string& dictated) {
    result_ = std::async(std::launch::async, [this, &f, p, dictated] {
      return CommitStream(ctx_, "app", p, pieces_, errors_, dictated, {}, 0, f, f, cl_, clock_);
    });
  }
  // Waits (bounded) for the grace timer to be running.
  void WaitForTimer() {
    // Up to a second of real time. Tests call this before Advance, so that the fake time passes
    // while the grace timer is running. A failed ASSERT leaves only this helper, not the test.
    for (int i = 0; i < 500 && clock_.Pending() == 0; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(clock_.Pending(), 1u);
  }
  static bool Eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 500; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return cond();
  }
  // To be called once per Start, since get() empties the future. On a timeout the context is
  // cancelled first, because get() would otherwise block for good on a stuck run.
  bool Result() {
    if (result_.wait_for(5s) != std::future_status::ready) {
      cancel_();
      ADD_FAILURE() << "CommitStream did not return";
      return result_.get();
    }
    return result_.get();
  }
  // Ends a run that a test left behind before the members it uses are destroyed. After Result()
  // the future is no longer valid and there is nothing to wait for.
  void TearDown() override {
    cancel_();
    pieces_.Close();
    if (result_.valid()) result_.wait();
  }

  // Moves only on Advance, so the grace period cannot run out by itself on a slow machine.
  base::FakeClock clock_;
  Classifier cl_;
  base::Channel<std::string> pieces_{16};
  base::Channel<base::Error> errors_{1};
  // Must stay above ctx_ and cancel_, which are initialised from it.
  std::pair<base::Context, base::CancelFunc> cc_ = base::WithCancel(base::Context::Background());
  base::Context ctx_ = cc_.first;
  base::CancelFunc cancel_ = cc_.second;
  std::future<bool> result_;
};

const std::string kDictated = "the dictated words";
// Text follows the dictation, so a replacement of the wrong length shows. Keyboard tests leave the
// tail out, because Shift+Left selects backwards from the caret at the end.
const std::string kField = kBefore + kDictated + " and after";
const int64_t kLoc = 11;

// An accessibility preparation with the caret after the dictated text.
PrepareResult axPrepared(Field& f, Classifier& cl) {
  return Prepare("app", kLoc, true, kDictated, f, f, cl);
}

TEST_F(Stream, EightyCodePointsAreWrittenWithoutWaitingForTheGrace) {
  Field f(kField);
  Start(f, axPrepared(f, cl_), kDictated);
  // Neither piece reaches 80 alone; together they make 90. The clock is never advanced, so only
  // the length can trigger the write.
  const std::string a(50, 'a'), b(40, 'b');
  pieces_.TrySend(a);
  pieces_.TrySend(b);
  EXPECT_TRUE(Eventually([&] { return f.Value() == kBefore + a + b + " and after"; }));
  pieces_.TrySend("!");
  pieces_.Close();
  EXPECT_TRUE(Result());
  EXPECT_EQ(f.Value(), kBefore + a + b + "!" + " and after");
  EXPECT_EQ(cl_.Known["app"], Capability::AX);
}

TEST_F(Stream, AfterTheGraceWhatCameIsWrittenAndThenEachPieceAtOnce) {
  Field f(kField);
  Start(f, axPrepared(f, cl_), kDictated);
  WaitForTimer();
  pieces_.TrySend("The");
  // Real time, giving CommitStream the chance to write too early; the fake clock stands still
  // meanwhile.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.Value(), kField) << "short text waits for the grace period";
  clock_.Advance(350ms);
  EXPECT_TRUE(Eventually([&] { return f.Value() == kBefore + "The and after"; }));
  pieces_.TrySend(" words.");
  EXPECT_TRUE(Eventually([&] { return f.Value() == kBefore + "The words. and after"; }));
  pieces_.Close();
  EXPECT_TRUE(Result());
}

TEST_F(Stream, AfterAnEmptyGraceTheFirstPieceIsWrittenAtOnce) {
  Field f(kBefore + kDictated);
  // Forces the typing path although accessibility is reported as available.
  cl_.Known["app"] = Capability::Keyboard;
  Start(f, Prepare("app", kLoc, true, kDictated, f, f, cl_), kDictated);
  WaitForTimer();
  // The grace ends with nothing received, so "Late" has to appear without another Advance despite
  // being far below 80 code points.
  clock_.Advance(400ms);
  pieces_.TrySend("Late");
  EXPECT_TRUE(Eventually([&] { return f.Value() == kBefore + "Late"; }));
  pieces_.TrySend(" answer.");
  pieces_.Close();
  EXPECT_TRUE(Result());
  EXPECT_EQ(f.Value(), kBefore + "Late answer.");
}

TEST_F(Stream, EndsWithoutText) {
  struct {
    const char* name;
    bool error, keyboard, want;
  } cases[] = {
      {"closed, accessibility", false, false, true},
      {"closed, keyboard: the dictation stays selected", false, true, true},
      {"error before any text", true, false, false},
      {"error before any text, keyboard", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Field f(c.keyboard ? kBefore + kDictated : kField);
    Classifier cl;
    base::Channel<std::string> pieces(16);
    base::Channel<base::Error> errors(1);
    // Queued before the channel is closed, so both are ready when CommitStream starts; the
    // expected false shows that the error is not mistaken for a normal end.
    if (c.error) errors.TrySend(base::Error("polish: 500 Internal Server Error"));
    pieces.Close();
    auto p = Prepare("app", kLoc, !c.keyboard, kDictated, f, f, cl);
    EXPECT_EQ(CommitStream(base::Context::Background(), "app", p, pieces, errors, kDictated, {}, 0,
                           f, f, cl, clock_),
              c.want);
    EXPECT_EQ(f.Value(), c.keyboard ? kBefore + kDictated : kField);
    // On the keyboard path the selection made by Prepare stays, so the user still sees the
    // dictation marked.
    EXPECT_EQ(f.Selected(), c.keyboard ? kDictated : "");
  }
}

TEST_F(Stream, CancelledAfterTheFirstWriteRestoresTheDictation) {
  Field f(kField);
  Start(f, axPrepared(f, cl_), kDictated);
  pieces_.TrySend(std::string(80, 'x'));
  EXPECT_TRUE(Eventually([&] { return f.Value() != kField; }));
  pieces_.TrySend("y");
  // No other text in this field contains a "y", so finding one proves that the second piece was
  // written. The restore then has to cover both writes, 81 code points.
  EXPECT_TRUE(Eventually([&] { return f.Value().find('y') != std::string::npos; }));
  cancel_();
  EXPECT_FALSE(Result());
  EXPECT_EQ(f.Value(), kField);
}

TEST_F(Stream, BrokenOffAnswer) {
  struct {
    const char* name;
    bool keyboard;
    int refuseAt;  // the field refuses this replacement
    std::string want;
  } cases[] = {
      {"accessibility: the dictation comes back", false, -1, kField},
      {"keyboard: the dictation comes back", true, -1, kField.substr(0, kField.size() - 10)},
      // The second piece is refused: the restore must not count it.
      {"accessibility, a piece refused", false, 1, kField},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Field f(c.keyboard ? kBefore + kDictated : kField);
    f.refuseReplaceAt = c.refuseAt;
    Classifier cl;
    base::Channel<std::string> pieces(16);
    base::Channel<base::Error> errors(1);
    pieces.TrySend(std::string(80, 'x'));
    pieces.TrySend("y");
    errors.TrySend(base::Error("polish: stream error"));
    pieces.Close();
    auto p = Prepare("app", kLoc, !c.keyboard, kDictated, f, f, cl);
    EXPECT_FALSE(CommitStream(base::Context::Background(), "app", p, pieces, errors, kDictated, {},
                              0, f, f, cl, clock_));
    EXPECT_EQ(f.Value(), c.want);
  }
}

// The user moved to another field after the first write: the restore must
// not replace text there that was never the answer.
TEST_F(Stream, CancelledAfterTheFocusMovedLeavesTheOtherFieldAlone) {
  Field f(kField);
  Start(f, axPrepared(f, cl_), kDictated);
  pieces_.TrySend(std::string(80, 'x'));
  EXPECT_TRUE(Eventually([&] { return f.Value() != kField; }));
  const std::string other = "Another field the user now types in, long enough";
  f.ReplaceRange(0, static_cast<int64_t>(utf8::RuneCount(f.Value())), other);
  cancel_();
  EXPECT_FALSE(Result());
  EXPECT_EQ(f.Value(), other);
}

// What the model sent is not what is written: controls go, and a line break
// is a Return only where the focused field takes lines and is no terminal.
TEST(Answer, FilterAndLineBreaks) {
  struct Case {
    const char* name;
    std::string in, newline, space;
  };
  const Case cases[] = {
      {"plain", "There is a cat.", "There is a cat.", "There is a cat."},
      {"command line", "\ntouch /tmp/x\n", "\ntouch /tmp/x\n", " touch /tmp/x "},
      {"CR, CRLF, LF", "a\rb\r\nc\nd", "a\nb\nc\nd", "a b c d"},
      {"separators", "a\u2028b\u2029c\u0085d", "a\nb\nc\nd", "a b c d"},
      {"tabs and feeds", "a\tb\vc\fd", "a b c d", "a b c d"},
      {"escape and bell", "\x1b[2J\x1b]0;t\x07ok", "[2J]0;tok", "[2J]0;tok"},
      {"NUL", std::string("one\0two", 7), "onetwo", "onetwo"},
      {"bidi", "abc\u202Efed\u200F\u2066x", "abcfedx", "abcfedx"},
      {"C1", "a\u009bb", "ab", "ab"},
      {"invalid UTF-8",
       "a\xff"
       "b",
       "a\uFFFDb", "a\uFFFDb"},
      {"emoji kept", "ok \u2764\uFE0F \U0001F468\u200D\U0001F469",
       "ok \u2764\uFE0F \U0001F468\u200D\U0001F469", "ok \u2764\uFE0F \U0001F468\u200D\U0001F469"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AnswerFilter(LineBreak::kNewline).Feed(c.in), c.newline);
    EXPECT_EQ(AnswerFilter(LineBreak::kSpace).Feed(c.in), c.space);
    // Piece by piece, split anywhere, the same: a CRLF across two pieces too.
    for (size_t cut = 1; cut < c.in.size(); ++cut) {
      AnswerFilter f(LineBreak::kNewline);
      std::string a = c.in.substr(0, cut), b = c.in.substr(cut);
      if (!utf8::Valid(a) && utf8::Valid(c.in)) continue;  // pieces are whole code points
      std::string out = f.Feed(a);
      out += f.Feed(b);
      EXPECT_EQ(out, c.newline) << cut;
    }
  }

  using K = std::optional<ax::FocusKind>;
  struct Target {
    const char* name;
    K kind;
    std::string windowClass;
    LineBreak want;
  };
  const Target targets[] = {
      {"multi-line field", ax::FocusKind{.multiLine = true}, "Gedit", LineBreak::kNewline},
      {"single-line entry", ax::FocusKind{}, "Firefox", LineBreak::kSpace},
      {"terminal by role", ax::FocusKind{.multiLine = true, .terminal = true}, "Foo",
       LineBreak::kSpace},
      {"terminal by class", ax::FocusKind{.multiLine = true}, "Gnome-terminal", LineBreak::kSpace},
      {"xterm, not on the bus", std::nullopt, "XTerm", LineBreak::kSpace},
      {"kitty", std::nullopt, "kitty", LineBreak::kSpace},
      {"unknown, not on the bus", std::nullopt, "SomeApp", LineBreak::kSpace},
      {"no window", std::nullopt, "", LineBreak::kSpace},
      {"Obsidian, not on the bus", std::nullopt, "obsidian", LineBreak::kNewline},
      {"Obsidian in a one-line field", ax::FocusKind{}, "obsidian", LineBreak::kSpace},
  };
  for (const auto& t : targets)
    EXPECT_EQ(KeyboardLineBreak(t.kind, t.windowClass), t.want) << t.name;
}

// An answer meant to run a command in a terminal: on the keyboard path no
// line break reaches it, on the accessibility path it is text in the field,
// and the written count matches what the field holds.
TEST(Answer, WrittenAsFilteredOnEitherPath) {
  const std::string hostile = std::string("\ntouch /tmp/x\n\x1b[A\0tail", 22);
  for (bool keyboard : {true, false}) {
    SCOPED_TRACE(keyboard ? "keyboard" : "accessibility");
    Field f(kBefore + kDictated);
    f.windowClass = "XTerm";
    Classifier cl;
    auto p = Prepare("app", kLoc, !keyboard, kDictated, f, f, cl);
    Commit("app", p, hostile, f, f, cl);
    EXPECT_EQ(f.Value(), kBefore + (keyboard ? " touch /tmp/x [Atail" : "\ntouch /tmp/x\n[Atail"));
    for (const auto& call : f.Calls()) EXPECT_EQ(call.find('\x1b'), std::string::npos) << call;
  }
  // Streamed with a NUL in the middle: the restore after an error takes
  // exactly what was written, not a character of the user's more.
  Field f(kField);
  Classifier cl;
  base::Channel<std::string> pieces(16);
  base::Channel<base::Error> errors(1);
  pieces.TrySend(std::string(80, 'x'));
  pieces.TrySend(std::string("a\0b\x1b", 4));
  errors.TrySend(base::Error("polish: stream error"));
  pieces.Close();
  base::FakeClock clock;
  auto p = Prepare("app", kLoc, true, kDictated, f, f, cl);
  EXPECT_FALSE(CommitStream(base::Context::Background(), "app", p, pieces, errors, kDictated, {}, 0,
                            f, f, cl, clock));
  EXPECT_EQ(f.Value(), kField);
}

TEST_F(Stream, IdenticalFirstWriteGoesOnByKeyboard) {
  Field f(kBefore + kDictated);
  Start(f, axPrepared(f, cl_), kDictated);
  pieces_.TrySend(kDictated);
  // The piece has 18 code points, too few to be written before the grace ends, so the timer is
  // still running here.
  WaitForTimer();
  clock_.Advance(350ms);
  // A logged key action shows that the run has left accessibility: replacing the text with itself
  // changes nothing that could be read back as success. The "." must then follow by keyboard.
  EXPECT_TRUE(Eventually([&] { return !f.Calls().empty(); }));
  pieces_.TrySend(".");
  pieces_.Close();
  EXPECT_TRUE(Result());
  EXPECT_EQ(f.Value(), kBefore + kDictated + ".");
  EXPECT_EQ(cl_.Known["app"], Capability::Keyboard);
}

}  // namespace
}  // namespace replace
