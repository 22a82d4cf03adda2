#include "localsvc/recognizer.h"

#include <malloc.h>
#include <pocketsphinx.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include "base/utf8.h"
#include "localsvc/finalizer.h"

namespace localsvc {

const base::Sentinel ErrPoolBusy{"every recogniser is in use"};

namespace {
constexpr double kFrameRate = 100.0;  // pocketsphinx frames per second
// Samples decoded between looks at the cancel flag: a tenth of a second.
constexpr size_t kChunk = 1600;

// A freed decoder leaves tens of MB in malloc's arenas unless asked back.
void releaseMemory() { malloc_trim(0); }

// The dictionary file's name for a model folder.
std::string dictPath(const std::string& modelDir) { return modelDir + "/cmudict-en-us.dict"; }
}  // namespace

struct Decoder::Native {
  ps_decoder_t* ps = nullptr;
  std::vector<VocabEntry> vocab;  // what the dictionary was last prepared with
  bool added = false;             // words beyond the model's are in the dictionary
  ~Native() {
    if (ps != nullptr) ps_free(ps);
  }
};

std::string cleanWord(std::string_view w) {
  if (w.empty() || w.front() == '<' || w.front() == '[' || w.front() == '+') return "";
  if (auto paren = w.find('('); paren != std::string_view::npos && w.back() == ')') {
    w = w.substr(0, paren);
  }
  return std::string(w);
}

base::Result<std::shared_ptr<DecoderPool>> DecoderPool::Create(std::string modelDir,
                                                               size_t maxDecoders,
                                                               size_t keepIdle) {
  if (maxDecoders == 0) return base::Fail("recogniser pool: at least one decoder is needed");
  std::shared_ptr<DecoderPool> p(new DecoderPool());
  p->modelDir_ = std::move(modelDir);
  p->maxDecoders_ = maxDecoders;
  p->keepIdle_ = std::min(keepIdle, maxDecoders);
  return p;
}

DecoderPool::~DecoderPool() {
  idle_.clear();
  releaseMemory();
}

base::Result<std::unique_ptr<Decoder::Native>> DecoderPool::build() {
  std::lock_guard<std::mutex> l(buildMu_);
  std::string hmm = modelDir_ + "/en-us";
  std::string lm = modelDir_ + "/en-us.lm.bin";
  std::string dict = dictPath(modelDir_);
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(),
                                 "-dict", dict.c_str(), "-logfn", "/dev/null",
                                 // The lattice pass has been seen to abort the process
                                 // (assertion in create_dag_nodes); a crash would end every
                                 // connection, so it stays off.
                                 "-bestpath", "no", nullptr);
  if (config == nullptr) {
    return base::Fail(base::Errorf("pocketsphinx: bad configuration for model {}", modelDir_));
  }
  auto n = std::make_unique<Decoder::Native>();
  n->ps = ps_init(config);
  cmd_ln_free_r(config);  // the decoder keeps its own reference
  if (n->ps == nullptr) {
    return base::Fail(base::Errorf("pocketsphinx: cannot load the model in {}", modelDir_));
  }
  return n;
}

base::Result<void> DecoderPool::Warm() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (live_ >= maxDecoders_ || !idle_.empty()) return base::Ok();
    ++live_;
    ++warming_;
  }
  auto n = build();
  std::lock_guard<std::mutex> l(mu_);
  --warming_;
  warmed_.notify_all();
  if (!n) {
    --live_;
    return base::Fail(n.error());
  }
  idle_.push_back(std::move(*n));
  return base::Ok();
}

