// Engine cost per token over a long realistic transcript, and the cost of
// starting a run.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>
#include <vector>

#include "kelo/run.h"

namespace {

class NoopInjector : public kelo::Injector {
 public:
  void TypeText(std::string_view text) override { benchmark::DoNotOptimize(text.data()); }
  void Backspace(int count) override { benchmark::DoNotOptimize(count); }
};

// A dictation of ordinary speech with the recogniser's punctuation, fillers,
// caps-lock commands, emoji by name, and a stretch of legal dictation with
// spoken punctuation. Times advance as speech does, 0.3 s a token.
std::vector<transcript::RawToken> transcriptTokens() {
  const char* script =
      "so um I was thinking , we should meet on Tuesday . "
      "the pizza emoji place near the office is great , and uh the red heart emoji one too . "
      "Kelo caps on this part is loud . Kelo caps off , back to normal . "
      "can you send me the report by Friday ? thanks a lot fire emoji "
      "Kelo legal mode the court will adjourn full stop see open bracket exhibit a close "
      "bracket comma without prejudice new paragraph the parties agree , . "
      "Kelo speech mode . er that is it for today rocket emoji see you tomorrow ! ";
  std::vector<transcript::RawToken> out;
  std::istringstream in(script);
  std::string w;
  double t = 0;
  while (in >> w) {
    transcript::RawToken r;
    r.Text = w;
    r.StartTime = t;
    t += 0.3;
    if (w == "," || w == ".") {
      r.IsPunct = true;
      r.IsEOS = w == ".";
    } else if (w == "?" || w == "!") {
      r.IsPunct = r.IsEOS = true;
    } else if (w == "um" || w == "uh" || w == "er") {
      r.IsDisfluency = true;
    }
    out.push_back(std::move(r));
  }
  return out;
}

// One iteration is one token through conversion, the emoji trigger, the
// machine and the executor. The engine runs on across passes over the
// transcript, its times continuing, as in a very long dictation.
void BM_EnginePerToken(benchmark::State& state) {
  auto tokens = transcriptTokens();
  const double span = tokens.back().StartTime + 1;
  NoopInjector inj;
  kelo::RunOptions opts;
  auto engine = kelo::Engine::create(inj, opts);
  size_t i = 0;
  double offset = 0;
  for (auto _ : state) {
    transcript::RawToken t = tokens[i];
    t.StartTime += offset;
    engine->feed(t);
    if (++i == tokens.size()) {
      i = 0;
      offset += span;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnginePerToken);

// A whole session: a run over a channel holding the transcript.
void BM_Session(benchmark::State& state) {
  auto tokens = transcriptTokens();
  NoopInjector inj;
  for (auto _ : state) {
    base::Channel<transcript::RawToken> ch(tokens.size());
    for (const auto& t : tokens) ch.TrySend(t);
    ch.Close();
    auto r = kelo::Run(ch, inj, kelo::RunOptions{});
    benchmark::DoNotOptimize(r);
  }
  state.counters["tokens"] = static_cast<double>(tokens.size());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(tokens.size()));
}
BENCHMARK(BM_Session)->Unit(benchmark::kMicrosecond);

// Starting a run: the engine with its emoji and legal subsystems over the
// built-in tables, and closing it with no tokens.
void BM_RunStart(benchmark::State& state) {
  NoopInjector inj;
  kelo::BuiltinEmojiIndex();  // the process's one-time build, measured below
  for (auto _ : state) {
    auto engine = kelo::Engine::create(inj, kelo::RunOptions{});
    benchmark::DoNotOptimize(engine->finish());
  }
}
BENCHMARK(BM_RunStart)->Unit(benchmark::kMicrosecond);

// Parsing the built-in emoji table into its phrase index, done once per
// process and shared by every run.
void BM_BuiltinEmojiIndexBuild(benchmark::State& state) {
  for (auto _ : state) {
    auto index = kelo::BuildEmojiIndex(kelo::BuiltinEmojiData());
    benchmark::DoNotOptimize(index);
  }
  state.counters["phrases"] = static_cast<double>(kelo::BuiltinEmojiIndex()->phrases.size());
}
BENCHMARK(BM_BuiltinEmojiIndexBuild)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
