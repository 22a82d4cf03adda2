// Offline English speech recognition with pocketsphinx: float audio in,
// finished phrases with word timings out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace localsvc {

struct Word {
  std::string text;
  double start = 0;  // seconds from the start of the stream
  double end = 0;
  double confidence = 0;
};

// The words of one utterance; utterances end at pauses in the speech.
using Phrase = std::vector<Word>;

// Words that became final at once, in order.
struct Finals {
  Phrase words;
  bool utteranceEnd = false;  // the last of them ends an utterance
};

// How words of an utterance in progress become final.
struct FinalizerOptions {
  // Seconds a word's end must lie behind the audio received.
  double maxDelay = 0.7;
  // "flexible": a word whose end still moves between partials (a word still
  // growing) is held until it settles, however far behind it lies.
  bool flexible = true;
};

struct VocabEntry {
  std::string content;
  std::vector<std::string> soundsLike;
  bool operator==(const VocabEntry&) const = default;
};

// Acquire found every decoder in use.
extern const base::Sentinel ErrPoolBusy;

class DecoderPool;
class Finalizer;

// One stream's recogniser. Not thread-safe; one per connection.
class Decoder {
 public:
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Has words become final while an utterance runs: the partial hypothesis
  // is taken every partialEvery samples of speech and its words that are
  // final (see Finalizer) go out at once; the audio is decoded only once.
  // When the utterance ends, the full search's words past those go out.
  // Without it, utterances go out whole when they end. Call before the
  // first Process.
  void Stream(FinalizerOptions opts, size_t partialEvery = 2560);

  // Feeds 16 kHz mono samples in [-1, 1]; returns the words that became
  // final. Stops early, dropping the rest, once *cancel is set.
  std::vector<Finals> Process(std::span<const float> samples,
                              const std::atomic<bool>* cancel = nullptr);
  // Ends the stream; returns the words not yet final.
  std::vector<Finals> Finish();

  // Seconds of audio fed so far.
  double AudioSeconds() const { return static_cast<double>(samples_) / 16000.0; }

  // Whether the dictionary has the word (lower case for dictionary words).
  bool Knows(const std::string& word) const;

 private:
  friend class DecoderPool;
  struct Native;
  Decoder(std::unique_ptr<Native> n, std::shared_ptr<DecoderPool> pool,
          std::vector<VocabEntry> vocab);
  // The current hypothesis's words.
  Phrase collect();
  void startStream();
  // Starts an utterance whose audio begins at the stream sample at.
  void startUtt(size_t at);
  // Ends the utterance in progress; returns its words (full search).
  Phrase endUtt();
  void feed(const std::vector<short>& pcm);
  // The words of an utterance that ended, those not sent yet when streaming.
  void endUtterance(std::vector<Finals>& out);
  // Sends the words of the partial hypothesis that are final.
  void lookAtPartial(std::vector<Finals>& out);

  std::unique_ptr<Native> n_;
  std::shared_ptr<DecoderPool> pool_;
  std::vector<VocabEntry> vocab_;
  bool started_ = false;
  bool inUtterance_ = false;
  size_t samples_ = 0;
  std::vector<short> pcm_;
  std::unique_ptr<Finalizer> finalizer_;  // set when streaming
  FinalizerOptions finalOpts_;
  size_t partialEvery_ = 0;
  size_t sincePartial_ = 0;  // samples of speech since the last partial
  // The utterance in progress: the stream sample its audio begins at and
  // the recogniser's frame number for the first sample fed into it.
  size_t uttStart_ = 0;
  long uttFrame0_ = 0;
  size_t uttSamples_ = 0;  // samples fed since it began
};

// Loads the model configuration once and hands out decoders, at most
// maxDecoders at a time: each holds its own copy of the model (tens of MB).
// A decoder given back is kept for the next stream: building one reads the
// whole model, and a used decoder has its noise estimates settled.
class DecoderPool : public std::enable_shared_from_this<DecoderPool> {
 public:
  // modelDir holds en-us/, en-us.lm.bin and cmudict-en-us.dict.
  static base::Result<std::shared_ptr<DecoderPool>> Create(std::string modelDir,
                                                           size_t maxDecoders = 4,
                                                           size_t keepIdle = 2);
  ~DecoderPool();

  // A decoder ready for a new stream whose dictionary is the model's plus
  // vocab, all of it added in one update; given back to the pool when
  // destroyed. Each entry's content is added with the pronunciation of its
  // first sounds-like form the dictionary knows, and the recogniser's
  // sounds-like words are reported as the content spelling. Entries that are
  // not one word or whose forms are all unknown are only mapped. Fails with
  // ErrPoolBusy when maxDecoders are in use.
  base::Result<std::unique_ptr<Decoder>> Acquire(std::vector<VocabEntry> vocab = {});
  // Builds one decoder now so that the first stream does not wait for it.
  base::Result<void> Warm();

 private:
  friend class Decoder;
  DecoderPool() = default;
  void giveBack(std::unique_ptr<Decoder::Native> n);
  base::Result<std::unique_ptr<Decoder::Native>> build();
  base::Result<void> prepare(Decoder::Native& n, const std::vector<VocabEntry>& vocab);

  // The model's dictionary with the words the service always knows, and
  // the command words' language model, in workDir_.
  std::string dictFile() const;
  // Writes them, once; under buildMu_.
  base::Result<void> prepareFiles();

  std::string modelDir_;
  std::string workDir_;  // written under buildMu_, read after a build
  size_t maxDecoders_ = 4;
  size_t keepIdle_ = 2;
  std::mutex mu_;
  std::vector<std::unique_ptr<Decoder::Native>> idle_;  // guarded by mu_
  size_t live_ = 0;     // decoders built or being built, not freed; guarded by mu_
  size_t warming_ = 0;  // of them, built by Warm and not yet idle; guarded by mu_
  std::condition_variable warmed_;
  std::mutex buildMu_;  // pocketsphinx keeps process-wide state while loading
};

// Strips "(2)" variant marks; empty for fillers and silences (<s>, <sil>,
// [NOISE], ++...++).
std::string cleanWord(std::string_view w);

}  // namespace localsvc
