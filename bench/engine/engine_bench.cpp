// Engine cost per token over a long realistic transcript, and the cost of
// starting a run, warm and in a fresh process.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "kelo/emoji.h"
#include "kelo/legal.h"
#include "kelo/run.h"

extern char** environ;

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

// The first run of a fresh process, tables included: over the compiled tables,
// or (json) parsing the tables' JSON as the engine once did. Each iteration
// starts this program again with --cold-start=WHICH, which times one run
// start and prints the nanoseconds.
const char* gSelf = nullptr;

long coldStartNs(bool json) {
  auto t0 = std::chrono::steady_clock::now();
  NoopInjector inj;
  kelo::RunOptions opts;
  if (json) {
    opts.EmojiData = std::string(kelo::BuiltinEmojiData());
    benchmark::DoNotOptimize(kelo::BuildLegalIndex(kelo::BuiltinLegalData()));
  }
  auto engine = kelo::Engine::create(inj, opts);
  benchmark::DoNotOptimize(engine->finish());
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
          .count());
}

void BM_ColdRunStart(benchmark::State& state, const char* which) {
  std::string arg = std::string("--cold-start=") + which;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    char* argv[] = {const_cast<char*>(gSelf), arg.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, gSelf, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    char buf[64] = {};
    ssize_t n = rc == 0 ? read(fds[0], buf, sizeof buf - 1) : -1;
    close(fds[0]);
    int status = 0;
    if (rc == 0) waitpid(pid, &status, 0);
    if (n <= 0 || status != 0) {
      state.SkipWithError("the child did not report");
      break;
    }
    state.SetIterationTime(std::atof(buf) / 1e9);
  }
}
BENCHMARK_CAPTURE(BM_ColdRunStart, compiled, "compiled")
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ColdRunStart, json, "json")
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMicrosecond);

// Starting a run: the engine with its emoji and legal subsystems over the
// built-in tables, and closing it with no tokens.
void BM_RunStart(benchmark::State& state) {
  NoopInjector inj;
  kelo::BuiltinEmojiIndex();  // the process's first use, measured by BM_ColdRunStart
  for (auto _ : state) {
    auto engine = kelo::Engine::create(inj, kelo::RunOptions{});
    benchmark::DoNotOptimize(engine->finish());
  }
}
BENCHMARK(BM_RunStart)->Unit(benchmark::kMicrosecond);

// Parsing the built-in emoji table's JSON into a phrase index, as a table
// passed in RunOptions is (the built-in one is compiled in).
void BM_BuiltinEmojiIndexBuild(benchmark::State& state) {
  for (auto _ : state) {
    auto index = kelo::BuildEmojiIndex(kelo::BuiltinEmojiData());
    benchmark::DoNotOptimize(index);
  }
  state.counters["phrases"] = static_cast<double>(kelo::BuiltinEmojiIndex()->phrases.size());
}
BENCHMARK(BM_BuiltinEmojiIndexBuild)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strncmp(argv[1], "--cold-start=", 13) == 0) {
    std::printf("%ld\n", coldStartNs(std::strcmp(argv[1] + 13, "json") == 0));
    return 0;
  }
  gSelf = argv[0];
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
