// Microphone capture in the form the recognition service expects: mono,
// 16 kHz, 32-bit float little-endian, handed over as 2,048-byte chunks.
//
//   base::Channel<std::string> audio(512);
//   auto rec = audio::Recorder::New(audio);   // error text is PortAudio's own
//   if (!rec) ...;
//   (*rec)->Start();  ...  (*rec)->Stop();   // nothing reaches `audio` after Stop
//   (*rec)->Close();                         // also done by the destructor
#pragma once

#include <atomic>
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
  // PortAudio is shut down again and the error carries its text.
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
  // dropped when the queue is full or closed.
  void Callback(std::span<const float> samples);

 private:
  explicit Recorder(base::Channel<std::string>& out) : out_(out) {}

  base::Channel<std::string>& out_;  // the caller's; never closed here
  std::atomic<bool> active_{false};
  std::unique_ptr<Stream> stream_;
};

}  // namespace audio
