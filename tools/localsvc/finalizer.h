// Turns the recogniser's changing partial hypotheses into final words while
// an utterance is still in progress.
#pragma once

#include "localsvc/recognizer.h"

namespace localsvc {

// Fed the partial hypotheses of one stream in order. A word goes out once
// it has stayed the same in two partials in a row and its end lies at least
// maxDelay behind the audio; what remains goes out when the utterance ends.
// Words already sent are never sent again nor reordered, whatever later
// hypotheses say about that stretch of audio: a hypothesis word counts as
// new only when its middle lies past the end of the last word sent, and
// times of words sent never decrease.
class Finalizer {
 public:
  explicit Finalizer(FinalizerOptions opts = {}) : opts_(opts) {}

  // A partial hypothesis of the current utterance (fillers already removed)
  // with the seconds of audio received; returns the words now final.
  Phrase Partial(const Phrase& hyp, double audioSeconds);
  // The utterance's last hypothesis; returns every word not yet sent.
  Phrase End(const Phrase& hyp);

 private:
  // The words of hyp not covered by what was sent, cleaned up.
  Phrase unsent(const Phrase& hyp) const;
  bool sameAsBefore(const Word& w) const;
  void send(Word w, Phrase& out);

  FinalizerOptions opts_;
  Phrase prev_;          // the previous partial's unsent words
  double sentEnd_ = -1;  // end of the last word sent, stream-wide
};

}  // namespace localsvc
