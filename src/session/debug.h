// Two aids for finding out what a dictation heard and did, both under
// ~/.config/kelo/:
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

// ~/.config/kelo from HOME; an error when HOME is unset or empty.
base::Result<std::filesystem::path> keloDir();

// "2025-03-14T09-26-53Z": UTC, to the second, hyphens instead of colons.
std::string fileTimestamp(std::chrono::system_clock::time_point t);

class debugRecorder {
 public:
  // Takes the session time now. out receives the terminal echo and the
  // saved path; err the write failures.
  debugRecorder(std::string mode, std::string language, std::FILE* out = stdout,
                std::FILE* err = stderr);
  debugRecorder(const debugRecorder&) = delete;
  debugRecorder& operator=(const debugRecorder&) = delete;

  // A server message; called on the recognition read thread.
  void addRawMessage(const std::string& raw);
  void recordInject(const std::string& text);
  // Drops up to n code points from the recorded text and erases as many from
  // the terminal echo.
  void recordBackspace(int n);

  // Writes the session file from a copy, on a thread of its own so the
  // caller does not wait for the disk. The returned event closes when the
  // write has finished, successfully or not.
  std::shared_ptr<base::Event> flush();

  // The JSON document as flush writes it (two-space indent).
  std::string document() const;
  std::chrono::system_clock::time_point sessionTime() const { return sessionTime_; }

 private:
  struct Msg {
    int64_t tNs;
    std::string raw;
  };

  mutable std::mutex mu_;
  std::string mode_, language_;                                 // fixed at creation
  std::chrono::system_clock::time_point sessionTime_;           // fixed at creation
  std::optional<std::chrono::steady_clock::time_point> first_;  // guarded by mu_
  std::vector<Msg> messages_;                                   // guarded by mu_
  std::string injected_;                                        // guarded by mu_
  std::FILE* out_;
  std::FILE* err_;
};

// The per-session log file ~/.config/kelo/debug/<session start>.log, opened
// for appending, when ~/.config/kelo/.debug exists; null otherwise or on any
// failure, which is not reported.
FileLog openFileDebugLog(
    std::chrono::system_clock::time_point start = std::chrono::system_clock::now());

}  // namespace session
