/*
 * Turns the native layer's plain results (1 for success, a null string, a negative number) into
 * pairs, optionals and bools, and frees the strings it hands out. Only InsertAtCaret adds logic of
 * its own, built on checkPolishSupport and ReplaceText.
 */
#include "ax/ax.h"

#include <chrono>
#include <memory>
#include <thread>

#include "ax/native.h"

namespace ax {

std::pair<bool, int64_t> checkPolishSupport() {
  int64_t location = 0;
  if (native::checkPolishSupport(&location) == 1) return {true, location};
  return {false, 0};
}

std::pair<std::string, bool> ReadValue() {
  // Owned from the start, so the native string is freed even if copying it throws.
  std::unique_ptr<char, void (*)(char*)> s(native::readValue(), native::freeString);
  if (!s) return {"", false};
  return {std::string(s.get()), true};
}

bool ReplaceText(int64_t location, int64_t length, const std::string& text) {
  return native::replaceTextInFocused(location, length, text.c_str()) == 1;
}

std::optional<std::string> TextBeforeCaret(int chars, std::chrono::milliseconds budget) {
  std::unique_ptr<char, void (*)(char*)> s(native::readBeforeCaret(chars, budget.count()),
                                           native::freeString);
  if (!s) return std::nullopt;
  return std::string(s.get());
}

std::optional<FocusKind> FocusedKind() {
  int32_t k = native::focusedKind();
  // Zero is a valid answer: an element that is neither multi-line nor a terminal.
  if (k < 0) return std::nullopt;
  return FocusKind{.multiLine = (k & native::kKindMultiLine) != 0,
                   .terminal = (k & native::kKindTerminal) != 0};
}

bool InsertAtCaret(std::string_view text) {
  // Keys sent just before may still be on their way to the field: the caret
  // is taken once it has stopped moving.
  auto [editable, at] = checkPolishSupport();
  // Two equal readings 30 ms apart count as settled: 5, 8, 8 inserts at 8. After 20 rounds the
  // last reading is used.
  for (int i = 0; editable && i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto [still, now] = checkPolishSupport();
    if (!still || now == at) break;
    editable = still;
    at = now;
  }
  return editable && ReplaceText(at, 0, std::string(text));
}

bool FocusedAnswers() { return native::focusedAnswers() == 1; }

}  // namespace ax
