/*
 * Decides whether typed text reached the focused element by comparing it, white space removed,
 * with the text left of the caret. Judge holds the polling loop and takes its reader, clock and
 * pause as callbacks, so it can run against scripted readings. VerifyTyped hands the text and
 * budget to native::verifyTyped and turns the status code it returns back into a Delivery.
 */
#include "ax/verify.h"

#include <algorithm>
#include <string>

#include "ax/native.h"
#include "base/utf8.h"

namespace ax {

std::string_view DeliveryText(Delivery d) {
  switch (d) {
    case Delivery::Delivered:
      return "delivered";
    case Delivery::NotDelivered:
      return "not delivered";
    case Delivery::Unverifiable:
      return "unverifiable";
  }
  return "unverifiable";
}

namespace {

bool isSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

std::u32string withoutSpace(std::string_view s) {
  std::u32string out = base::utf8::ToRunes(s);
  out.erase(std::remove_if(out.begin(), out.end(), isSpace), out.end());
  return out;
}

const char* whyNot(CaretReading::Kind k) {
  switch (k) {
    case CaretReading::NoText:
      return "no accessible text";
    case CaretReading::NoCaret:
      return "no caret";
    case CaretReading::Terminal:
      return "a terminal";
    case CaretReading::Secret:
      return "a password field";
    case CaretReading::Failed:
    case CaretReading::Text:
      break;
  }
  return "no answer in time";
}

}  // namespace

bool StandsBeforeCaret(std::string_view typed, std::string_view before) {
  std::u32string want = withoutSpace(typed);
  std::u32string have = withoutSpace(before);
  // The size test has to come first: this form of std::equal reads want.size() runes from have
  // without a bound of its own. Typed text that is all white space leaves want empty and matches
  // whatever the field holds.
  return have.size() >= want.size() && std::equal(want.rbegin(), want.rend(), have.rbegin());
}

namespace {
// A margin for what the field may add; a cap so that a long dictation costs
// one bounded read (its end is what arrived last).
constexpr size_t kMargin = 16, kCap = 4096;
}  // namespace

// Counted in code points: 10 typed gives 26, 10008 typed gives 4096 + 16 = 4112.
int ReadLength(size_t n) { return static_cast<int>(std::min(n, kCap) + kMargin); }

DeliveryCheck Judge(std::string_view typed, const std::function<CaretReading()>& read,
                    const std::function<bool()>& expired, const std::function<void()>& pause) {
  // Past the cap only the typed text's end is compared.
  std::u32string runes = base::utf8::ToRunes(typed);
  // Cutting runes rather than bytes keeps the tail from starting in the middle of a UTF-8
  // sequence.
  const size_t keep = std::min(runes.size(), kCap);
  const std::string tail =
      base::utf8::FromRunes(std::u32string_view(runes).substr(runes.size() - keep));

  std::string last;
  int same = 0;
  for (;;) {
    CaretReading r = read();
    if (r.kind != CaretReading::Text) return {Delivery::Unverifiable, whyNot(r.kind)};
    if (StandsBeforeCaret(tail, r.before)) return {Delivery::Delivered, {}};
    // Length of the current run of equal readings; a changed reading starts again at 1. Because
    // the run is tested before expired(), a mismatch that settles on the last reading in time
    // still counts as NotDelivered.
    same = same > 0 && r.before == last ? same + 1 : 1;
    if (same >= kStableReadings) return {Delivery::NotDelivered, {}};
    last = std::move(r.before);
    if (expired()) return {Delivery::Unverifiable, "text not settled in time"};
    pause();
  }
}

DeliveryCheck VerifyTyped(std::string_view typed, std::chrono::milliseconds budget) {
  // A string_view need not end in a NUL, which c_str() guarantees.
  const std::string text(typed);
  const char* why = "";
  int32_t r = native::verifyTyped(text.c_str(), budget.count(), &why);
  // The native codes are the enum's own values, so reordering Delivery changes what is accepted
  // here.
  if (r == static_cast<int32_t>(Delivery::Delivered)) return {Delivery::Delivered, {}};
  if (r == static_cast<int32_t>(Delivery::NotDelivered)) return {Delivery::NotDelivered, {}};
  // Other codes all end up here. The result keeps only a view of why, so the native string must
  // outlive it.
  return {Delivery::Unverifiable, why ? why : ""};
}

}  // namespace ax
