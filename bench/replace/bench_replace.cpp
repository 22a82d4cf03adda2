// From a polished answer's arrival to the text standing in the field, on the
// accessibility path: Commit of a whole answer (the replacement, its
// verification and the read-back that decides the path), and for a streamed
// answer the delay from each piece's arrival to its insertion. Runs on the
// headless desktop (see run.sh) against the GTK test window.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ax/ax.h"
#include "base/utf8.h"
#include "inject/inject.h"
#include "replace/replace.h"
#include "support/test_window.h"
#include "support/xterm.h"

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Measures how long a polished answer takes to replace dictated text in a GTK entry or text view
// through accessibility. Each run puts known text in the field, waits until accessibility reports
// it, prepares the replacement untimed and then starts the clock. Whole answers are timed to
// Commit's return and again to the window showing them. For streamed answers, CommitStream runs on
// its own thread while main feeds the queue, and TimedAccessor notes when each write returns.
std::string text(size_t runes, const char* seed) {
  std::string s;
  while (base::utf8::RuneCount(s) < runes) s += seed;
  auto r = base::utf8::ToRunes(s);
  r.resize(runes);
  return base::utf8::FromRunes(r);
}

double ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  std::vector<double> v;
  // Sorts v in place, so the order of the runs is lost. 30 runs give index 15 as the median and 27
  // as p90.
  void print(const char* name) {
    std::sort(v.begin(), v.end());
    // Runs whose field never settled add no sample, so v can be empty, and indexing it would then
    // be invalid.
    if (v.empty()) return;
    std::printf("  %-50s median %7.2f ms  p90 %7.2f ms  max %7.2f ms  (%zu runs)\n", name,
                v[v.size() / 2], v[v.size() * 9 / 10], v.back(), v.size());
  }
};

// Records when each insertion of a piece returns.
class TimedAccessor : public ax::AXAccessor {
 public:
  std::pair<std::string, bool> ReadValue() override { return ax::ReadValue(); }
  // The stamp is taken after the write returns, even when it failed. A zero length means pure
  // insertion; any other length overwrites existing text and is kept apart as a replacement.
  bool ReplaceRange(int64_t loc, int64_t len, const std::string& t) override {
    bool ok = ax::ReplaceText(loc, len, t);
    std::lock_guard<std::mutex> l(m_);
    (len == 0 ? inserted : replaced).push_back(SteadyClock::now());
    return ok;
  }
  // Returns a copy, so the caller can go through it without holding the lock.
  std::vector<SteadyClock::time_point> Replaced() {
    std::lock_guard<std::mutex> l(m_);
    return replaced;
  }
  std::vector<SteadyClock::time_point> Inserted() {
    std::lock_guard<std::mutex> l(m_);
    return inserted;
  }

 private:
  std::mutex m_;
  std::vector<SteadyClock::time_point> inserted, replaced;
};

// Waits until AT-SPI sees the focused field holding want.
bool settled(const std::string& want) {
  // Without this wait, the steps that follow could work on the field's previous content.
  return testsupport::Eventually([&] { return ax::ReadValue().first == want; }, 5000ms);
}

}  // namespace

