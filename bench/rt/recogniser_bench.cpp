// The local recogniser on espeak-ng speech: real-time factor, peak memory and
// word accuracy, in process, the way the service decodes (512-sample chunks).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "localsvc/recognizer.h"

namespace {

// Measures the local recogniser on synthetic speech with known wording. Each sentence is spoken to
// a file, converted to float samples and fed to a pooled decoder in small chunks; the words it
// returns are then compared with the original. Only decoding is timed, and the first of the two
// rounds is left out of the totals.
std::vector<float> speak(const std::string& dir, const std::string& text) {
  std::string wav = dir + "/s.wav", raw = dir + "/s.raw", txt = dir + "/s.txt";
  std::ofstream(txt) << text;
  // The sentence goes through a file, so it needs no shell quoting. sox makes 16 kHz mono 32-bit
  // floats and adds 0.7 s of silence, 11200 samples, at the end.
  std::string cmd = "espeak-ng -v en-us+klatt -s 150 -w " + wav + " -f " + txt +
                    " 2>/dev/null && sox " + wav +
                    " -r 16000 -c 1 -b 32 -e floating-point -t raw " + raw + " pad 0 0.7";
  if (std::system(cmd.c_str()) != 0) std::exit(1);
  std::ifstream f(raw, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string b = ss.str();
  std::vector<float> out(b.size() / 4);
  // Copying the bytes avoids reading the char buffer through a float pointer, which alignment and
  // aliasing rules forbid.
  std::memcpy(out.data(), b.data(), out.size() * 4);
  return out;
}

// Splits on whitespace, so the trailing space in the heard text yields no empty word. Case is
// kept, so a difference in case counts as an error.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// Word-level edit distance.
size_t distance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Two rows are enough, as each depends only on the one before. "a cup of" against "cup off"
  // gives 2: one word dropped, one changed.
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1])});
    }
    std::swap(prev, cur);
  }
  // After the last swap the finished row is in prev; if a is empty, this is still the first row,
  // giving b.size().
  return prev[b.size()];
}

}  // namespace

int main() {
  const std::vector<std::string> sentences = {
      "please call me tomorrow morning at nine",
      "this is a test of the dictation system",
      "the meeting has been moved to thursday afternoon",
      "send the report to the whole team before lunch",
      "i would like a cup of coffee with milk",
  };
  char tmpl[] = "/tmp/kelo-rec-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  auto pool = *localsvc::DecoderPool::Create("/usr/share/pocketsphinx/model/en-us");
  if (auto st = pool->Warm(); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  double audio = 0, decode = 0;
  size_t errors = 0, total = 0;
  for (int round = 0; round < 2; ++round) {  // the first pass settles the decoder
    for (const auto& text : sentences) {
      auto samples = speak(dir, text);
      auto dec = *pool->Acquire();
      std::string heard;
      auto t0 = std::chrono::steady_clock::now();
      // 512 samples are 32 ms at 16 kHz, and the last chunk may be shorter: 48100 samples make 93
      // full chunks and one of 484.
      for (size_t at = 0; at < samples.size(); at += 512) {
        size_t n = std::min<size_t>(512, samples.size() - at);
        for (const auto& p : dec->Process(std::span<const float>(samples.data() + at, n))) {
          for (const auto& w : p.words) heard += w.text + " ";
        }
      }
      // Collects what the decoder still holds after the last chunk; without it the end of the
      // sentence could be lost.
      for (const auto& p : dec->Finish()) {
        for (const auto& w : p.words) heard += w.text + " ";
      }
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (round == 0) continue;
      decode += secs;
      audio += samples.size() / 16000.0;
      auto want = words(text);
      errors += distance(want, words(heard));
      // Counts the words spoken, not heard, so extra words can push the rate above 100 %. One
      // round has 41 words; 4 errors give 9.8 %.
      total += want.size();
      std::printf("  said: %s\n  heard: %s\n", text.c_str(), heard.c_str());
    }
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("real-time factor: %.3f (%.2f s to decode %.2f s of speech)\n", decode / audio,
              decode, audio);
  std::printf("word error rate: %.1f %% (%zu errors in %zu words)\n", 100.0 * errors / total,
              errors, total);
  // Linux reports ru_maxrss in kilobytes. RUSAGE_SELF leaves out espeak-ng and sox, which run as
  // child processes.
  std::printf("peak memory (RSS): %.1f MB\n", ru.ru_maxrss / 1024.0);
  std::system(("rm -rf " + dir).c_str());
}
