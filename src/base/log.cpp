/*
 * Sends each message to one of three places: the sink if one is set, nowhere if discarding is on,
 * otherwise the output file with a time prefix. The sink and discard settings are atomics read
 * without the lock, while the mutex guards the output pointer and the writing.
 */
#include "base/log.h"

#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace base {

namespace {
std::mutex gLogMu;
std::FILE* gOut = nullptr;  // null: stderr
std::atomic<bool> gDiscard{false};
std::atomic<void (*)(std::string_view)> gSink{nullptr};
}  // namespace

std::string LogPrefix() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void LogLine(std::string_view message) {
  if (auto* sink = gSink.load()) {
    sink(message);
    return;
  }
  if (gDiscard.load(std::memory_order_relaxed)) return;
  std::string line = LogPrefix();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // Held across both the write and the flush, so lines from different threads do not mix and
  // SetLogOutput cannot switch files halfway through.
  std::lock_guard<std::mutex> l(gLogMu);
  std::FILE* out = gOut ? gOut : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

void SetLogDiscard(bool discard) { gDiscard.store(discard); }

void SetLogSink(void (*sink)(std::string_view)) { gSink.store(sink); }

void SetLogOutput(std::FILE* out) {
  std::lock_guard<std::mutex> l(gLogMu);
  gOut = out;
}

std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += syms ? syms[i] : "?";
    out += '\n';
  }
  std::free(syms);
  return out;
}

}  // namespace base