int main() {
  auto win = testsupport::TestWindow::Create("kelo-bench-replace");
  if (!win) {
    std::fprintf(stderr, "test window: %s\n", win.error().message().c_str());
    return 1;
  }
  auto& w = **win;
  inject::KeyInjector& keys = inject::Default();
  const std::string before = "Written earlier by hand. ";
  // Offsets count code points, not bytes; the prefix has 25, so the dictated text starts at 25.
  const int64_t loc = static_cast<int64_t>(base::utf8::RuneCount(before));
  const int kRuns = 30;

  std::printf("polish answer to text in the field, accessibility path\n");
  for (bool view : {false, true}) {
    for (size_t n : {size_t(80), size_t(500), size_t(2000)}) {
      // The accented e here is two code points, a letter and a combining mark, so n is not the
      // number of visible characters. The answer is cut to the same n.
      const std::string dictated = text(n, "their going two the store, e\u0301 ");
      const std::string answer = text(n, "They're going to the store. É ");
      Stats commit, seen;
      for (int i = 0; i < kRuns; ++i) {
        view ? w.FocusView() : w.FocusEntry();
        view ? w.SetViewText(before + dictated) : w.SetEntryText(before + dictated);
        if (!settled(before + dictated)) continue;
        ax::FocusedAccessor ax;
        // A new classifier for each run keeps what one run learned about the window from
        // influencing the next.
        replace::Classifier cl;
        const std::string app = keys.FrontmostBundleID();
        auto p = replace::Prepare(app, loc, true, dictated, ax, keys, cl);
        auto t0 = SteadyClock::now();
        replace::Commit(app, p, answer, ax, keys, cl);
        // Taken before waiting on the window, so that wait counts only in the second figure.
        auto t1 = SteadyClock::now();
        commit.v.push_back(ms(t1 - t0));
        const std::string got =
            view ? w.WaitViewText(before + answer) : w.WaitEntryText(before + answer);
        // The right text alone is not enough: it could have come by another path, and the timing
        // would then describe that one. Either mismatch ends the benchmark.
        if (got != before + answer || cl.Known[app] != replace::Capability::AX) {
          std::fprintf(stderr, "run %d: not replaced through accessibility\n", i);
          return 1;
        }
        seen.v.push_back(ms(SteadyClock::now() - t0));
      }
      char name[96];
      std::snprintf(name, sizeof name, "%s, %zu code points: Commit", view ? "text view" : "entry",
                    n);
      commit.print(name);
      std::snprintf(name, sizeof name, "%s, %zu code points: seen by the window",
                    view ? "text view" : "entry", n);
      seen.print(name);
    }
  }

  std::printf("streamed answer into the entry, arrival to the text in the field\n");
  Stats piece, first;
  for (int i = 0; i < 10; ++i) {
    const std::string dictated = text(200, "there answer is know ");
    w.FocusEntry();
    w.SetEntryText(before + dictated);
    if (!settled(before + dictated)) continue;
    TimedAccessor ax;
    replace::Classifier cl;
    const std::string app = keys.FrontmostBundleID();
    auto p = replace::Prepare(app, loc, true, dictated, ax, keys, cl);
    base::Channel<std::string> pieces(16);
    base::Channel<base::Error> errors(1);
    // The task holds references to the locals above, so it has to finish before this iteration
    // ends; done.wait() below sees to that.
    auto done = std::async(std::launch::async, [&] {
      return replace::CommitStream(base::Context::Background(), app, p, pieces, errors, dictated,
                                   {}, 0, ax, keys, cl);
    });
    const auto t80 = SteadyClock::now();
    // The seed is 20 code points, so this is exactly four whole sentences.
    pieces.TrySend(text(80, "Their answer is no. "));
    std::this_thread::sleep_for(100ms);  // past the first write
    std::vector<SteadyClock::time_point> sent;
    for (int k = 0; k < 20; ++k) {
      // Stamped before the send, so time spent in the queue is part of the delay.
      sent.push_back(SteadyClock::now());
      pieces.TrySend(" word");
      std::this_thread::sleep_for(30ms);  // a model's pace
    }
    // Closing the queue marks the end of the answer and lets CommitStream finish; the stamps are
    // read only after that.
    pieces.Close();
    done.wait();
    if (auto r = ax.Replaced(); !r.empty()) first.v.push_back(ms(r.front() - t80));
    auto got = ax.Inserted();
    // Pairs the k-th word with the k-th insertion, which relies on each word being written by
    // itself. The smaller size bounds the loop when the counts differ.
    for (size_t k = 0; k < std::min(sent.size(), got.size()); ++k) {
      piece.v.push_back(ms(got[k] - sent[k]));
    }
  }
  first.print("first write, 80 code points at once");
  piece.print("per piece");
  return 0;
}
