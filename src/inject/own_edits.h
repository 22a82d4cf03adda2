// What the program itself is doing to the focused text, so that a watcher of
// text changes (the drift detector on Wayland, which sees the target's
// accessibility events and not our keys) can tell the echo of our own typing
// from the user's.
//
// The injector notes each burst before its first key goes out and says when
// its last key has gone; the watcher asks, change by change, whether it is
// such an echo. It leans towards drift: only a change that matches what was
// noted, in order and at the place the previous echo left the caret, is
// ours; a caret move is ours only while an echo is due. The target may lag
// behind our keys by up to `grace`, after which whatever was not echoed is
// forgotten.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace inject {

// A change an accessibility client saw in the focused text.
struct TextChange {
  enum class Kind { kInsert, kDelete, kCaret };
  Kind kind = Kind::kCaret;
  int64_t offset = 0;  // where text was inserted or deleted, in characters
  int64_t length = 0;  // how many characters
  std::string text;    // what was inserted (UTF-8)
};

class OwnEdits {
 public:
  explicit OwnEdits(const base::Clock& clock = base::Clock::Real(),
                    std::chrono::milliseconds grace = std::chrono::seconds(3));

  // Before typing text: the characters keys will produce (control characters
  // other than newline and tab produce none).
  void BeginTyping(std::string_view text);
  // Before count BackSpace presses: each deletes once.
  void BeginDeletes(int count);
  // Before Shift+Left presses: the caret moves, and the selection goes at
  // the next key, which deletes it once.
  void BeginSelecting();
  // Before an accessibility edit replaces length characters (0: none) with
  // text, wherever the caret is.
  void BeginReplacing(int64_t length, std::string_view text);
  // After the last key of the burst begun last has gone out.
  void End();

  // At a session's start: since our last echo the user may have moved the
  // caret or changed the text, so the next echo may land anywhere.
  void ForgetCaret();

  // Whether change is the echo of our own edits; an insert or delete that is
  // uses up what it echoes.
  bool Echo(const TextChange& change);

 private:
  void append(std::string_view text);
  bool due(base::Clock::TimePoint now) const;
  void forgetIfDone(base::Clock::TimePoint now);

  const base::Clock& clock_;
  const std::chrono::milliseconds grace_;
  std::mutex mu_;
  int busy_ = 0;                    // bursts begun and not ended
  base::Clock::TimePoint until_{};  // the last echo may arrive until then
  // When the last insert or delete echo came; never, at first.
  base::Clock::TimePoint last_echo_ = base::Clock::TimePoint::min();
  std::u32string text_;  // characters typed and not yet echoed
  int deletes_ = 0;      // deletes pressed and not yet echoed
  int64_t caret_ = -1;   // where our next insert lands, -1: unknown
};

// The process-wide ledger that the Wayland injector notes into.
OwnEdits& Own();

}  // namespace inject
