// Microphone capture in the form the recognition service expects: mono,
// 16 kHz, 32-bit float little-endian, handed over as 2,048-byte chunks.
//
//   base::Channel<std::string> audio(512);
//   auto rec = audio::Recorder::New(audio);   // error text is PortAudio's own
//   if (!rec) ...;
//   (*rec)->Start();  ...  (*rec)->Stop();   // nothing reaches `audio` after Stop
//   (*rec)->Close();                         // also done by the destructor
//
// A Standby living beside the recorders keeps the audio system ready between
// them, so that New only opens a stream:
//
//   audio::Standby standby;                  // for as long as sessions may come
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/channel.h"
#include "base/error.h"

namespace audio {

inline constexpr int kSampleRate = 16000;
inline constexpr int kChannels = 1;
inline constexpr unsigned long kFramesPerBuffer = 512;
inline constexpr size_t kChunkBytes = kFramesPerBuffer * kChannels * sizeof(float);

// Each sample as the 4 bytes of its IEEE 754 bit pattern, least significant
// byte first, whatever the host's byte order.
std::string EncodeChunk(std::span<const float> samples);

// The loudest sample of a chunk, 0 to 1 (louder is clipped, NaN ignored).
float Peak(std::span<const float> samples);

// While it lives, the peak of every chunk a recording delivers is handed to
// f on the audio thread, for a level meter; f must return at once. One tap at
// a time: a newer one replaces the older. The level of a chunk that arrives
// while a tap comes or goes is skipped rather than waited for.
class LevelTap {
 public:
  explicit LevelTap(std::function<void(float)> f);
  // Returns once f is no longer being called.
  ~LevelTap();
  LevelTap(const LevelTap&) = delete;
  LevelTap& operator=(const LevelTap&) = delete;

 private:
  std::function<void(float)> f_;
};

// The device side of a Recorder. PortAudio's stream in production; tests
// substitute one that needs no sound card.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual base::Result<void> Start() = 0;
  // Returns only after a running callback has returned.
  virtual base::Result<void> Stop() = 0;
  // Releases the stream and whatever the back end holds for it.
  virtual void Close() = 0;
};

class Recorder {
 public:
  // Opens the default input device as it is at this moment. On failure
  // PortAudio is shut down again (unless a Standby keeps it) and the error
  // carries its text. Close shuts it down likewise.
  static base::Result<std::unique_ptr<Recorder>> New(base::Channel<std::string>& out);

  // A Recorder over another Stream; `open` receives the Recorder whose
  // Callback the stream must drive and returns the stream.
  using StreamOpener = std::function<base::Result<std::unique_ptr<Stream>>(Recorder& recorder)>;
  static base::Result<std::unique_ptr<Recorder>> WithStream(base::Channel<std::string>& out,
                                                            const StreamOpener& open);

  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  base::Result<void> Start();
  // No chunk is offered once Stop has returned.
  void Stop();
  // Closes the stream; later calls do nothing.
  void Close();

  // One capture buffer, on the audio thread. Never waits: the chunk is
  // dropped when the queue is full or closed. Its peak goes to the LevelTap.
  void Callback(std::span<const float> samples);

 private:
  explicit Recorder(base::Channel<std::string>& out) : out_(out) {}

  base::Channel<std::string>& out_;  // the caller's; never closed here
  std::atomic<bool> active_{false};
  std::unique_ptr<Stream> stream_;
};

// Whether PortAudio finds a default input device, looked for as New looks
// for it (so loading no other device's plugin); leaves PortAudio as it was.
bool HasDefaultInput();

// Keeps PortAudio initialised while it lives, so that a Recorder's New only
// opens a stream instead of probing every sound device first. No stream is
// open between recorders: nothing is captured, and the default input is still
// looked up at each New (through PulseAudio that is the default source at
// that moment). When sound hardware comes or goes, the device list is rebuilt
// in the background, never while a recorder is open. When the prepared list
// has no default input, New starts afresh as if there were no Standby, so a
// missing device is reported as before.
//
// One Standby at a time; a second one, while the first lives, does nothing.
class Standby {
 public:
  // Starts preparing in the background and returns at once.
  Standby();
  // Gives up what it holds; recorders still open keep working.
  ~Standby();
  Standby(const Standby&) = delete;
  Standby& operator=(const Standby&) = delete;

  // Waits up to `limit` until the latest preparation asked for has been
  // tried; false on time-out, or when this Standby is not the one in charge.
  bool WaitReady(std::chrono::milliseconds limit);
  // Rebuilds the device list now, as a change of hardware does; deferred
  // until no recorder is open.
  void Refresh();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace audio
