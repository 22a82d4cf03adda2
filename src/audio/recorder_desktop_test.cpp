// The recorder against the headless desktop's virtual microphone: speech
// played into the null sink comes back through PortAudio's default input.
#include <gtest/gtest.h>
#include <portaudio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "audio/recorder.h"
#include "support/process.h"

extern char** environ;

#if defined(KELO_SANITIZE_THREAD)
// PulseAudio's client threads and PortAudio's capture thread synchronise
// through PulseAudio's own atomics, which the thread sanitizer cannot see
// in these uninstrumented libraries.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulse.so\nrace:libpulsecommon\nrace:libportaudio.so\nrace:libasound.so\n";
}
#endif

namespace audio {
namespace {

using namespace std::chrono_literals;

using testsupport::RunCommand;

// Seconds of audio in a canonical 16-bit PCM WAV file as espeak-ng writes it.
double wavSeconds(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> h(44);
  f.read(h.data(), 44);
  uint32_t rate, bytes;
  uint16_t channels, bits;
  std::memcpy(&channels, &h[22], 2);
  std::memcpy(&rate, &h[24], 4);
  std::memcpy(&bits, &h[34], 2);
  f.seekg(0, std::ios::end);
  bytes = static_cast<uint32_t>(f.tellg()) - 44;
  return double(bytes) / (rate * channels * (bits / 8.0));
}

std::vector<float> decode(const std::string& chunk) {
  std::vector<float> s(chunk.size() / 4);
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= uint32_t(uint8_t(chunk[i * 4 + b])) << (8 * b);
    std::memcpy(&s[i], &bits, 4);
  }
  return s;
}

TEST(RecorderDesktop, CapturesSpeechFromTheDefaultInput) {
  std::string wav = testing::TempDir() + "kelo-recorder-speech.wav";
  ASSERT_EQ(RunCommand({"timeout", "20", "espeak-ng", "-v", "en-us+klatt", "-s", "150", "-w", wav,
                        "the quick brown fox jumps over the lazy dog"}),
            0);
  double speech = wavSeconds(wav);
  ASSERT_GT(speech, 1.0);

  base::Channel<std::string> out(4096);
  auto rec = Recorder::New(out);
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE((*rec)->Start().has_value());
  ASSERT_EQ(RunCommand({"timeout", "20", "paplay", "--latency-msec=20", "--device=kelo_sink", wav}),
            0);
  // The monitor trails the sink a little: wait until the chunks cover the
  // speech (bounded), then stop.
  size_t need = static_cast<size_t>(std::ceil(speech / 0.032));
  std::vector<std::string> chunks;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  while (chunks.size() < need) {
    auto c = out.Receive(ctx);
    if (!c) break;
    chunks.push_back(std::move(*c));
  }
  cancel();
  (*rec)->Stop();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  while (auto c = out.TryReceive().value) chunks.push_back(std::move(*c));

  float peak = 0;
  for (const auto& c : chunks) {
    ASSERT_EQ(c.size(), 2048u);
    for (float s : decode(c)) {
      ASSERT_TRUE(std::isfinite(s));
      ASSERT_LE(std::fabs(s), 1.0f) << "not float samples in [-1, 1]";
      peak = std::max(peak, std::fabs(s));
    }
  }
  EXPECT_GT(peak, 0.05f) << "the speech did not reach the recorder";
  double captured = static_cast<double>(chunks.size()) * 0.032;
  EXPECT_GE(captured, speech) << chunks.size() << " chunks for " << speech << " s of speech";
  EXPECT_LE(captured, elapsed + 0.5) << chunks.size() << " chunks in " << elapsed << " s";

  // Nothing is offered after Stop: watch for three buffer periods.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(out.Size(), 0u);

  (*rec)->Close();
  EXPECT_EQ(Pa_GetDeviceCount(), paNotInitialized) << "Close leaves PortAudio initialised";

  // Every session opens its own recorder: a second one after the first closed works.
  auto again = Recorder::New(out);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  ASSERT_TRUE((*again)->Start().has_value());
  auto [ctx2, cancel2] = base::WithTimeout(base::Context::Background(), 5s);
  auto chunk = out.Receive(ctx2);
  cancel2();
  ASSERT_TRUE(chunk.has_value());
  EXPECT_EQ(chunk->size(), 2048u);
}

}  // namespace
}  // namespace audio