base::Result<std::unique_ptr<Decoder>> DecoderPool::Acquire(std::vector<VocabEntry> vocab) {
  std::unique_ptr<Decoder::Native> n;
  {
    std::unique_lock<std::mutex> l(mu_);
    // A decoder Warm is building is as good as idle: wait for it rather than
    // refuse a stream at start-up.
    warmed_.wait(l, [&] { return !idle_.empty() || live_ < maxDecoders_ || warming_ == 0; });
    if (!idle_.empty()) {
      // One prepared with the same words needs no dictionary work at all.
      auto it = std::find_if(idle_.begin(), idle_.end(),
                             [&](const auto& d) { return d->vocab == vocab; });
      if (it == idle_.end()) it = idle_.end() - 1;
      n = std::move(*it);
      idle_.erase(it);
    } else if (live_ >= maxDecoders_) {
      return base::Fail(ErrPoolBusy.error());
    } else {
      ++live_;
    }
  }
  if (!n) {
    auto built = build();
    if (!built) {
      std::lock_guard<std::mutex> l(mu_);
      --live_;
      return base::Fail(built.error());
    }
    n = std::move(*built);
  }
  if (auto st = prepare(*n, vocab); !st) {
    n.reset();
    std::lock_guard<std::mutex> l(mu_);
    --live_;
    return base::Fail(st.error());
  }
  return std::unique_ptr<Decoder>(new Decoder(std::move(n), shared_from_this(), std::move(vocab)));
}

base::Result<void> DecoderPool::prepare(Decoder::Native& n, const std::vector<VocabEntry>& vocab) {
  if (n.vocab == vocab) return base::Ok();
  // Words another stream added never reach this one.
  if (n.added) {
    std::string dict = dictPath(modelDir_);
    if (ps_load_dict(n.ps, dict.c_str(), nullptr, nullptr) < 0) {
      return base::Fail(base::Errorf("pocketsphinx: cannot reload the dictionary {}", dict));
    }
    n.added = false;
  }
  n.vocab.clear();
  // Pronunciations are looked up first and added at once: each search update
  // rebuilds the whole search graph, so one per word costs seconds.
  std::vector<std::pair<std::string, std::string>> add;
  std::set<std::string> seen;
  for (const auto& e : vocab) {
    if (e.content.empty() || e.content.find_first_of(" \t") != std::string::npos) continue;
    if (!seen.insert(e.content).second) continue;
    if (char* known = ps_lookup_word(n.ps, e.content.c_str())) {
      std::free(known);
      continue;  // a dictionary word
    }
    for (const auto& form : e.soundsLike) {
      std::string lower = base::utf8::ToLower(form);
      char* phones = ps_lookup_word(n.ps, lower.c_str());
      if (phones == nullptr) continue;
      add.emplace_back(e.content, phones);
      std::free(phones);
      break;
    }
  }
  for (size_t i = 0; i < add.size(); ++i) {
    n.added = true;
    bool last = i + 1 == add.size();
    if (ps_add_word(n.ps, add[i].first.c_str(), add[i].second.c_str(), last ? TRUE : FALSE) < 0 &&
        last) {
      return base::Fail(base::Errorf("pocketsphinx: cannot add the word {}", add[i].first));
    }
  }
  n.vocab = vocab;
  return base::Ok();
}

void DecoderPool::giveBack(std::unique_ptr<Decoder::Native> n) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (idle_.size() < keepIdle_) {
      idle_.push_back(std::move(n));
      return;
    }
    --live_;
  }
  n.reset();
  releaseMemory();
}

Decoder::Decoder(std::unique_ptr<Native> n, std::shared_ptr<DecoderPool> pool,
                 std::vector<VocabEntry> vocab)
    : n_(std::move(n)), pool_(std::move(pool)), vocab_(std::move(vocab)) {}

Decoder::~Decoder() {
  if (!n_) return;
  if (started_) ps_end_utt(n_->ps);
  pool_->giveBack(std::move(n_));
}

bool Decoder::Knows(const std::string& word) const {
  char* phones = ps_lookup_word(n_->ps, word.c_str());
  std::free(phones);
  return phones != nullptr;
}

