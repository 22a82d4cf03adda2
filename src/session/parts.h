// The small pieces only a dictation session uses: its status reports, its
// own detail log, the record of what it typed, its output adapter for the
// engine and the drift watcher of the polish run.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/unique_c_ptr.h"
#include "session/config.h"

namespace session {

// Logs "[lifecycle] setStatus("...")", then tells OnStatus when there is one.
void setStatus(const Config& cfg, const std::string& status);

using FileLog = base::UniqueCPtr<std::FILE, std::fclose>;

// The session's own detail log: "[kelo] " lines to standard error in debug
// mode and to the per-session file log when one is open; nothing otherwise.
// Safe from several threads; lines after close() skip the file.
class sessionLog {
 public:
  sessionLog(bool debug, FileLog file, std::FILE* err = stderr)
      : debug_(debug), file_(std::move(file)), err_(err) {}

  bool hasFile() const;
  void line(std::string_view text) const;
  void close();

  template <typename... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const {
    if (debug_ || hasFile()) line(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  const bool debug_;
  mutable std::mutex mu_;
  FileLog file_;  // guarded by mu_
  std::FILE* err_;
};

// The text this session typed, as code points, less what it deleted.
class runeTracker {
 public:
  void inject(std::string_view s);
  // Drops the last n code points; all of them when n reaches the count.
  void backspace(int n);
  size_t count() const { return runes_.size(); }
  std::string text() const;
  const std::u32string& runes() const { return runes_; }

 private:
  std::u32string runes_;
};

// Every 25 ms: returns when ctx is done; calls cancel and returns once the
// flag is set. Returns at once without a flag.
void watchDrift(const base::Context& ctx, const std::atomic<bool>* driftCancelled,
                const std::function<void()>& cancel);

}  // namespace session
