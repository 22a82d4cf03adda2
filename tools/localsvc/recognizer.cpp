#include "localsvc/recognizer.h"

#include <fmt/format.h>
#include <malloc.h>
#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/feat.h>
#include <sphinxbase/ngram_model.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/utf8.h"
#include "localsvc/finalizer.h"

namespace localsvc {

const base::Sentinel ErrPoolBusy{"every recogniser is in use"};

namespace {
constexpr double kFrameRate = 100.0;  // pocketsphinx frames per second
constexpr size_t kFrameShift = 160;   // samples per frame
// Samples decoded between looks at the cancel flag: a tenth of a second.
constexpr size_t kChunk = 1600;

// An utterance this long without a pause (noise, say) is ended as at one:
// the search's memory grows with it.
constexpr size_t kMaxUttSamples = size_t{30} * 16000;

// Frames of speech the model's cepstral means count as at a stream's start.
constexpr int kCmnPriorFrames = 100;

// A freed decoder leaves tens of MB in malloc's arenas unless asked back.
void releaseMemory() { malloc_trim(0); }

// The dictionary file's name for a model folder.
std::string dictPath(const std::string& modelDir) { return modelDir + "/cmudict-en-us.dict"; }

// The wake word as people say it; the model's dictionary lacks it.
constexpr std::string_view kExtraDict =
    "kelo K EH L OW\n"
    "kelo(2) K IY L OW\n"
    "kelo(3) K EY L OW\n"
    "kelo(4) K AH L OW\n";

// What users say to the engine. Its own small language model, mixed into
// the model's, makes these sequences likely wherever they are said.
constexpr std::array<std::string_view, 13> kCommands = {
    "kelo polish",
    "kelo legal mode",
    "kelo speech mode",
    "kelo caps lock on",
    "kelo caps lock off",
    "kelo caps on",
    "kelo caps off",
    "kelo toggle caps",
    "kelo toggle caps lock",
    "kelo new line",
    "kelo new paragraph",
    "kelo polish make it shorter",
    "kelo polish make it more formal",
};
// log10 of a command word's probability alone, and of the wake word's.
constexpr double kLoneWord = -4.5;
constexpr double kLoneWake = -3.0;
// The search the decoder builds for its language model.
constexpr const char* kSearch = "_default";
// The commands' share of every word's probability.
constexpr float kCommandWeight = 0.2f;

// The commands as a bigram model in ARPA text. Alone, a word of theirs is
// no likelier than a rare word (else "the people" becomes "the kelo"); after
// the word before it in a command, it is all but certain.
std::string commandArpa() {
  std::map<std::string, double> uni;
  std::map<std::string, std::map<std::string, double>> bi;
  for (std::string_view c : kCommands) {
    std::vector<std::string> ws = {"<s>"};
    for (size_t at = 0; at < c.size();) {
      size_t sp = std::min(c.find(' ', at), c.size());
      ws.emplace_back(c.substr(at, sp - at));
      at = sp + 1;
    }
    ws.emplace_back("</s>");
    for (size_t i = 0; i < ws.size(); ++i) {
      uni[ws[i]] += 1;
      if (i > 0) bi[ws[i - 1]][ws[i]] += 1;
    }
  }
  auto p1 = [&](const std::string& w) {
    return w == "<s>" ? -99.0 : w == "</s>" ? -1.0 : w == "kelo" ? kLoneWake : kLoneWord;
  };
  constexpr double kDiscount = 0.5;
  size_t nbi = 0;
  for (const auto& [w, next] : bi) nbi += next.size();
  std::string out =
      fmt::format("\\data\\\nngram 1={}\nngram 2={}\n\n\\1-grams:\n", uni.size(), nbi);
  for (const auto& [w, c] : uni) {
    double back = 0;
    if (auto it = bi.find(w); it != bi.end()) {
      double left = kDiscount * static_cast<double>(it->second.size()) / c, seen = 0;
      for (const auto& [n, k] : it->second) seen += std::pow(10.0, p1(n));
      back = std::log10(left / std::max(1e-6, 1 - seen));
    }
    out += fmt::format("{:.4f} {} {:.4f}\n", p1(w), w, back);
  }
  out += "\n\\2-grams:\n";
  for (const auto& [w, next] : bi) {
    for (const auto& [n, k] : next) {
      out += fmt::format("{:.4f} {} {}\n", std::log10((k - kDiscount) / uni[w]), w, n);
    }
  }
  return out + "\n\\end\\\n";
}

bool writeFile(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f.flush());
}
}  // namespace

