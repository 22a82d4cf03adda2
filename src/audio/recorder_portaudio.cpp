// The Recorder's PortAudio stream: the default input device, callback mode;
// and the Standby that keeps PortAudio initialised between recorders.
#include <alsa/asoundlib.h>
#include <dirent.h>
#include <dlfcn.h>
#include <jack/jack.h>
#include <poll.h>
#include <portaudio.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "audio/alsa_prune.h"
#include "audio/recorder.h"

namespace {

// Whether a JACK server runs on this machine: jackd's socket (jack_NAME_UID_N)
// or jack1's folder (jack-UID) in /dev/shm, where both keep them.
bool jackServerRuns() {
  DIR* d = opendir("/dev/shm");
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    if ((name.starts_with("jack_") && e->d_type == DT_SOCK) ||
        (name.starts_with("jack-") && e->d_type == DT_DIR)) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace

// PortAudio's JACK host API opens a JACK client at every initialisation. With
// no server running, libjack still sets up its metadata store (Berkeley DB)
// first, a megabyte and a half that stays resident, only to find no server.
// This definition takes the place of libjack's for the whole program and hands
// the call on only when a server is there to answer it.
extern "C" jack_client_t* jack_client_open(const char* clientName, jack_options_t options,
                                           jack_status_t* status, ...) {
  if (!jackServerRuns()) {
    if (status != nullptr) *status = static_cast<jack_status_t>(JackFailure | JackServerFailed);
    return nullptr;
  }
  using Open = jack_client_t* (*)(const char*, jack_options_t, jack_status_t*, ...);
  static const auto real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "jack_client_open"));
  if (real == nullptr) {
    if (status != nullptr) *status = JackFailure;
    return nullptr;
  }
  if ((options & JackServerName) == 0) return real(clientName, options, status);
  va_list args;
  va_start(args, status);
  const char* server = va_arg(args, const char*);
  va_end(args);
  return real(clientName, options, status, server);
}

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

// PortAudio's global state and what this process holds of it. Pa_Initialize,
// Pa_OpenStream, Pa_CloseStream and Pa_Terminate are not safe to call from two
// threads at once, so every one of them runs under `m`.
struct PaState {
  std::mutex m;
  int streams = 0;     // open recorder streams
  bool warm = false;   // the Standby's own Pa_Initialize reference is held
  bool stale = false;  // the hardware changed since that reference was taken
  int wakeFd = -1;     // the Standby's, told when the last stream closes
};

PaState& paState() {
  static PaState st;
  return st;
}

// Called with the state locked and no stream open. Probing the devices loads
// every ALSA plugin and keeps them until PortAudio shuts down: some 11 MB.
// Opening a stream needs only the one plugin it uses, so a warm PortAudio
// drops them all. Dropping them takes ALSA's parsed configuration too; parsing
// it again now, with the memory just freed, spares each open a millisecond.
void dropAlsaCaches(const PaState& st) {
  if (!st.warm || st.streams > 0) return;
  snd_config_update_free_global();
  (void)snd_config_update();  // a failure here shows again, and is reported, at the open
}

// Pa_Initialize. When PortAudio is about to list the devices (it does only
// when it is not up already), ALSA's configuration is cut down to what the
// default device needs first, so that listing loads no other plugin. The cut
// lasts until ALSA next reads its configuration files.
PaError initialize() {
  if (Pa_GetDeviceCount() == paNotInitialized && snd_config_update() >= 0) {
    (void)PruneToDefaultPcm(snd_config);
  }
  return Pa_Initialize();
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
    PaState& st = paState();
    std::lock_guard<std::mutex> l(st.m);
    Pa_CloseStream(s_);
    s_ = nullptr;
    Pa_Terminate();  // while a Standby holds its reference, PortAudio stays up
    if (--st.streams > 0) return;
    dropAlsaCaches(st);
    if (st.wakeFd >= 0) (void)eventfd_write(st.wakeFd, 1);
  }

 private:
  PaStream* s_;
};

base::Result<std::unique_ptr<Stream>> openDefaultInput(Recorder& r) {
  silenceBackends();
  PaState& st = paState();
  std::lock_guard<std::mutex> l(st.m);
  // A prepared list that is out of date or found no input is no use: start
  // afresh as without a Standby, which prepares again once this stream closes.
  if (st.warm && st.streams == 0 && (st.stale || Pa_GetDefaultInputDevice() == paNoDevice)) {
    Pa_Terminate();
    st.warm = false;
    st.stale = false;
  }
  if (PaError err = initialize(); err != paNoError) return base::Fail(paError(err));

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
    dropAlsaCaches(st);
    return base::Fail(paError(err));
  }
  ++st.streams;
  return std::unique_ptr<Stream>(new PortAudioStream(s));
}

