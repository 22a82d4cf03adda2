// The local recogniser in process: word error rate, phrases heard exactly and
// CPU per second of audio, streaming finals beside whole utterances, on a
// list of clips fed in 512-sample chunks as the service gets them.
//   localsvc_decode_bench [--modes streaming,utterance] [--show] LIST...
// Each LIST line is SOURCE<TAB>REFERENCE; SOURCE is a sound file (any rate,
// converted with sox), espeak:VOICE:WORDS_PER_MINUTE or flite:VOICE:STRETCH.
// Lines starting with # are skipped.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "localsvc/recognizer.h"

namespace {

// Each list line becomes a Clip whose audio is fully decoded to 16 kHz mono floats in memory
// before any recognition starts, so synthesis and conversion stay out of the timings. For each
// mode, main then feeds the clips to decoders from a fresh pool, joins the words returned by
// Process and Finish, and scores them against the reference with norm and distance. Errors, CPU
// and audio seconds are summed over the clips, so the printed rates weight long clips more than
// short ones.
struct Clip {
  std::string source, ref;
  std::vector<float> audio;
};

// Returns the command's whole stdout as bytes. A nonzero exit drops partial output, so callers see
// failure as an empty string.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) out.clear();
  return out;
}

// Single quotes stop the shell expanding anything inside. An embedded quote closes the string,
// adds an escaped quote and reopens it: don't becomes 'don'\''t'.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::vector<float> load(const std::string& source, const std::string& ref, const std::string& tmp) {
  std::string file = source;
  auto colon = source.find(':');
  // Two colons mark a synthesised source: espeak:en-us:150 splits into engine, voice and
  // parameter. A path holding two colons would be taken this way too, and an engine other than
  // espeak goes to flite.
  if (colon != std::string::npos && source.find(':', colon + 1) != std::string::npos) {
    std::string engine = source.substr(0, colon);
    std::string rest = source.substr(colon + 1);
    std::string voice = rest.substr(0, rest.find(':'));
    std::string param = rest.substr(rest.find(':') + 1);
    // Each synthesised clip overwrites the same file, which works because its samples are read
    // into memory before the next load.
    file = tmp + "/clip.wav";
    std::string cmd = engine == "espeak" ? "espeak-ng -v " + quote(voice) + " -s " + quote(param) +
                                               " -w " + file + " " + quote(ref)
                                         : "flite -voice " + quote(voice) +
                                               " --setf duration_stretch=" + quote(param) + " -o " +
                                               file + " -t " + quote(ref);
    if (std::system((cmd + " 2>/dev/null").c_str()) != 0) return {};
  }
  // Quiet around the speech, as between a key press and its release.
  std::string raw = run("sox " + quote(file) +
                        " -r 16000 -c 1 -b 32 -e floating-point -t raw - pad 0.3 0.5 2>/dev/null");
  // Four bytes per sample, in the host's byte order. If sox failed, raw is empty and so is the
  // result, which main treats as an unreadable clip.
  std::vector<float> out(raw.size() / 4);
  std::memcpy(out.data(), raw.data(), out.size() * 4);
  return out;
}

// Puts reference and hypothesis in one form, so case and punctuation don't count as errors: "Mr.
// Fox's" gives mister, fox's. Digits separate words and are dropped.
std::vector<std::string> norm(const std::string& s) {
  std::vector<std::string> out;
  std::string w;
  // The added space flushes a word that ends the string.
  for (char c : s + " ") {
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '\'') {
      w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!w.empty()) {
      out.push_back(w == "mr" ? "mister" : w);
      w.clear();
    }
  }
  return out;
}

// Word-level edit distance, keeping two rows of the table. "the cat" against "the big cat" gives
// 1, for one insertion.
size_t distance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1])});
    }
    std::swap(prev, cur);
  }
  // After the swap prev holds the newest row; with an empty a it is still the initial row, giving
  // b.size().
  return prev[b.size()];
}

// User plus system time of the calling thread alone; work done on other threads is not counted.
double threadCpu() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> modes = {"streaming", "utterance"};
  bool show = false;
  std::vector<std::string> lists;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--show") {
      show = true;
    } else if (a == "--modes" && i + 1 < argc) {
      modes.clear();
      std::stringstream ss(argv[++i]);
      for (std::string m; std::getline(ss, m, ',');) modes.push_back(m);
    } else {
      lists.push_back(a);
    }
  }
  char tmpl[] = "/tmp/kelo-decode-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  std::vector<Clip> clips;
  for (const auto& l : lists) {
    std::ifstream in(l);
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      auto tab = line.find('\t');
      if (tab == std::string::npos) continue;
      Clip c{line.substr(0, tab), line.substr(tab + 1), {}};
      c.audio = load(c.source, c.ref, tmpl);
      if (c.audio.empty()) {
        std::fprintf(stderr, "cannot read %s\n", c.source.c_str());
        return 1;
      }
      clips.push_back(std::move(c));
    }
  }
  // The samples are in memory by now, so the directory is no longer needed.
  std::system((std::string("rm -rf ") + tmpl).c_str());
  // The wake word as the client adds it.
  std::vector<localsvc::VocabEntry> vocab = {{"Kelo", {"kello", "kilo", "keh-lo"}}};
  for (const auto& mode : modes) {
    auto pool = localsvc::DecoderPool::Create("/usr/share/pocketsphinx/model/en-us", 1, 1);
    if (!pool || !(*pool)->Warm()) return 1;
    size_t errs = 0, refWords = 0, exact = 0;
    double cpu = 0, audio = 0;
    for (const auto& c : clips) {
      auto d = (*pool)->Acquire(vocab);
      if (!d) return 1;
      // Read after Acquire, so getting a decoder is not charged to the clip.
      double t0 = threadCpu();
      // Any other mode name runs without this call, as whole utterances.
      if (mode == "streaming") (*d)->Stream({});
      std::string hyp;
      auto take = [&](const std::vector<localsvc::Finals>& fs) {
        for (const auto& f : fs)
          for (const auto& w : f.words) hyp += w.text + " ";
      };
      std::span<const float> all(c.audio);
      // The last chunk may be short: 1200 samples go in as 512, 512 and 176.
      for (size_t at = 0; at < all.size(); at += 512) {
        take((*d)->Process(all.subspan(at, std::min<size_t>(512, all.size() - at))));
      }
      // Words returned only at the end must join hyp before scoring, and their cost belongs in the
      // CPU time.
      take((*d)->Finish());
      cpu += threadCpu() - t0;
      // This includes the 0.8 s of padding added by load.
      audio += static_cast<double>(c.audio.size()) / 16000.0;
      auto r = norm(c.ref), h = norm(hyp);
      size_t e = distance(r, h);
      errs += e;
      refWords += r.size();
      exact += e == 0 ? 1 : 0;
      if (show) std::printf("%-9s %s | %s\n", mode.c_str(), e == 0 ? "ok " : "ERR", hyp.c_str());
    }
    std::printf("%-9s WER %5.1f %% (%zu/%zu words), exact %zu/%zu, CPU %.3f s per audio s\n",
                mode.c_str(), 100.0 * static_cast<double>(errs) / static_cast<double>(refWords),
                errs, refWords, exact, clips.size(), cpu / audio);
  }
  return 0;
}
