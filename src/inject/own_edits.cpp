#include "inject/own_edits.h"

#include "base/utf8.h"

namespace inject {

namespace {

// The caret moves once more after the text it follows has changed; on a busy
// machine its event can come long after. A click in that time is still
// caught by our next insert landing elsewhere.
constexpr std::chrono::milliseconds kSettle{1000};

bool mayBeDropped(char32_t u) { return u == '\n' || u == '\t'; }

}  // namespace

OwnEdits::OwnEdits(const base::Clock& clock, std::chrono::milliseconds grace)
    : clock_(clock), grace_(grace) {}

void OwnEdits::BeginTyping(std::string_view text) {
  std::lock_guard l(mu_);
  ++busy_;
  append(text);
}

void OwnEdits::append(std::string_view text) {
  for (char32_t u : base::utf8::ToRunes(text)) {
    if (u == '\r') u = '\n';  // typed as Return
    if (mayBeDropped(u) || !(u < 0x20 || (u >= 0x7F && u < 0xA0))) text_.push_back(u);
  }
}

void OwnEdits::BeginDeletes(int count) {
  std::lock_guard l(mu_);
  ++busy_;
  if (count > 0) deletes_ += count;
}

void OwnEdits::BeginSelecting() {
  std::lock_guard l(mu_);
  ++busy_;
  ++deletes_;
}

void OwnEdits::BeginReplacing(int64_t length, std::string_view text) {
  std::lock_guard l(mu_);
  ++busy_;
  caret_ = -1;  // it edits where it is told, not at the caret
  if (length > 0) ++deletes_;
  append(text);
}

void OwnEdits::End() {
  std::lock_guard l(mu_);
  if (busy_ > 0) --busy_;
  until_ = clock_.Now() + grace_;
}

void OwnEdits::ForgetCaret() {
  std::lock_guard l(mu_);
  caret_ = -1;
}

bool OwnEdits::due(base::Clock::TimePoint now) const {
  return busy_ > 0 || ((!text_.empty() || deletes_ > 0) && now <= until_);
}

void OwnEdits::forgetIfDone(base::Clock::TimePoint now) {
  if (busy_ > 0 || now <= until_) return;
  text_.clear();
  deletes_ = 0;
  caret_ = -1;
}

bool OwnEdits::Echo(const TextChange& change) {
  std::lock_guard l(mu_);
  const auto now = clock_.Now();
  forgetIfDone(now);
  switch (change.kind) {
    case TextChange::Kind::kCaret:
      return due(now) || now <= last_echo_ + kSettle;
    case TextChange::Kind::kDelete:
      if (deletes_ == 0) return false;
      // A key deletes just before the caret, or the selection it ends at.
      if (caret_ >= 0 && change.offset + change.length != caret_) return false;
      --deletes_;
      caret_ = change.offset;
      last_echo_ = now;
      return true;
    case TextChange::Kind::kInsert: {
      const std::u32string got = base::utf8::ToRunes(change.text);
      if (got.empty() || (caret_ >= 0 && change.offset != caret_)) return false;
      // A single-line field takes no newline or tab: skip those we typed.
      size_t skip = 0;
      while (text_.compare(skip, got.size(), got) != 0) {
        if (skip >= text_.size() || !mayBeDropped(text_[skip])) return false;
        ++skip;
      }
      text_.erase(0, skip + got.size());
      caret_ = change.offset + static_cast<int64_t>(got.size());
      last_echo_ = now;
      return true;
    }
  }
  return false;
}

OwnEdits& Own() {
  static auto* own = new OwnEdits();  // lives until exit
  return *own;
}

}  // namespace inject