struct Decoder::Native {
  ps_decoder_t* ps = nullptr;
  std::vector<VocabEntry> vocab;  // what the dictionary was last prepared with
  bool added = false;             // words beyond the model's are in the dictionary
  // Samples fed over its life: segment frames count on from its first
  // sample, over utterances and streams, one per 160 samples.
  uint64_t fed = 0;
  // The cepstral means a fresh decoder starts from. Live normalisation moves
  // them with every utterance heard; each stream starts from these again.
  std::vector<mfcc_t> cmnInit;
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

std::string DecoderPool::dictFile() const { return workDir_ + "/dict"; }

DecoderPool::~DecoderPool() {
  idle_.clear();
  std::error_code ec;
  if (!workDir_.empty()) std::filesystem::remove_all(workDir_, ec);
  releaseMemory();
}

base::Result<void> DecoderPool::prepareFiles() {
  if (!workDir_.empty()) return base::Ok();
  char tmpl[] = "/tmp/kelo-localsvc-model-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr)
    return base::Fail("recogniser pool: cannot make a folder in /tmp");
  std::string dir = tmpl;
  std::ifstream model(dictPath(modelDir_), std::ios::binary);
  std::stringstream dict;
  dict << model.rdbuf() << kExtraDict;
  if (!model || !writeFile(dir + "/dict", dict.str()) ||
      !writeFile(dir + "/commands.arpa", commandArpa())) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return base::Fail(base::Errorf("pocketsphinx: cannot read the dictionary of {}", modelDir_));
  }
  workDir_ = dir;
  return base::Ok();
}

