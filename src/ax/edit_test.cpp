// The whole-or-nothing replacement against a field that fails on cue, and a
// caller that gives up in the middle of the job.
#include "ax/edit.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/utf8.h"

namespace ax {
namespace {

namespace utf8 = base::utf8;

class FakeText : public TextOps {
 public:
  explicit FakeText(const std::string& v) : value(utf8::ToRunes(v)), caret(value.size()) {}

  std::u32string value;
  size_t caret;
  std::string failOn;            // this call fails and changes nothing
  std::string dropOn;            // this call says it worked and changes nothing
  std::function<void()> during;  // runs inside the call named by duringOn
  std::string duringOn;
  bool unreadableAfterEdit = false;

  std::optional<std::string> Read() override {
    if (!step("read")) return std::nullopt;
    if (unreadableAfterEdit && edited_) return std::nullopt;
    return utf8::FromRunes(value);
  }
  std::optional<int> Caret() override { return static_cast<int>(caret); }
  bool SetCaret(int at) override {
    if (!step("caret")) return false;
    caret = static_cast<size_t>(at);
    return true;
  }
  bool Select(int, int end) override {
    if (!step("select")) return false;
    caret = static_cast<size_t>(end);
    return true;
  }
  bool Delete(int start, int end) override {
    if (!step("delete")) return false;
    if (dropped("delete")) return true;
    value.erase(start, end - start);
    caret = static_cast<size_t>(start);
    edited_ = true;
    return true;
  }
  bool Insert(int at, const std::string& s) override {
    if (!step("insert")) return false;
    if (dropped("insert")) return true;
    auto r = utf8::ToRunes(s);
    value.insert(static_cast<size_t>(at), r);
    caret = at + r.size();
    edited_ = true;
    return true;
  }
  std::string Value() const { return utf8::FromRunes(value); }

 private:
  bool step(const std::string& name) {
    if (name == duringOn && during) std::exchange(during, nullptr)();
    if (name == failOn) {
      failOn.clear();
      return false;
    }
    return true;
  }
  bool dropped(const std::string& name) {
    if (name != dropOn) return false;
    dropOn.clear();
    return true;
  }
  bool edited_ = false;
};

TEST(ReplaceWhole, ReplacesAndLeavesTheCaretAfter) {
  struct {
    std::string before;
    int64_t loc, len;
    std::string text, want;
  } cases[] = {
      {"Keep this: their going", 11, 11, "They're going.", "Keep this: They're going."},
      {"a😀b", 1, 1, "é", "aéb"},
      {"abc", 3, 0, "!", "abc!"},
      {"abc", 0, 3, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    FakeText f(c.before);
    EditGate gate;
    EXPECT_EQ(ReplaceWhole(f, c.loc, c.len, c.text, gate), 1);
    EXPECT_EQ(f.Value(), c.want);
    EXPECT_EQ(f.caret, c.loc + utf8::RuneCount(c.text));
  }
}

TEST(ReplaceWhole, AFailureLeavesTheFieldAsItWas) {
  const std::string before = "Keep this: their going and more";
  struct {
    const char* name;
    std::function<void(FakeText&)> fault;
  } cases[] = {
      {"select refused", [](FakeText& f) { f.failOn = "select"; }},
      {"delete refused", [](FakeText& f) { f.failOn = "delete"; }},
      {"insert refused after the delete", [](FakeText& f) { f.failOn = "insert"; }},
      {"insert silently dropped", [](FakeText& f) { f.dropOn = "insert"; }},
      {"delete silently dropped", [](FakeText& f) { f.dropOn = "delete"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeText f(before);
    f.caret = 22;  // after "their going"
    c.fault(f);
    EditGate gate;
    EXPECT_EQ(ReplaceWhole(f, 11, 11, "They're going.", gate), 0);
    EXPECT_EQ(f.Value(), before);
    EXPECT_EQ(f.caret, 22u);
  }
}

// Every call said it worked and nothing can be read to say otherwise: the
// edit is reported as made, so a caller does not select text that is gone.
TEST(ReplaceWhole, UnverifiableEditIsTakenAtItsWord) {
  FakeText f("Keep this: their going");
  f.unreadableAfterEdit = true;
  EditGate gate;
  EXPECT_EQ(ReplaceWhole(f, 11, 11, "Theirs.", gate), 1);
  EXPECT_EQ(f.Value(), "Keep this: Theirs.");
}

TEST(ReplaceWhole, RangeOutsideTheTextIsRefusedUntouched) {
  for (auto [loc, len] : {std::pair<int64_t, int64_t>{4, 0}, {1, 3}, {-1, 1}, {0, -1}}) {
    FakeText f("abc");
    EditGate gate;
    EXPECT_EQ(ReplaceWhole(f, loc, len, "x", gate), 0);
    EXPECT_EQ(f.Value(), "abc");
  }
}

TEST(ReplaceWhole, AnAbandonedJobChangesNothing) {
  // Given up before the job began: not a single call.
  {
    FakeText f("abc");
    f.failOn = "read";  // would show as a failed read if the job ran at all
    EditGate gate;
    EXPECT_TRUE(gate.Abandon());
    EXPECT_EQ(ReplaceWhole(f, 0, 3, "xyz", gate), 0);
    EXPECT_EQ(f.failOn, "read");
  }
  // Given up during each step: whatever was done is undone.
  for (const char* during : {"read", "select", "delete", "insert", "caret"}) {
    SCOPED_TRACE(during);
    FakeText f("Keep this: their going");
    EditGate gate;
    f.duringOn = during;
    f.during = [&] { EXPECT_FALSE(gate.Abandon()); };
    EXPECT_EQ(ReplaceWhole(f, 11, 11, "They're going.", gate), 0);
    EXPECT_EQ(f.Value(), "Keep this: their going");
    EXPECT_EQ(f.caret, 22u);
  }
  // Given up once the edit is final: it stands and is reported.
  FakeText f("abc");
  EditGate gate;
  EXPECT_EQ(ReplaceWhole(f, 0, 3, "xyz", gate), 1);
  EXPECT_FALSE(gate.Abandon());
  EXPECT_EQ(f.Value(), "xyz");
}

}  // namespace
}  // namespace ax
