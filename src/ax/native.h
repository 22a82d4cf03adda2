// The platform layer beneath ax.h: plain integers and zero-terminated UTF-8
// strings, one implementation per desktop (native_atspi.cpp on Linux).
#pragma once

#include <chrono>
#include <cstdint>

namespace ax::native {

// 1 when the focused element's text can be replaced in place, else 0. Writes
// the selection's start to *location whenever it could be read.
int32_t checkPolishSupport(int64_t* location);

// A copy of the focused element's text, or null. Free it with freeString.
char* readValue();
void freeString(char* s);

// 1 when the range was replaced by the text, else 0 and the element as it
// was: a replacement that fails half-way, or whose caller stopped waiting,
// is undone before this returns.
int32_t replaceTextInFocused(int64_t location, int64_t length, const char* text);

// Whether typed (UTF-8) stands before the focused element's caret, found
// within budgetMs in all: the value of an ax::Delivery, with *why pointing at
// a static text saying why it could not be told (see ax/verify.h).
int32_t verifyTyped(const char* typed, int64_t budgetMs, const char** why);

// Up to maxChars characters before the caret (before the selection, when
// there is one) of the focused editable text, found within budgetMs in all;
// "" at the start of the field; null when it cannot be told (no editable
// text, a terminal, a password field, no answer in time). Free it with
// freeString.
char* readBeforeCaret(int32_t maxChars, int64_t budgetMs);

// The focused element's kind as bits, or -1 when there is none.
inline constexpr int32_t kKindMultiLine = 1;  // an editable text of more than one line
inline constexpr int32_t kKindTerminal = 2;
int32_t focusedKind();

// 1 when the focused element is found and its application answers a call
// that it handles in its own loop (not from a cache), else 0.
int32_t focusedAnswers();

// How long a caller waits for the accessibility thread (6 s unless changed).
void setCallerBoundForTesting(std::chrono::milliseconds bound);

}  // namespace ax::native