base::Result<std::unique_ptr<Decoder::Native>> DecoderPool::build() {
  std::lock_guard<std::mutex> l(buildMu_);
  if (auto st = prepareFiles(); !st) return base::Fail(st.error());
  std::string hmm = modelDir_ + "/en-us";
  std::string lm = modelDir_ + "/en-us.lm.bin";
  std::string dict = dictFile();
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(),
                                 "-dict", dict.c_str(), "-logfn", "/dev/null",
                                 // The lattice pass has been seen to abort the process
                                 // (assertion in create_dag_nodes); a crash would end every
                                 // connection, so it stays off.
                                 "-bestpath", "no",
                                 // The first pass alone gives the words that go out while an
                                 // utterance runs: wider beams and a heavier language weight
                                 // make it nearly as good as both passes.
                                 "-lw", "8", "-beam", "1e-60", "-wbeam", "1e-40", nullptr);
  if (config == nullptr) {
    return base::Fail(base::Errorf("pocketsphinx: bad configuration for model {}", modelDir_));
  }
  auto n = std::make_unique<Decoder::Native>();
  n->ps = ps_init(config);
  if (n->ps == nullptr) {
    cmd_ln_free_r(config);
    return base::Fail(base::Errorf("pocketsphinx: cannot load the model in {}", modelDir_));
  }
  std::string arpa = workDir_ + "/commands.arpa";
  ngram_model_t* commands =
      ngram_model_read(config, arpa.c_str(), NGRAM_ARPA, ps_get_logmath(n->ps));
  ngram_model_t* general = ps_get_lm(n->ps, kSearch);
  if (commands == nullptr || general == nullptr) {
    if (commands != nullptr) ngram_model_free(commands);
    cmd_ln_free_r(config);
    return base::Fail(base::Errorf("pocketsphinx: cannot read the command words {}", arpa));
  }
  // The mixed model holds its parts; the search it replaces lets go of the
  // model's own.
  std::array<ngram_model_t*, 2> models = {general, commands};
  std::array<char*, 2> names = {const_cast<char*>("general"), const_cast<char*>("commands")};
  std::array<float32, 2> weights = {1.0f - kCommandWeight, kCommandWeight};
  ngram_model_t* mixed =
      ngram_model_set_init(config, models.data(), names.data(), weights.data(), 2);
  ngram_model_free(commands);
  cmd_ln_free_r(config);  // the decoder keeps its own reference
  bool set = mixed != nullptr && ps_set_lm(n->ps, kSearch, mixed) == 0 &&
             ps_set_search(n->ps, kSearch) == 0;
  if (mixed != nullptr) ngram_model_free(mixed);
  if (!set) return base::Fail("pocketsphinx: cannot mix in the command words");
  if (feat_t* feat = ps_get_feat(n->ps); feat != nullptr && feat->cmn_struct != nullptr) {
    const cmn_t* cmn = feat->cmn_struct;
    n->cmnInit.assign(cmn->cmn_mean, cmn->cmn_mean + cmn->veclen);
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
    std::string dict = dictFile();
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
    // A dictionary word in any case is heard as it is and reported in the
    // entry's spelling.
    std::string lowerContent = base::utf8::ToLower(e.content);
    if (char* known = ps_lookup_word(n.ps, lowerContent.c_str())) {
      std::free(known);
      continue;
    }
    if (char* known = ps_lookup_word(n.ps, e.content.c_str())) {
      std::free(known);
      continue;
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
  if (started_) endUtt();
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
  double t0 = static_cast<double>(uttStart_) / 16000.0;
  auto at = [&](long frame) {
    return std::max(t0 + static_cast<double>(frame - uttFrame0_) / kFrameRate, t0);
  };
  for (ps_seg_t* seg = ps_seg_iter(n_->ps); seg != nullptr; seg = ps_seg_next(seg)) {
    int sf = 0, ef = 0;
    ps_seg_frames(seg, &sf, &ef);
    double start = at(sf);
    double end = std::max(at(ef + 1), start);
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
    // Without the lattice (see build) the posterior is 0, so this is 1.
    int32 ascr = 0, lscr = 0, lback = 0;
    int32 post = ps_seg_prob(seg, &ascr, &lscr, &lback);
    double conf = std::clamp(logmath_exp(lmath, post), 0.0, 1.0);
    words.push_back(Word{std::move(text), start, end, conf});
  }
  return words;
}

void Decoder::startStream() {
  // Every stream hears its audio as a fresh decoder would, whatever streams
  // came before: the noise estimates and the cepstral means start over.
  ps_start_stream(n_->ps);
  n_->fed = 0;
  if (feat_t* feat = ps_get_feat(n_->ps);
      feat != nullptr && feat->cmn_struct != nullptr && !n_->cmnInit.empty()) {
    cmn_t* cmn = feat->cmn_struct;
    cmn_live_set(cmn, n_->cmnInit.data());
    // Weighed as a short stretch of speech, so that the stream's own voice
    // and microphone soon outweigh it.
    for (int i = 0; i < cmn->veclen; ++i) cmn->sum[i] = cmn->cmn_mean[i] * kCmnPriorFrames;
    cmn->nframe = kCmnPriorFrames;
  }
}

void Decoder::startUtt(size_t at) {
  ps_start_utt(n_->ps);
  uttStart_ = at;
  uttFrame0_ = static_cast<long>(n_->fed / kFrameShift);
  uttSamples_ = 0;
  inUtterance_ = false;
}

Phrase Decoder::endUtt() {
  ps_end_utt(n_->ps);
  return collect();
}

void Decoder::feed(const std::vector<short>& pcm) {
  ps_process_raw(n_->ps, pcm.data(), pcm.size(), FALSE, FALSE);
  n_->fed += pcm.size();
  // The means follow the speech as it comes rather than only at the end of
  // an utterance: the first utterance of a stream is then heard with its
  // own means, not the model's.
  if (feat_t* feat = ps_get_feat(n_->ps); feat != nullptr && feat->cmn_struct != nullptr) {
    cmn_live_update(feat->cmn_struct);
  }
}

void Decoder::Stream(FinalizerOptions opts, size_t partialEvery) {
  finalizer_ = std::make_unique<Finalizer>(opts);
  finalOpts_ = opts;
  partialEvery_ = std::max<size_t>(partialEvery, 1);
}

void Decoder::endUtterance(std::vector<Finals>& out) {
  Phrase words = endUtt();
  if (finalizer_) words = finalizer_->End(words);
  if (!words.empty()) out.push_back(Finals{std::move(words), true});
  sincePartial_ = 0;
}

void Decoder::lookAtPartial(std::vector<Finals>& out) {
  Phrase ready = finalizer_->Stable(collect(), AudioSeconds());
  Phrase sent = finalizer_->Send(ready);
  if (!sent.empty()) out.push_back(Finals{std::move(sent), false});
}

std::vector<Finals> Decoder::Process(std::span<const float> samples,
                                     const std::atomic<bool>* cancel) {
  std::vector<Finals> out;
  // Started here rather than on acquiring: words added to the dictionary
  // while an utterance runs cost that utterance its result.
  if (!started_) {
    startStream();
    startUtt(samples_);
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
    feed(pcm_);
    samples_ += part.size();
    uttSamples_ += part.size();
    bool speech = ps_get_in_speech(n_->ps) != 0;
    if (speech && uttSamples_ < kMaxUttSamples) {
      inUtterance_ = true;
      sincePartial_ += part.size();
      // A partial hypothesis walks the whole utterance's back-pointers, so
      // it is asked for only every partialEvery_ samples.
      if (finalizer_ && sincePartial_ >= partialEvery_) {
        sincePartial_ = 0;
        lookAtPartial(out);
      }
    } else if (inUtterance_ || uttSamples_ >= kMaxUttSamples) {
      endUtterance(out);
      startUtt(samples_);
    }
  }
  return out;
}

std::vector<Finals> Decoder::Finish() {
  std::vector<Finals> out;
  if (!started_) return out;
  started_ = false;
  endUtterance(out);
  inUtterance_ = false;
  return out;
}

}  // namespace localsvc
