#include "replace/replace.h"

#include <chrono>
#include <thread>

#include "base/utf8.h"
#include "inject/graphemes.h"

namespace replace {

namespace {

int64_t runes(std::string_view s) { return static_cast<int64_t>(base::utf8::RuneCount(s)); }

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
// one that landed but could not be verified left the text in its place.
void keyboardOver(const AXPrepared& p, std::string_view text, bool landed,
                  inject::KeyInjector& keys) {
  keys.ShiftLeftN(landed ? SelectionPresses(text) : p.Presses);
  keys.TypeString(text);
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
    if (attemptAX(ax, *p, answer, landed)) {
      classifier.Known[bundleID] = Capability::AX;
      return;
    }
    classifier.Known[bundleID] = Capability::Keyboard;
    keyboardOver(*p, answer, landed, keys);
  } else if (std::holds_alternative<KeyboardPrepared>(prepared)) {
    keys.TypeString(answer);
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
  const int64_t written = runes(first);
  if (const auto* p = std::get_if<AXPrepared>(&prepared)) {
    bool landed = false;
    if (attemptAX(ax, *p, first, landed)) {
      classifier.Known[bundleID] = Capability::AX;
      return StreamPath{true, p->Loc, written};
    }
    classifier.Known[bundleID] = Capability::Keyboard;
    keyboardOver(*p, first, landed, keys);
    return StreamPath{false, 0, written};
  }
  if (std::holds_alternative<KeyboardPrepared>(prepared)) {
    keys.TypeString(first);
    return StreamPath{false, 0, written};
  }
  return std::nullopt;
}

bool streamTail(const base::Context& ctx, base::Channel<std::string>& pieces,
                base::Channel<base::Error>& errors, std::string_view dictated, StreamPath path,
                ax::AXAccessor& ax, inject::KeyInjector& keys) {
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
    if (what == kClosed && !errors.TryReceive().value) return true;
    if (what == kPiece) {
      if (!path.ax) {
        keys.TypeString(piece);
        path.written += runes(piece);
        continue;
      }
      // A piece the field refused would shift every later offset, and the
      // restore below would then take text that is not ours: stop here.
      if (ax.ReplaceRange(path.loc + path.written, 0, piece)) {
        path.written += runes(piece);
        continue;
      }
    }
    if (path.ax) ax.ReplaceRange(path.loc, path.written, std::string(dictated));
    return false;
  }
}

bool CommitStream(const base::Context& ctx, const std::string& bundleID,
                  const PrepareResult& prepared, base::Channel<std::string>& pieces,
                  base::Channel<base::Error>& errors, std::string_view dictated,
                  std::chrono::nanoseconds grace, int minimum, ax::AXAccessor& ax,
                  inject::KeyInjector& keys, Classifier& classifier, const base::Clock& clock) {
  if (std::holds_alternative<std::monostate>(prepared)) return true;
  if (grace <= std::chrono::nanoseconds::zero()) grace = kDefaultGrace;
  if (minimum <= 0) minimum = kDefaultMinimum;
  Drained first = drainGrace(ctx, pieces, grace, minimum, clock);
  if (first.cancelled) return false;
  if (first.closed) {
    if (errors.TryReceive().value) return false;
    if (first.text.empty()) return true;
  }
  auto path = firstCommit(bundleID, prepared, first.text, ax, keys, classifier);
  if (!path) return false;
  if (first.closed) return true;
  return streamTail(ctx, pieces, errors, dictated, *path, ax, keys);
}

}  // namespace replace
