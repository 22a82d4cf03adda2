// Whether typed text arrived: after typing with synthetic key events, the
// focused element's text just before the caret should end with what was
// typed.
//
//   ax::DeliveryCheck c = ax::VerifyTyped(typed);  // at most 100 ms
//   if (c.outcome == ax::Delivery::NotDelivered) ...
//
// Only the typed text's length plus a small margin is read before the caret,
// never the whole field, and nothing read is kept or logged. "Not delivered"
// needs positive evidence: the element answered several reads in a row with
// the same text and it is not what was typed. Anything less certain (no
// accessible text, a terminal, a password field, no answer in time, text
// still changing) is "unverifiable".
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ax {

enum class Delivery { Delivered, NotDelivered, Unverifiable };

// "delivered", "not delivered", "unverifiable".
std::string_view DeliveryText(Delivery d);

struct DeliveryCheck {
  Delivery outcome = Delivery::Unverifiable;
  // Why it could not be told ("no accessible text", ...); empty otherwise.
  std::string_view why;
};

inline constexpr std::chrono::milliseconds kVerifyBudget{100};

// Checks the focused element, spending at most budget in all.
DeliveryCheck VerifyTyped(std::string_view typed, std::chrono::milliseconds budget = kVerifyBudget);

// ---- the portable part, beneath VerifyTyped ----

// True when before (the text left of the caret) ends with typed, ignoring
// white space: fields legitimately drop or alter it (a one-line entry drops
// newlines, some trim trailing spaces).
bool StandsBeforeCaret(std::string_view typed, std::string_view before);

// How many code points VerifyTyped reads before the caret for a typed text
// of n code points.
int ReadLength(size_t n);

// One look at the focused element.
struct CaretReading {
  enum Kind {
    Text,      // before holds the text left of the caret
    NoText,    // nothing focused, or not a text
    NoCaret,   // a text without a caret
    Terminal,  // a terminal's accessible text does not follow its screen reliably
    Secret,    // a password field shows no text
    Failed,    // a call failed or timed out
  };
  Kind kind = Failed;
  std::string before;
};

// Consecutive identical readings that make a mismatch final: an application
// that answers reads handles its pending key events between them.
inline constexpr int kStableReadings = 5;

// Reads until the typed text is found, the readings stay the same for
// kStableReadings, or expired() says the time is up; pause() waits between
// reads.
DeliveryCheck Judge(std::string_view typed, const std::function<CaretReading()>& read,
                    const std::function<bool()>& expired, const std::function<void()>& pause);

}  // namespace ax
