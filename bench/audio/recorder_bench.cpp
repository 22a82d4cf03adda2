// Cost of one capture buffer on the audio thread: encoding 512 samples and
// offering the chunk, with room in the queue and with the queue full.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "audio/recorder.h"

namespace {

class IdleStream : public audio::Stream {
 public:
  base::Result<void> Start() override { return base::Ok(); }
  base::Result<void> Stop() override { return base::Ok(); }
  void Close() override {}
};

std::unique_ptr<audio::Recorder> started(base::Channel<std::string>& out) {
  auto r = audio::Recorder::WithStream(
      out, [](audio::Recorder&) -> base::Result<std::unique_ptr<audio::Stream>> {
        return std::make_unique<IdleStream>();
      });
  (void)(*r)->Start();
  return std::move(*r);
}

std::vector<float> tone() {
  std::vector<float> b(audio::kFramesPerBuffer);
  for (size_t i = 0; i < b.size(); ++i) b[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
  return b;
}

void BM_EncodeChunk(benchmark::State& state) {
  auto b = tone();
  for (auto _ : state) benchmark::DoNotOptimize(audio::EncodeChunk(b));
  state.SetBytesProcessed(state.iterations() * audio::kChunkBytes);
}
BENCHMARK(BM_EncodeChunk);

// The chunk offered and then taken by the session's side, as in a session.
void BM_CallbackDeliveredAndTaken(benchmark::State& state) {
  base::Channel<std::string> out(512);
  auto r = started(out);
  auto b = tone();
  for (auto _ : state) {
    r->Callback(b);
    benchmark::DoNotOptimize(out.TryReceive());
  }
}
BENCHMARK(BM_CallbackDeliveredAndTaken);

void BM_CallbackQueueFull(benchmark::State& state) {
  base::Channel<std::string> out(1);
  auto r = started(out);
  auto b = tone();
  r->Callback(b);  // fills the queue; every later chunk is dropped
  for (auto _ : state) r->Callback(b);
}
BENCHMARK(BM_CallbackQueueFull);

}  // namespace

BENCHMARK_MAIN();
