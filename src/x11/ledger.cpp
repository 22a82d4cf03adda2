/*
 * Keeps the times of noted key events in one queue per keycode and kind, under a single mutex, and
 * gives each note out at most once.
 */
#include "x11/ledger.h"

namespace x11 {

void SyntheticLedger::Watch(Kind kind) {
  std::lock_guard<std::mutex> l(mu_);
  notes(kind).watched = true;
}

void SyntheticLedger::expire(std::vector<Clock::time_point>& q, Clock::time_point now) {
  // Stops at the first note still fresh, since later ones are newer; one exactly kExpiry old still
  // counts.
  auto live = q.begin();
  while (live != q.end() && now - *live > kExpiry) ++live;
  q.erase(q.begin(), live);
}

void SyntheticLedger::Note(int keycode, Kind kind, Clock::time_point now) {
  if (keycode < 0 || keycode >= kKeycodes) return;
  std::lock_guard<std::mutex> l(mu_);
  Notes& n = notes(kind);
  if (!n.watched) return;
  // Expiring here too keeps unmatched notes from piling up.
  expire(n.at[keycode], now);
  n.at[keycode].push_back(now);
}

bool SyntheticLedger::Consume(int keycode, Kind kind, Clock::time_point now) {
  if (keycode < 0 || keycode >= kKeycodes) return false;
  std::lock_guard<std::mutex> l(mu_);
  auto& q = notes(kind).at[keycode];
  expire(q, now);
  if (q.empty()) return false;
  q.erase(q.begin());
  return true;
}

SyntheticLedger& Synthetic() {
  static SyntheticLedger* ledger = new SyntheticLedger;  // used by threads until exit
  return *ledger;
}

}  // namespace x11
