// Turns the recogniser's changing partial hypotheses into final words while
// an utterance is still in progress.
#pragma once

#include "localsvc/recognizer.h"

namespace localsvc {

// Fed the partial hypotheses of one stream in order. A word is final once
// it has stayed the same in two partials in a row and its end lies at least
// maxDelay behind the audio; the recogniser decides when they go out (Send,
// End). Words already sent are never sent again nor reordered, whatever later
// hypotheses say about that stretch of audio: a hypothesis word counts as
// new only when its middle lies past the end of the last word sent, and
// times of words sent never decrease.
class Finalizer {
 public:
  explicit Finalizer(FinalizerOptions opts = {}) : opts_(opts) {}

  // A partial hypothesis of the current utterance (fillers already removed)
  // with the seconds of audio received; returns the unsent words now final,
  // without sending them.
  Phrase Stable(const Phrase& hyp, double audioSeconds);
  // Marks words final while their utterance goes on; returns those not sent
  // yet. Partials after it keep counting towards the words after them.
  Phrase Send(const Phrase& words);
  // The last hypothesis of an utterance that ended or was cut; returns every
  // word not yet sent. Partials after it belong to a new utterance.
  Phrase End(const Phrase& hyp);

 private:
  // The words of hyp not covered by what was sent, cleaned up.
  Phrase unsent(const Phrase& hyp) const;
  bool sameAsBefore(const Word& w) const;

  FinalizerOptions opts_;
  Phrase prev_;          // the previous partial's unsent words
  double sentEnd_ = -1;  // end of the last word sent, stream-wide
};

}  // namespace localsvc
