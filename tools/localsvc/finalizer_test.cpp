// Final words from a run of partial hypotheses.
#include "localsvc/finalizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace localsvc {
namespace {

// One step of a stream: a partial hypothesis at an audio position, or the
// utterance's end with its last hypothesis. Final words in a partial end the
// utterance there, as the recogniser's cut does.
struct Step {
  Phrase hyp;
  double audio = 0;  // seconds received; unused for the end
  bool end = false;
  std::string want;  // the words sent at this step, space-separated
};

Word w(std::string text, double start, double end) { return Word{std::move(text), start, end, 1}; }

// What the recogniser sends for a partial: the final words, by a cut.
Phrase partial(Finalizer& f, const Phrase& hyp, double audio) {
  Phrase ready = f.Stable(hyp, audio);
  return ready.empty() ? ready : f.End(ready);
}

std::string joined(const Phrase& p) {
  std::string out;
  for (const auto& x : p) out += (out.empty() ? "" : " ") + x.text;
  return out;
}

TEST(Finalizer, SendsStableWordsOnceAndInOrder) {
  struct Case {
    std::string name;
    FinalizerOptions opts;
    std::vector<Step> steps;
  };
  FinalizerOptions flexible{0.7, true}, fixed{0.7, false};
  std::vector<Case> cases = {
      {"a word is final once stable and max_delay behind",
       flexible,
       {{{w("hello", 0.1, 0.5)}, 1.0, false, ""},                        // seen once
        {{w("hello", 0.1, 0.5), w("there", 0.5, 1.1)}, 1.1, false, ""},  // 0.6 s behind
        {{w("hello", 0.1, 0.5), w("there", 0.5, 1.2)}, 1.2, false, "hello"},
        // After the cut a word is seen afresh.
        {{w("hello", 0.1, 0.5), w("there", 0.5, 1.2)}, 1.9, false, ""},
        {{w("hello", 0.1, 0.5), w("there", 0.5, 1.2)}, 2.0, false, "there"},
        {{w("hello", 0.1, 0.5), w("there", 0.5, 1.2)}, 0, true, ""}}},
      {"a word that changes is held, and so is every word after it",
       flexible,
       {{{w("wreck", 0.0, 0.3), w("a", 0.3, 0.4), w("beach", 0.4, 0.8)}, 2.0, false, ""},
        {{w("recognise", 0.0, 0.4), w("speech", 0.4, 0.8)}, 2.2, false, ""},
        {{w("recognise", 0.0, 0.4), w("speech", 0.4, 0.8)}, 2.4, false, "recognise speech"}}},
      {"flexible waits for a word still growing; fixed does not",
       flexible,
       {{{w("go", 0.0, 0.2), w("now", 0.2, 0.5)}, 2.0, false, ""},
        {{w("go", 0.0, 0.2), w("now", 0.2, 0.6)}, 2.2, false, "go"},
        {{w("now", 0.2, 0.6)}, 2.4, false, ""},
        {{w("now", 0.2, 0.6)}, 2.6, false, "now"}}},
      {"fixed sends a word whose end moved",
       fixed,
       {{{w("go", 0.0, 0.2), w("now", 0.2, 0.5)}, 2.0, false, ""},
        {{w("go", 0.0, 0.2), w("now", 0.2, 0.6)}, 2.2, false, "go now"}}},
      {"the utterance's end flushes the rest, then a new utterance starts afresh",
       flexible,
       {{{w("one", 0.0, 0.3), w("two", 0.3, 0.6)}, 1.2, false, ""},
        {{w("one", 0.0, 0.3), w("two", 0.3, 0.6)}, 1.3, false, "one two"},
        {{w("one", 0.0, 0.3), w("two", 0.3, 0.6), w("three", 0.6, 1.0)}, 0, true, "three"},
        {{w("four", 2.0, 2.3)}, 3.5, false, ""},
        {{w("four", 2.0, 2.3)}, 0, true, "four"}}},
      {"hostile partials: empty, shrinking, earlier words rewritten after being sent",
       flexible,
       {{{}, 1.0, false, ""},
        {{w("alpha", 0.0, 0.4), w("beta", 0.4, 0.8)}, 2.0, false, ""},
        {{w("alpha", 0.0, 0.4), w("beta", 0.4, 0.8)}, 2.0, false, "alpha beta"},
        {{w("alpha", 0.0, 0.4)}, 2.2, false, ""},
        {{}, 2.4, false, ""},
        // The sent stretch re-segmented; only the word past it is new.
        {{w("al", 0.0, 0.2), w("fab", 0.2, 0.45), w("eta", 0.45, 0.75), w("gamma", 0.75, 1.1)},
         2.6,
         false,
         ""},
        {{w("al", 0.0, 0.2), w("fab", 0.2, 0.45), w("eta", 0.45, 0.75), w("gamma", 0.75, 1.1)},
         2.8,
         false,
         "gamma"},
        // Words out of order, backwards, with no time or no text.
        {{w("delta", 3.0, 2.5), w("late", 0.5, 0.6), w("", 2.0, 2.1), w("nan", std::nan(""), 1.0),
          w("inf", 1.2, std::numeric_limits<double>::infinity())},
         0,
         true,
         "delta"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Finalizer f(c.opts);
    double lastEnd = -1;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      Phrase sent = s.end ? f.End(s.hyp) : partial(f, s.hyp, s.audio);
      EXPECT_EQ(joined(sent), s.want) << "step " << i;
      for (const auto& x : sent) {
        EXPECT_LE(lastEnd, x.start) << x.text;
        EXPECT_LE(x.start, x.end) << x.text;
        lastEnd = x.end;
      }
    }
  }
}

TEST(Finalizer, WordsSentMidUtteranceLeaveTheRestCounting) {
  Finalizer f({0.7, true});
  Phrase hyp = {w("one", 0.0, 0.3), w("two", 0.3, 0.6), w("three", 0.6, 0.9)};
  EXPECT_EQ(joined(f.Stable(hyp, 1.0)), "");
  EXPECT_EQ(joined(f.Stable(hyp, 1.4)), "one two");
  EXPECT_EQ(joined(f.Send({hyp[0]})), "one");
  // "three" was already seen twice: sending "one" did not restart its count.
  EXPECT_EQ(joined(f.Stable(hyp, 1.6)), "two three");
  // The cut's full search re-segments "one"; it is not sent again.
  EXPECT_EQ(joined(f.End({w("won", 0.0, 0.35), w("two", 0.35, 0.6), w("three", 0.6, 0.9)})),
            "two three");
  EXPECT_EQ(joined(f.Send({w("three", 0.6, 0.9), w("four", 0.9, 1.2)})), "four");
}

TEST(Finalizer, SendsEveryWordOfAGrowingHypothesisExactlyOnce) {
  // The hypothesis grows a word every 0.3 s, as continuous speech does;
  // every word appears once in the output, in order, however often asked.
  std::vector<std::string> words = {"the", "quick", "brown", "fox", "jumps", "over", "a", "dog"};
  auto at = [](size_t i) { return 0.3 * static_cast<double>(i); };
  for (double every : {0.05, 0.16, 0.4}) {
    SCOPED_TRACE(every);
    Finalizer f({0.7, true});
    std::string out;
    for (double t = 0; t < at(words.size()); t += every) {
      Phrase hyp;
      for (size_t i = 0; i < words.size() && at(i) < t; ++i) {
        hyp.push_back(w(words[i], at(i), std::min(t, at(i + 1))));
      }
      auto sent = joined(partial(f, hyp, t));
      if (!sent.empty()) out += (out.empty() ? "" : " ") + sent;
    }
    Phrase all;
    for (size_t i = 0; i < words.size(); ++i) all.push_back(w(words[i], at(i), at(i + 1)));
    auto rest = joined(f.End(all));
    if (!rest.empty()) out += (out.empty() ? "" : " ") + rest;
    EXPECT_EQ(out, "the quick brown fox jumps over a dog");
  }
}

}  // namespace
}  // namespace localsvc
