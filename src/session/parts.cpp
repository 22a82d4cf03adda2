/*
 * Carries out the small jobs around a session: reporting status, writing log lines, tracking typed
 * text by code point and polling for drift. The log's lock guards its file, so a line and a close
 * can come from different threads.
 */
#include "session/parts.h"

#include <chrono>

#include "base/format.h"
#include "base/log.h"
#include "base/utf8.h"

namespace session {

void setStatus(const Config& cfg, const std::string& status) {
  base::Logf("[lifecycle] setStatus({})", base::Quote(status));
  if (cfg.OnStatus) cfg.OnStatus(status);
}

bool sessionLog::hasFile() const {
  std::lock_guard<std::mutex> l(mu_);
  return file_ != nullptr;
}

void sessionLog::line(std::string_view text) const {
  // Built whole and written in one call, so lines from several threads do not mix.
  std::string out = "[kelo] ";
  out.append(text);
  out.push_back('\n');
  if (debug_) {
    std::fwrite(out.data(), 1, out.size(), err_);
    std::fflush(err_);
  }
  std::lock_guard<std::mutex> l(mu_);
  if (file_) {
    std::fwrite(out.data(), 1, out.size(), file_.get());
    std::fflush(file_.get());
  }
}

void sessionLog::close() {
  std::lock_guard<std::mutex> l(mu_);
  file_.reset();
}

void runeTracker::inject(std::string_view s) { runes_ += base::utf8::ToRunes(s); }

void runeTracker::backspace(int n) {
  if (n <= 0) return;
  // Compared before subtracting, since the unsigned size would wrap around.
  if (static_cast<size_t>(n) >= runes_.size()) {
    runes_.clear();
  } else {
    runes_.resize(runes_.size() - static_cast<size_t>(n));
  }
}

std::string runeTracker::text() const { return base::utf8::FromRunes(runes_); }

void watchDrift(const base::Context& ctx, const std::atomic<bool>* driftCancelled,
                const std::function<void()>& cancel) {
  if (!driftCancelled) return;
  using namespace std::chrono_literals;
  // The wait is both the pause and the end check: true means ctx is done.
  while (!ctx.WaitFor(25ms)) {
    if (driftCancelled->load()) {
      cancel();
      return;
    }
  }
}

}  // namespace session