Phrase Decoder::collect() {
  Phrase words;
  int32 score = 0;
  if (ps_get_hyp(n_->ps, &score) == nullptr) return words;
  logmath_t* lmath = ps_get_logmath(n_->ps);
  for (ps_seg_t* seg = ps_seg_iter(n_->ps); seg != nullptr; seg = ps_seg_next(seg)) {
    std::string text = cleanWord(ps_seg_word(seg));
    if (text.empty()) continue;
    std::string lower = base::utf8::ToLower(text);
    for (const auto& e : vocab_) {
      bool match = base::utf8::EqualFold(text, e.content);
      for (const auto& form : e.soundsLike) match = match || base::utf8::EqualFold(lower, form);
      if (match) {
        text = e.content;
        break;
      }
    }
    int sf = 0, ef = 0;
    ps_seg_frames(seg, &sf, &ef);
    // Without the lattice (see build) the posterior is 0, so this is 1.
    int32 ascr = 0, lscr = 0, lback = 0;
    int32 post = ps_seg_prob(seg, &ascr, &lscr, &lback);
    double conf = std::clamp(logmath_exp(lmath, post), 0.0, 1.0);
    double start = std::max(sf / kFrameRate - base_, 0.0);
    double end = std::max((ef + 1) / kFrameRate - base_, start);
    words.push_back(Word{std::move(text), start, end, conf});
  }
  return words;
}

void Decoder::restart() {
  ps_start_utt(n_->ps);
  inUtterance_ = false;
}

void Decoder::Stream(FinalizerOptions opts, size_t partialEvery) {
  finalizer_ = std::make_unique<Finalizer>(opts);
  partialEvery_ = std::max<size_t>(partialEvery, 1);
}

void Decoder::endUtterance(std::vector<Finals>& out) {
  Phrase words = collect();
  if (finalizer_) words = finalizer_->End(words);
  if (!words.empty()) out.push_back(Finals{std::move(words), true});
  sincePartial_ = 0;
}

std::vector<Finals> Decoder::Process(std::span<const float> samples,
                                     const std::atomic<bool>* cancel) {
  std::vector<Finals> out;
  // Started here rather than on acquiring: words added to the dictionary
  // while an utterance runs cost that utterance its result.
  if (!started_) {
    // A reused decoder counts frames on from its last stream (keeping its
    // noise estimates, which are worth more than a fresh count).
    if (samples_ == 0) {
      double speech = 0, cpu = 0, wall = 0;
      ps_get_all_time(n_->ps, &speech, &cpu, &wall);
      base_ = speech;
    }
    ps_start_utt(n_->ps);
    started_ = true;
  }
  for (size_t at = 0; at < samples.size(); at += kChunk) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) break;
    auto part = samples.subspan(at, std::min(kChunk, samples.size() - at));
    pcm_.resize(part.size());
    for (size_t i = 0; i < part.size(); ++i) {
      float v = std::isfinite(part[i]) ? std::clamp(part[i], -1.0f, 1.0f) : 0.0f;
      pcm_[i] = static_cast<short>(std::lround(v * 32767.0f));
    }
    ps_process_raw(n_->ps, pcm_.data(), pcm_.size(), FALSE, FALSE);
    samples_ += part.size();
    bool speech = ps_get_in_speech(n_->ps) != 0;
    if (speech) {
      inUtterance_ = true;
      sincePartial_ += part.size();
      // A partial hypothesis walks the whole utterance's back-pointers, so
      // it is asked for only every partialEvery_ samples.
      if (finalizer_ && sincePartial_ >= partialEvery_) {
        sincePartial_ = 0;
        if (auto words = finalizer_->Partial(collect(), AudioSeconds()); !words.empty()) {
          out.push_back(Finals{std::move(words), false});
        }
      }
    } else if (inUtterance_) {
      ps_end_utt(n_->ps);
      endUtterance(out);
      restart();
    }
  }
  return out;
}

std::vector<Finals> Decoder::Finish() {
  std::vector<Finals> out;
  if (!started_) return out;
  ps_end_utt(n_->ps);
  started_ = false;
  inUtterance_ = false;
  endUtterance(out);
  return out;
}

}  // namespace localsvc
