// The microphone: a default input device as PortAudio sees it.
#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>

#include <mutex>

#include "permissions/permissions.h"

namespace permissions {

namespace {

// PortAudio's probes of every ALSA device and of the JACK server print each
// failure on standard error; none of it helps the user.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}
void quietJack(const char*) {}

}  // namespace

bool MicrophoneGranted() {
  // Initialising and terminating PortAudio touches its global state: one
  // check at a time.
  static std::mutex mu;
  std::lock_guard<std::mutex> l(mu);
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    snd_lib_error_set_handler(quietAlsa);
    jack_set_error_function(quietJack);
    jack_set_info_function(quietJack);
  });
  if (Pa_Initialize() != paNoError) return false;
  PaDeviceIndex dev = Pa_GetDefaultInputDevice();
  const PaDeviceInfo* info = dev == paNoDevice ? nullptr : Pa_GetDeviceInfo(dev);
  bool found = info != nullptr && info->maxInputChannels > 0;
  Pa_Terminate();
  return found;
}

bool RequestMicrophoneAccess() { return MicrophoneGranted(); }

}  // namespace permissions