// Where the kernel announces sound cards coming and going; /dev/snd itself
// appears with the first card.
constexpr const char* kDevDir = "/dev";
constexpr const char* kSndDir = "/dev/snd";
// Plugging a card in creates several device nodes in a burst.
constexpr auto kSettle = std::chrono::milliseconds(500);

}  // namespace

struct Standby::Impl {
  bool owner = false;
  int wake = -1;    // eventfd: stop, Refresh, or the last stream closed
  int notify = -1;  // inotify on kSndDir, or on kDevDir until that exists
  bool watchingSnd = false;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> asked{1};
  std::mutex readyM;
  std::condition_variable readyCv;
  uint64_t done = 0;
  std::thread thread;

  void watch() {
    notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify < 0) return;
    watchingSnd = inotify_add_watch(notify, kSndDir, IN_CREATE | IN_DELETE) >= 0;
    if (!watchingSnd) (void)inotify_add_watch(notify, kDevDir, IN_CREATE | IN_ONLYDIR);
  }

  // Reads what inotify has; true when it concerns sound devices.
  bool drainNotify() {
    bool sound = false;
    alignas(inotify_event) std::array<char, 4096> buf{};
    for (;;) {
      ssize_t n = read(notify, buf.data(), buf.size());
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        inotify_event ev{};
        std::memcpy(&ev, buf.data() + off, sizeof ev);
        const char* name = buf.data() + off + sizeof ev;
        if (watchingSnd || (ev.len > 0 && std::strcmp(name, "snd") == 0)) sound = true;
        off += static_cast<ssize_t>(sizeof ev + ev.len);
      }
    }
    if (sound && !watchingSnd) {
      watchingSnd = inotify_add_watch(notify, kSndDir, IN_CREATE | IN_DELETE) >= 0;
    }
    return sound;
  }

  // Initialises PortAudio unless it is ready already. False while a stream is
  // open: the last one to close wakes the thread again.
  static bool prepare() {
    silenceBackends();
    PaState& st = paState();
    std::lock_guard<std::mutex> l(st.m);
    if (st.streams > 0) return false;
    if (st.warm && !st.stale) return true;
    if (st.warm) Pa_Terminate();
    st.warm = initialize() == paNoError;
    st.stale = false;
    dropAlsaCaches(st);
    return true;
  }

  void run() {
    for (;;) {
      uint64_t want = asked.load();
      if (prepare()) {
        std::lock_guard<std::mutex> l(readyM);
        done = std::max(done, want);
        readyCv.notify_all();
      }
      std::array<pollfd, 2> fds{{{wake, POLLIN, 0}, {notify, POLLIN, 0}}};
      if (poll(fds.data(), notify >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return;
      if (stop.load()) return;
      eventfd_t v;
      if (fds[0].revents & POLLIN) (void)eventfd_read(wake, &v);
      if (notify >= 0 && (fds[1].revents & POLLIN) && drainNotify()) {
        // Let the burst settle (stopping still wins), then rebuild.
        pollfd w{wake, POLLIN, 0};
        if (poll(&w, 1, static_cast<int>(kSettle.count())) > 0 && stop.load()) return;
        (void)drainNotify();
        std::lock_guard<std::mutex> l(paState().m);
        paState().stale = true;
      }
    }
  }
};

Standby::Standby() : impl_(std::make_unique<Impl>()) {
  PaState& st = paState();
  {
    std::lock_guard<std::mutex> l(st.m);
    if (st.wakeFd >= 0) return;  // another Standby is in charge
    impl_->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl_->wake < 0) return;
    impl_->owner = true;
    st.wakeFd = impl_->wake;
  }
  impl_->watch();
  impl_->thread = std::thread([this] { impl_->run(); });
}

Standby::~Standby() {
  if (!impl_->owner) return;
  impl_->stop.store(true);
  (void)eventfd_write(impl_->wake, 1);
  impl_->thread.join();
  PaState& st = paState();
  {
    std::lock_guard<std::mutex> l(st.m);
    // With a stream still open this only gives up our reference; the
    // stream's Close shuts PortAudio down.
    if (st.warm) Pa_Terminate();
    st.warm = false;
    st.stale = false;
    st.wakeFd = -1;
  }
  close(impl_->wake);
  if (impl_->notify >= 0) close(impl_->notify);
}

bool Standby::WaitReady(std::chrono::milliseconds limit) {
  if (!impl_->owner) return false;
  uint64_t want = impl_->asked.load();
  std::unique_lock<std::mutex> l(impl_->readyM);
  return impl_->readyCv.wait_for(l, limit, [&] { return impl_->done >= want; });
}

void Standby::Refresh() {
  if (!impl_->owner) return;
  {
    std::lock_guard<std::mutex> l(paState().m);
    paState().stale = true;
  }
  impl_->asked.fetch_add(1);
  (void)eventfd_write(impl_->wake, 1);
}

base::Result<std::unique_ptr<Recorder>> Recorder::New(base::Channel<std::string>& out) {
  return WithStream(out, openDefaultInput);
}

}  // namespace audio
