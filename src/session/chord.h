// Settles, once per session, whether it is a dictation or a chord. A user
// who holds the push-to-talk key and presses another key before anything was
// typed is typing a character with it (AltGr+Q is @ on a German keyboard),
// and the session must then end without typing anything; once text is out,
// the session is a dictation and a key press is drift like any other.
// It is also how the controller tells a session that ends that the key went
// down again.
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

  // The controller: the key went down again while this session winds down.
  // What it still types on the user's behalf beyond the dictation (a polish
  // answer) stops.
  void Interrupt() { interrupted_.store(true); }
  bool Interrupted() const { return interrupted_.load(); }

 private:
  std::atomic<bool> interrupted_{false};
  enum : int { kOpen, kTyped, kChord };
  std::atomic<int> state_{kOpen};
};

}  // namespace session
