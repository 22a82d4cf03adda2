// What the history costs: a word typed (the session's call, which must not
// wait for the disk), the start of a dictation, and `kelo history -n 20` in a
// fresh process over a history of 100,000 dictations.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "history/history.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path benchDir() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/kelo-history-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

void BM_Append(benchmark::State& state) {
  fs::path path = benchDir() / "append" / "history.sqlite3";
  auto rec = history::Recorder::Create(path, {});
  if (!rec) {
    state.SkipWithError(rec.error().message().c_str());
    return;
  }
  history::Entry e = (*rec)->Begin({"bench", "en", "normal"});
  size_t words = 0;
  for (auto _ : state) {
    e.Append("word ");
    // A dictation is a few thousand words, not millions: start a new one now
    // and then so that the text (copied at every batch) stays that size.
    if (++words % 2000 == 0) e = (*rec)->Begin({"bench", "en", "normal"});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Append);

void BM_Begin(benchmark::State& state) {
  fs::path path = benchDir() / "begin" / "history.sqlite3";
  auto rec = history::Recorder::Create(path, {});
  if (!rec) {
    state.SkipWithError(rec.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    history::Entry e = (*rec)->Begin({"bench", "en", "normal"});
    e.Finish(history::Outcome::Delivered);
  }
}
BENCHMARK(BM_Begin);

// XDG_DATA_HOME with 100,000 dictations of about 200 characters.
fs::path bigHistory() {
  static const fs::path data = [] {
    fs::path d = benchDir() / "big";
    fs::path p = d / "kelo" / "history.sqlite3";
    // The recorder makes the file and its table; the rows go in directly, in
    // one transaction, as months of use would have left them.
    (void)history::Recorder::Create(p, {});
    sqlite3* db = nullptr;
    sqlite3_open(p.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO dictations (started_ms, app, language, mode, text, outcome, "
                       "cause) VALUES (?, 'firefox', 'en', 'normal', ?, 'delivered', '')",
                       -1, &st, nullptr);
    std::string text;
    for (int i = 0; i < 20; ++i) text += "dictated words ";
    for (int64_t i = 0; i < 100'000; ++i) {
      sqlite3_bind_int64(st, 1, 1'700'000'000'000 + i * 60'000);
      sqlite3_bind_text(st, 2, text.c_str(), -1, SQLITE_STATIC);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return d;
  }();
  return data;
}

void BM_ListProcess(benchmark::State& state) {
  std::string data = "XDG_DATA_HOME=" + bigHistory().string();
  std::string bin = KELO_BINARY;
  const char* args[] = {bin.c_str(), "history", "-n", "20", nullptr};
  const char* env[] = {data.c_str(), "TZ=UTC", nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, const_cast<char**>(args),
                    const_cast<char**>(env)) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("kelo history failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&fa);
}
BENCHMARK(BM_ListProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(benchDir(), ec);
  return 0;
}
