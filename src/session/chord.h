// Settles, once per session, whether it is a dictation or a chord. A user
// who holds the push-to-talk key and presses another key before anything was
// typed is typing a character with it (AltGr+Q is @ on a German keyboard),
// and the session must then end without typing anything; once text is out,
// the session is a dictation and a key press is drift like any other.
#pragma once

#include <atomic>

namespace session {

class ChordGate {
 public:
  // The session, before each output: true when it may go out.
  bool Output() {
    int s = kOpen;
    return state_.compare_exchange_strong(s, kTyped) || s == kTyped;
  }
  // The controller: true when nothing has gone out, and from now on nothing will.
  bool EndAsChord() {
    int s = kOpen;
    return state_.compare_exchange_strong(s, kChord) || s == kChord;
  }
  bool Chord() const { return state_.load() == kChord; }

 private:
  enum : int { kOpen, kTyped, kChord };
  std::atomic<int> state_{kOpen};
};

}  // namespace session
