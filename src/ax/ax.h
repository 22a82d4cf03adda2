// Text access to the element that has the keyboard focus, through the
// desktop's accessibility interface:
//
//   auto [supported, caret] = ax::checkPolishSupport();  // editable? where is the selection?
//   auto [text, ok] = ax::ReadValue();                     // the whole value
//   bool done = ax::ReplaceText(loc, len, "new text");     // len 0 inserts at loc
//
// Locations and lengths count Unicode code points. Nothing is cached: each
// call acts on whatever has the focus at that moment. Every failure (no
// accessibility bus, nothing focused, not a text, not editable, an
// application that does not answer) is the negative result, never an error
// or a wait without end.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ax {

// (true, start of the selection) when the focused element's text can be
// replaced in place; (false, 0) otherwise.
std::pair<bool, int64_t> checkPolishSupport();

// (value, true), or ("", false) when the focused element has no readable text.
std::pair<std::string, bool> ReadValue();

// Replaces [location, location + length) in the focused element with text,
// leaving the caret after it, as one operation: true when the element holds
// the new text; false when it was refused, failed half-way or took too long,
// and then the element holds what it held before, caret included.
bool ReplaceText(int64_t location, int64_t length, const std::string& text);

// The last few characters before the caret of the focused editable text
// (before the selection, which typing replaces); "" when the caret is at its
// start; nullopt when that cannot be told within budget (nothing editable, a
// terminal, a password field, an application that does not answer). Never
// more than chars characters are read, never the whole field.
inline constexpr int kBeforeCaretChars = 16;
inline constexpr std::chrono::milliseconds kBeforeCaretBudget{50};
std::optional<std::string> TextBeforeCaret(int chars = kBeforeCaretChars,
                                           std::chrono::milliseconds budget = kBeforeCaretBudget);

// What kind of element has the focus, as far as typing a line break goes.
struct FocusKind {
  bool multiLine = false;  // a text that takes more than one line
  bool terminal = false;
};

// The focused element's kind; nullopt when nothing focused can be found.
std::optional<FocusKind> FocusedKind();

// Inserts text at the focused element's caret (before its selection, if any):
// true when the element holds it, false with the element as it was.
bool InsertAtCaret(std::string_view text);

// Whether the focused element can be found and answers: a window too busy to
// read its input does not.
bool FocusedAnswers();

// How text replacement reaches the focused element; tests substitute their own.
class AXAccessor {
 public:
  virtual ~AXAccessor() = default;
  virtual std::pair<std::string, bool> ReadValue() = 0;
  // As ReplaceText: on false the field is as it was.
  virtual bool ReplaceRange(int64_t location, int64_t length, const std::string& text) = 0;
  // As FocusedKind; an accessor that cannot tell says nullopt.
  virtual std::optional<FocusKind> Kind() { return std::nullopt; }
};

// The AXAccessor over ReadValue and ReplaceText above.
class FocusedAccessor : public AXAccessor {
 public:
  std::pair<std::string, bool> ReadValue() override { return ax::ReadValue(); }
  bool ReplaceRange(int64_t location, int64_t length, const std::string& text) override {
    return ax::ReplaceText(location, length, text);
  }
  std::optional<FocusKind> Kind() override { return ax::FocusedKind(); }
};

}  // namespace ax
