#include "replace/replace.h"

#include <chrono>
#include <thread>

#include "base/text.h"
#include "base/utf8.h"
#include "inject/graphemes.h"

namespace replace {

namespace {

int64_t runes(std::string_view s) { return static_cast<int64_t>(base::utf8::RuneCount(s)); }

std::string forKeyboard(std::string_view answer, ax::AXAccessor& ax, inject::KeyInjector& keys) {
  return AnswerFilter(KeyboardLineBreak(ax.Kind(), keys.FrontmostBundleID())).Feed(answer);
}

std::string forAX(std::string_view answer) {
  return AnswerFilter(LineBreak::kNewline).Feed(answer);
}

// Replaces the dictated range and reads the field back. The attempt counts
// only when the value changed; `landed` says whether the field took the
// text, so a fallback knows what stands left of the caret.
bool attemptAX(ax::AXAccessor& ax, const AXPrepared& p, std::string_view text, bool& landed) {
  landed = ax.ReplaceRange(p.Loc, p.Count, std::string(text));
  auto [value, ok] = ax.ReadValue();
  return ok && value != p.ValueBefore;
}

// The keyboard path after a failed accessibility attempt. A refused
// replacement leaves the field as it was, so the dictated text is selected;
// one that landed but could not be verified left `landedText` in its place.
// Returns what was typed.
std::string keyboardOver(const AXPrepared& p, std::string_view landedText, bool landed,
                         std::string_view answer, ax::AXAccessor& ax, inject::KeyInjector& keys) {
  keys.ShiftLeftN(landed ? SelectionPresses(landedText) : p.Presses);
  std::string typed = forKeyboard(answer, ax, keys);
  keys.TypeString(typed);
  return typed;
}

// Whether value holds text at the code-point offset location.
bool holdsAt(std::string_view value, int64_t location, std::string_view text) {
  if (location < 0) return false;
  size_t at = 0;
  for (int64_t i = 0; i < location; ++i) {
    if (at >= value.size()) return false;
    at += base::utf8::Decode(value.substr(at)).second;
  }
  return value.substr(at, text.size()) == text;
}

constexpr int kSettleTries = 25;
constexpr auto kSettlePoll = std::chrono::milliseconds(20);

}  // namespace

LineBreak KeyboardLineBreak(const std::optional<ax::FocusKind>& kind,
                            std::string_view windowClass) {
  if (inject::IsTerminalApp(windowClass)) return LineBreak::kSpace;
  if (kind) return kind->multiLine && !kind->terminal ? LineBreak::kNewline : LineBreak::kSpace;
  return inject::IsReturnKeyApp(windowClass) ? LineBreak::kNewline : LineBreak::kSpace;
}

std::string AnswerFilter::Feed(std::string_view piece) {
  const char brk = lineBreak_ == LineBreak::kNewline ? '\n' : ' ';
  std::string out;
  size_t segment = 0;  // start of the run not yet filtered
  auto flush = [&](size_t end) {
    out += base::text::StripControls(piece.substr(segment, end - segment));
  };
  for (size_t i = 0; i < piece.size();) {
    auto [r, n] = base::utf8::Decode(piece.substr(i));
    const bool cr = r == '\r';
    const bool lf = r == '\n';
    const bool lineBreak = cr || lf || r == 0x85 || r == 0x2028 || r == 0x2029;
    const bool space = r == '\t' || r == '\v' || r == '\f';
    if (lineBreak || space) {
      flush(i);
      if (space) {
        out += ' ';
      } else if (!(lf && afterCR_)) {
        out += brk;
      }
      segment = i + n;
    }
    afterCR_ = cr;
    i += n;
  }
  flush(piece.size());
  return out;
}

int SelectionPresses(std::string_view text) {
  auto r = base::utf8::ToRunes(text);
  return inject::GraphemesAtEnd(r, static_cast<int>(r.size()));
}

PrepareResult Prepare(const std::string& bundleID, int64_t location, bool axAvailable,
                      std::string_view dictated, ax::AXAccessor& ax, inject::KeyInjector& keys,
                      Classifier& classifier) {
  const int64_t count = runes(dictated);
  if (count == 0) return std::monostate{};
  Capability cap = axAvailable ? Capability::AX : Capability::Keyboard;
  if (auto it = classifier.Known.find(bundleID); it != classifier.Known.end()) cap = it->second;
  const int presses = SelectionPresses(dictated);
  if (cap == Capability::AX) {
    // The range must hold the dictation: a remembered capability is used even
    // when this dictation found no caret (location 0), and replacing the
    // field's first characters would destroy text that was never dictated.
    // The dictation was typed as key events the application may still be
    // handling: give it a moment to show before settling for the keyboard.
    for (int tries = 0;; ++tries) {
      if (auto [value, ok] = ax.ReadValue(); ok && holdsAt(value, location, dictated)) {
        return AXPrepared{location, std::move(value), count, presses};
      }
      if (tries == kSettleTries) break;
      std::this_thread::sleep_for(kSettlePoll);
    }
  }
  keys.ShiftLeftN(presses);
  return KeyboardPrepared{count, presses};
}

void Commit(const std::string& bundleID, const PrepareResult& prepared, std::string_view answer,
            ax::AXAccessor& ax, inject::KeyInjector& keys, Classifier& classifier) {
  if (const auto* p = std::get_if<AXPrepared>(&prepared)) {
    bool landed = false;
    const std::string text = forAX(answer);
    if (attemptAX(ax, *p, text, landed)) {
      classifier.Known[bundleID] = Capability::AX;
      return;
    }
    classifier.Known[bundleID] = Capability::Keyboard;
    keyboardOver(*p, text, landed, answer, ax, keys);
  } else if (std::holds_alternative<KeyboardPrepared>(prepared)) {
    keys.TypeString(forKeyboard(answer, ax, keys));
  }
}

Drained drainGrace(const base::Context& ctx, base::Channel<std::string>& pieces,
                   std::chrono::nanoseconds grace, int minimum, const base::Clock& clock) {
  auto [timer, stopTimer] = clock.After(grace);
  Drained d;
  int64_t collected = 0;
  bool fired = false, done = false;
  while (!done && collected < minimum) {
    base::Select sel;
    sel.Done(ctx, [&] { d.cancelled = done = true; });
    sel.Receive(pieces, [&](std::optional<std::string> piece) {
      if (!piece) {
        d.closed = done = true;
        return;
      }
      collected += runes(*piece);
      d.text += *piece;
      done = fired;
    });
    // Once it has fired on an empty buffer the timer is no longer watched:
    // the first piece to come ends the wait.
    if (!fired) {
      sel.Done(timer, [&] {
        fired = true;
        done = !d.text.empty();
      });
    }
    sel.Wait();
  }
  stopTimer();
  return d;
}

std::optional<StreamPath> firstCommit(const std::string& bundleID, const PrepareResult& prepared,
                                      std::string_view first, ax::AXAccessor& ax,
                                      inject::KeyInjector& keys, Classifier& classifier) {
  auto keyboardPath = [&](std::string typed) {
    StreamPath path{false, 0, runes(typed), std::move(typed), std::nullopt};
    path.filter.emplace(KeyboardLineBreak(ax.Kind(), keys.FrontmostBundleID()));
    path.filter->Feed(first);  // only for where the answer's first part ended (a CR)
    return path;
  };
  if (const auto* p = std::get_if<AXPrepared>(&prepared)) {
    AnswerFilter filter(LineBreak::kNewline);
    std::string text = filter.Feed(first);
    bool landed = false;
    if (attemptAX(ax, *p, text, landed)) {
      classifier.Known[bundleID] = Capability::AX;
      const int64_t written = runes(text);
      return StreamPath{true, p->Loc, written, std::move(text), filter};
    }
    classifier.Known[bundleID] = Capability::Keyboard;
    return keyboardPath(keyboardOver(*p, text, landed, first, ax, keys));
  }
  if (std::holds_alternative<KeyboardPrepared>(prepared)) {
    std::string typed = forKeyboard(first, ax, keys);
    keys.TypeString(typed);
    return keyboardPath(std::move(typed));
  }
  return std::nullopt;
}

bool streamTail(const base::Context& ctx, base::Channel<std::string>& pieces,
                base::Channel<base::Error>& errors, std::string_view dictated, StreamPath path,
                ax::AXAccessor& ax, inject::KeyInjector& keys,
                std::optional<base::Error>* streamError) {
  for (;;) {
    enum { kPiece, kClosed, kCancelled } what = kCancelled;
    std::string piece;
    base::Select()
        .Done(ctx, [&] { what = kCancelled; })
        .Receive(pieces,
                 [&](std::optional<std::string> p) {
                   what = p ? kPiece : kClosed;
                   if (p) piece = std::move(*p);
                 })
        .Wait();
    const bool failed = what == kClosed;  // and an error waits
    if (failed) {
      auto err = errors.TryReceive().value;
      if (!err) return true;
      if (streamError) *streamError = std::move(err);
    }
    if (what == kPiece) {
      std::string text = path.filter->Feed(piece);
      if (!path.ax) {
        keys.TypeString(text);
        path.written += runes(text);
        path.text += text;
        continue;
      }
      // A piece the field refused would shift every later offset, and the
      // restore below would then take text that is not ours: stop here.
      if (text.empty() || ax.ReplaceRange(path.loc + path.written, 0, text)) {
        path.written += runes(text);
        path.text += text;
        continue;
      }
    }
    if (path.ax) {
      // Only over what was written here: the focus may have moved to another
      // field since, and its text is not ours to replace.
      if (auto [value, ok] = ax.ReadValue(); ok && holdsAt(value, path.loc, path.text)) {
        ax.ReplaceRange(path.loc, path.written, std::string(dictated));
      }
    } else if (failed) {
      // The user did nothing: the caret still stands after what was typed.
      keys.ShiftLeftN(SelectionPresses(path.text));
      keys.TypeString(dictated);
    }
    return false;
  }
}

bool CommitStream(const base::Context& ctx, const std::string& bundleID,
                  const PrepareResult& prepared, base::Channel<std::string>& pieces,
                  base::Channel<base::Error>& errors, std::string_view dictated,
                  std::chrono::nanoseconds grace, int minimum, ax::AXAccessor& ax,
                  inject::KeyInjector& keys, Classifier& classifier, const base::Clock& clock,
                  std::optional<base::Error>* streamError) {
  if (std::holds_alternative<std::monostate>(prepared)) return true;
  if (grace <= std::chrono::nanoseconds::zero()) grace = kDefaultGrace;
  if (minimum <= 0) minimum = kDefaultMinimum;
  Drained first = drainGrace(ctx, pieces, grace, minimum, clock);
  if (first.cancelled) return false;
  if (first.closed) {
    if (auto err = errors.TryReceive().value) {
      if (streamError) *streamError = std::move(err);
      return false;
    }
    if (first.text.empty()) return true;
  }
  auto path = firstCommit(bundleID, prepared, first.text, ax, keys, classifier);
  if (!path) return false;
  if (first.closed) return true;
  return streamTail(ctx, pieces, errors, dictated, *path, ax, keys, streamError);
}

}  // namespace replace
