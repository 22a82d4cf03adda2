// A replacement in a text element that happens whole or not at all, as far
// as the caller can tell, over the few calls an accessibility interface
// offers (select, delete, insert, read). Portable, so the undo is tested
// against a field that fails on cue.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ax {

// The calls one replacement makes on the focused text element. Offsets count
// code points. Each may fail; a failure may still have changed the element.
class TextOps {
 public:
  virtual ~TextOps() = default;
  virtual std::optional<std::string> Read() = 0;  // the whole value
  virtual std::optional<int> Caret() = 0;
  virtual bool SetCaret(int at) = 0;
  virtual bool Select(int start, int end) = 0;
  virtual bool Delete(int start, int end) = 0;
  virtual bool Insert(int at, const std::string& text) = 0;
};

// Between a caller that waits for an edit with a time limit and the job that
// makes it on another thread. Once the caller gives up, the job changes
// nothing more and undoes what it changed, so no edit lands after the caller
// has moved on (to typing over the same text, say).
class EditGate {
 public:
  // Job: claims the edit before its first call; false when the caller is gone.
  bool Begin() { return swap(kQueued, kRunning); }
  // Job: the caller still waits.
  bool Live() const { return state_.load() == kRunning; }
  // Job: makes a finished edit final; false when the caller gave up first.
  bool Commit() { return swap(kRunning, kCommitted); }

  // Caller, past its limit: true when the job had not begun and never will.
  // Otherwise the job is told to stop and undo, unless it has committed; the
  // caller waits for its answer either way.
  bool Abandon() {
    if (swap(kQueued, kAbandoned)) return true;
    swap(kRunning, kAbandoned);
    return false;
  }

 private:
  enum State { kQueued, kRunning, kCommitted, kAbandoned };
  bool swap(State from, State to) {
    int f = from;
    return state_.compare_exchange_strong(f, to);
  }
  std::atomic<int> state_{kQueued};
};

// Replaces [location, location + length) with text and leaves the caret
// after it. 1 when every call succeeded and the element then holds exactly
// that (or cannot be read back to tell); otherwise 0, and what was changed
// is put back, caret included (a best effort: an element that refuses the
// repair too stays as it is).
int32_t ReplaceWhole(TextOps& t, int64_t location, int64_t length, std::string_view text,
                     EditGate& gate);

}  // namespace ax
