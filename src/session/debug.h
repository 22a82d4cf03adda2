// Two aids for finding out what a dictation heard and did, both under the
// settings folder (~/.config/kelo/):
//  - debugRecorder (debug mode only): every server message with its arrival
//    time and the text the engine produced, written at the end of the session
//    to debug/<UTC time>.json;
//  - the per-session file log, opened when the marker file .debug exists.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "session/parts.h"

namespace session {

// The settings folder (base::SettingsDir).
base::Result<std::filesystem::path> keloDir();

// "2025-03-14T09-26-53Z": UTC, to the second, hyphens instead of colons.
std::string fileTimestamp(std::chrono::system_clock::time_point t);

// Records one debug-mode session. The server decides what it sends, so the
// file is bounded: compact JSON (nesting costs a byte a level, not an
// indent), and once it would pass maxFileBytes later messages are dropped
// and a "note" after "injected" says so.
class debugRecorder {
 public:
  static constexpr size_t kMaxFileBytes = size_t{16} << 20;

  // Takes the session time now. out receives the terminal echo and the
  // saved path (the echo escapes control characters when out is a
  // terminal); err the write failures.
  debugRecorder(std::string mode, std::string language, std::FILE* out = stdout,
                std::FILE* err = stderr, size_t maxFileBytes = kMaxFileBytes);
  debugRecorder(const debugRecorder&) = delete;
  debugRecorder& operator=(const debugRecorder&) = delete;
  ~debugRecorder();

  // A server message; called on the recognition read thread.
  void addRawMessage(const std::string& raw);
  // Text typed into the target: recorded and echoed on out.
  void recordInject(const std::string& text);
  // Drops up to n code points from the recorded text and erases their echo.
  void recordBackspace(int n);

  // Writes the session file from a copy, on a thread of its own so the
  // caller does not wait for the disk. The returned event closes when the
  // write has finished, successfully or not. Only the first call writes;
  // later calls return its event.
  std::shared_ptr<base::Event> flush();

  // The JSON document as flush writes it.
  std::string document() const;
  std::chrono::system_clock::time_point sessionTime() const { return sessionTime_; }

 private:
  std::string documentLocked() const;  // caller holds mu_

  const std::string mode_, language_;
  const std::chrono::system_clock::time_point sessionTime_;
  const size_t maxFileBytes_;
  const bool terminal_;  // out_ is a terminal
  std::FILE* const out_;
  std::FILE* const err_;
  size_t headerBytes_ = 0;  // the document without messages and injected text

  mutable std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> first_;  // guarded by mu_
  std::string messages_;                   // encoded entries, comma-separated; guarded by mu_
  size_t recorded_ = 0;                    // guarded by mu_
  size_t dropped_ = 0;                     // messages past the cap; guarded by mu_
  std::string injected_;                   // guarded by mu_
  std::vector<unsigned char> echoWidths_;  // per code point of injected_, on a terminal
  std::shared_ptr<base::Event> written_;   // guarded by mu_
};

// Starts the file write of every debug session still running and waits, at
// most timeout, until every session file being written is complete. For the
// interrupt that ends debug mode, so that Ctrl-C keeps the session it cuts.
void FinishDebugRecordings(std::chrono::milliseconds timeout);

// The per-session log file ~/.config/kelo/debug/<session start>.log, opened
// for appending, when ~/.config/kelo/.debug exists; null otherwise or on any
// failure, which is not reported.
FileLog openFileDebugLog(
    std::chrono::system_clock::time_point start = std::chrono::system_clock::now());

}  // namespace session
