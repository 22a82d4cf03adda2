// How the program tells its own synthetic key events from the user's.
//
// X has no field that travels with an XTest event, so the injector notes every
// key event it posts, by keycode, just before posting it; the listeners
// consume one note when they see an event with that keycode arrive from an
// XTest device. A physical keyboard's events are never taken for ours, and a
// note that was never matched expires, so it cannot swallow a later key.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

namespace x11 {

class SyntheticLedger {
 public:
  enum class Kind { Press, Release };
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kExpiry{2};

  // A listener that consumes notes of this kind is running. Until one is,
  // notes of the kind are not kept.
  void Watch(Kind kind);
  void Note(int keycode, Kind kind, Clock::time_point now = Clock::now());
  // True (and the note is used up) when a live note for this keycode exists.
  bool Consume(int keycode, Kind kind, Clock::time_point now = Clock::now());

 private:
  static constexpr int kKeycodes = 256;
  struct Notes {
    bool watched = false;
    // Oldest first; a vector, as an empty deque would still hold a block for
    // each of the keycodes.
    std::vector<Clock::time_point> at[kKeycodes];
  };
  Notes& notes(Kind kind) { return kind == Kind::Press ? presses_ : releases_; }
  static void expire(std::vector<Clock::time_point>& q, Clock::time_point now);

  std::mutex mu_;
  Notes presses_;   // guarded by mu_
  Notes releases_;  // guarded by mu_
};

// The ledger shared by the injector, the hotkey listener and the drift detector.
SyntheticLedger& Synthetic();

}  // namespace x11
