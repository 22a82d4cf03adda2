// The Recorder's PortAudio stream: the default input device, callback mode.
#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>

#include <mutex>

#include "audio/recorder.h"

namespace audio {
namespace {

// PortAudio probes every ALSA device and the JACK server when it starts, and
// both libraries print each failed probe on standard error. Nothing there is
// useful to a user, and it buries our own log.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}
void quietJack(const char*) {}

void silenceBackends() {
  static std::once_flag once;
  std::call_once(once, [] {
    snd_lib_error_set_handler(quietAlsa);
    jack_set_error_function(quietJack);
    jack_set_info_function(quietJack);
  });
}

// Pa_Initialize, Pa_OpenStream and Pa_Terminate share PortAudio's global
// state and are not safe to call from two threads at once.
std::mutex& paMutex() {
  static std::mutex m;
  return m;
}

base::Error paError(PaError err) { return base::Error(Pa_GetErrorText(err)); }

int onBuffer(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
             PaStreamCallbackFlags, void* user) {
  if (input != nullptr) {
    static_cast<Recorder*>(user)->Callback(
        std::span<const float>(static_cast<const float*>(input), frames * kChannels));
  }
  return paContinue;
}

class PortAudioStream : public Stream {
 public:
  explicit PortAudioStream(PaStream* s) : s_(s) {}
  ~PortAudioStream() override { Close(); }

  base::Result<void> Start() override {
    if (!s_) return base::Fail("recorder is closed");
    if (PaError err = Pa_StartStream(s_); err != paNoError) return base::Fail(paError(err));
    return base::Ok();
  }

  base::Result<void> Stop() override {
    if (!s_) return base::Ok();
    // Stopping a stream that never started is not a failure worth reporting.
    if (Pa_IsStreamStopped(s_) == 1) return base::Ok();
    if (PaError err = Pa_StopStream(s_); err != paNoError) return base::Fail(paError(err));
    return base::Ok();
  }

  void Close() override {
    if (!s_) return;
    std::lock_guard<std::mutex> l(paMutex());
    Pa_CloseStream(s_);
    s_ = nullptr;
    Pa_Terminate();
  }

 private:
  PaStream* s_;
};

base::Result<std::unique_ptr<Stream>> openDefaultInput(Recorder& r) {
  silenceBackends();
  std::lock_guard<std::mutex> l(paMutex());
  if (PaError err = Pa_Initialize(); err != paNoError) return base::Fail(paError(err));

  PaStreamParameters in{};
  in.device = Pa_GetDefaultInputDevice();
  in.channelCount = kChannels;
  in.sampleFormat = paFloat32;
  // With no input device there is no device info; Pa_OpenStream then reports
  // the missing device in its own words.
  if (const PaDeviceInfo* info = Pa_GetDeviceInfo(in.device)) {
    in.suggestedLatency = info->defaultHighInputLatency;
  }
  PaStream* s = nullptr;
  PaError err =
      Pa_OpenStream(&s, &in, nullptr, kSampleRate, kFramesPerBuffer, paNoFlag, onBuffer, &r);
  if (err != paNoError) {
    Pa_Terminate();
    return base::Fail(paError(err));
  }
  return std::unique_ptr<Stream>(new PortAudioStream(s));
}

}  // namespace

base::Result<std::unique_ptr<Recorder>> Recorder::New(base::Channel<std::string>& out) {
  return WithStream(out, openDefaultInput);
}

}  // namespace audio
