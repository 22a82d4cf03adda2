#include "localsvc/recognizer.h"

#include <pocketsphinx.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/utf8.h"

namespace localsvc {

namespace {
constexpr double kFrameRate = 100.0;  // pocketsphinx frames per second
}

struct Decoder::Native {
  ps_decoder_t* ps = nullptr;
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
                                                              size_t keepIdle) {
  std::shared_ptr<DecoderPool> p(new DecoderPool());
  p->modelDir_ = std::move(modelDir);
  p->keepIdle_ = keepIdle;
  return p;
}

DecoderPool::~DecoderPool() = default;

base::Result<std::unique_ptr<Decoder::Native>> DecoderPool::build() {
  std::lock_guard<std::mutex> l(buildMu_);
  std::string hmm = modelDir_ + "/en-us";
  std::string lm = modelDir_ + "/en-us.lm.bin";
  std::string dict = modelDir_ + "/cmudict-en-us.dict";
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

base::Status DecoderPool::Warm() {
  auto n = build();
  if (!n) return base::Fail(n.error());
  giveBack(std::move(*n));
  return base::Ok();
}

base::Result<std::unique_ptr<Decoder>> DecoderPool::Acquire() {
  std::unique_ptr<Decoder::Native> n;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!idle_.empty()) {
      n = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!n) {
    auto built = build();
    if (!built) return base::Fail(built.error());
    n = std::move(*built);
  }
  return std::unique_ptr<Decoder>(new Decoder(std::move(n), shared_from_this()));
}

void DecoderPool::giveBack(std::unique_ptr<Decoder::Native> n) {
  std::lock_guard<std::mutex> l(mu_);
  if (idle_.size() < keepIdle_) idle_.push_back(std::move(n));
}

Decoder::Decoder(std::unique_ptr<Native> n, std::shared_ptr<DecoderPool> pool)
    : n_(std::move(n)), pool_(std::move(pool)) {}

Decoder::~Decoder() {
  if (!n_) return;
  if (started_) ps_end_utt(n_->ps);
  pool_->giveBack(std::move(n_));
}

void Decoder::AddVocab(const std::vector<VocabEntry>& vocab) {
  for (const auto& e : vocab) {
    vocab_.push_back(e);
    if (e.content.empty() || e.content.find_first_of(" \t") != std::string::npos) continue;
    if (char* known = ps_lookup_word(n_->ps, e.content.c_str())) {
      std::free(known);
      continue;  // added for an earlier stream, or a dictionary word
    }
    for (const auto& form : e.soundsLike) {
      std::string lower = base::utf8::ToLower(form);
      char* phones = ps_lookup_word(n_->ps, lower.c_str());
      if (phones == nullptr) continue;
      ps_add_word(n_->ps, e.content.c_str(), phones, TRUE);
      std::free(phones);
      break;
    }
  }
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
    // Frame numbers count from the start of the stream, across utterances.
    words.push_back(Word{std::move(text), sf / kFrameRate, (ef + 1) / kFrameRate, conf});
  }
  return words;
}

void Decoder::restart() {
  ps_start_utt(n_->ps);
  inUtterance_ = false;
}

std::vector<Phrase> Decoder::Process(std::span<const float> samples) {
  std::vector<Phrase> out;
  pcm_.resize(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    float v = std::isfinite(samples[i]) ? std::clamp(samples[i], -1.0f, 1.0f) : 0.0f;
    pcm_[i] = static_cast<short>(std::lround(v * 32767.0f));
  }
  // Started here rather than on acquiring: words added to the dictionary
  // while an utterance runs cost that utterance its result.
  if (!started_) {
    ps_start_utt(n_->ps);
    started_ = true;
  }
  ps_process_raw(n_->ps, pcm_.data(), pcm_.size(), FALSE, FALSE);
  samples_ += samples.size();
  bool speech = ps_get_in_speech(n_->ps) != 0;
  if (speech) {
    inUtterance_ = true;
  } else if (inUtterance_) {
    ps_end_utt(n_->ps);
    if (auto p = collect(); !p.empty()) out.push_back(std::move(p));
    restart();
  }
  return out;
}

std::vector<Phrase> Decoder::Finish() {
  std::vector<Phrase> out;
  if (!started_) return out;
  ps_end_utt(n_->ps);
  started_ = false;
  inUtterance_ = false;
  if (auto p = collect(); !p.empty()) out.push_back(std::move(p));
  return out;
}

}  // namespace localsvc
