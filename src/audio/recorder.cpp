#include "audio/recorder.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace audio {

namespace {

std::mutex tapMu;
const std::function<void(float)>* tap = nullptr;  // guarded by tapMu
// Spares the audio thread the lock and the peak when no one listens.
std::atomic<bool> tapped{false};

void offerLevel(std::span<const float> samples) {
  if (!tapped.load(std::memory_order_relaxed)) return;
  std::unique_lock l(tapMu, std::try_to_lock);
  if (!l.owns_lock() || tap == nullptr) return;
  (*tap)(Peak(samples));
}

}  // namespace

float Peak(std::span<const float> samples) {
  float peak = 0;
  for (float s : samples) peak = std::fmax(peak, std::fabs(s));  // fmax drops a NaN
  return std::fmin(peak, 1.0f);
}

LevelTap::LevelTap(std::function<void(float)> f) : f_(std::move(f)) {
  std::lock_guard l(tapMu);
  tap = &f_;
  tapped.store(true);
}

LevelTap::~LevelTap() {
  std::lock_guard l(tapMu);
  if (tap != &f_) return;
  tap = nullptr;
  tapped.store(false);
}

std::string EncodeChunk(std::span<const float> samples) {
  std::string out(samples.size() * 4, '\0');
  for (size_t i = 0; i < samples.size(); ++i) {
    uint32_t bits;
    std::memcpy(&bits, &samples[i], sizeof bits);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xff);
  }
  return out;
}

base::Result<std::unique_ptr<Recorder>> Recorder::WithStream(base::Channel<std::string>& out,
                                                             const StreamOpener& open) {
  std::unique_ptr<Recorder> r(new Recorder(out));
  auto stream = open(*r);
  if (!stream) return base::Fail(std::move(stream.error()));
  r->stream_ = std::move(*stream);
  return r;
}

Recorder::~Recorder() { Close(); }

base::Result<void> Recorder::Start() {
  active_.store(true);
  if (!stream_) return base::Fail("recorder is closed");
  return stream_->Start();
}

void Recorder::Stop() {
  active_.store(false);
  // The stream's Stop waits for a callback in progress, so once it returns
  // nothing more is offered; a failure to stop changes nothing about that.
  if (stream_) (void)stream_->Stop();
}

void Recorder::Close() {
  active_.store(false);
  if (!stream_) return;
  stream_->Close();
  stream_.reset();
}

void Recorder::Callback(std::span<const float> samples) {
  if (!active_.load()) return;
  out_.TrySend(EncodeChunk(samples));  // a full queue drops the chunk
  offerLevel(samples);
}

}  // namespace audio
