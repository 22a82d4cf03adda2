#include "localsvc/finalizer.h"

#include <algorithm>
#include <cmath>

namespace localsvc {

namespace {
// Times are whole frames of 10 ms; anything closer is the same time.
constexpr double kSameTime = 0.001;

bool near(double a, double b) { return std::fabs(a - b) < kSameTime; }
}  // namespace

Phrase Finalizer::unsent(const Phrase& hyp) const {
  Phrase out;
  double after = sentEnd_;
  for (const Word& w : hyp) {
    if (w.text.empty() || !std::isfinite(w.start) || !std::isfinite(w.end)) continue;
    Word c = w;
    c.end = std::max(c.end, c.start);
    // A word mostly inside audio already covered by sent words is a rewrite
    // of them, not a new word.
    if ((c.start + c.end) / 2 <= after) continue;
    after = std::max(after, c.start);
    out.push_back(std::move(c));
  }
  return out;
}

bool Finalizer::sameAsBefore(const Word& w) const {
  return std::any_of(prev_.begin(), prev_.end(), [&](const Word& p) {
    return p.text == w.text && near(p.start, w.start) && (!opts_.flexible || near(p.end, w.end));
  });
}

Phrase Finalizer::Stable(const Phrase& hyp, double audioSeconds) {
  Phrase out;
  Phrase cand = unsent(hyp);
  for (const Word& w : cand) {
    if (w.end + opts_.maxDelay > audioSeconds + kSameTime || !sameAsBefore(w)) break;
    out.push_back(w);
  }
  prev_ = std::move(cand);
  return out;
}

Phrase Finalizer::End(const Phrase& hyp) {
  Phrase out = Send(hyp);
  prev_.clear();
  return out;
}

Phrase Finalizer::Send(const Phrase& hyp) {
  Phrase out;
  for (Word w : unsent(hyp)) {
    // A word earlier in this hypothesis may have pushed the sent end past it.
    if ((w.start + w.end) / 2 <= sentEnd_) continue;
    w.start = std::max(w.start, sentEnd_);
    w.end = std::max(w.end, w.start);
    sentEnd_ = w.end;
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace localsvc
