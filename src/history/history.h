// The history of dictations: one row per dictation in an SQLite database, so
// that what the user said survives a drift, a wrong window, a failure half way
// or an unwanted polish. The dictated text is private: it never goes to a log.
//
// A session uses it so: `auto e = recorder.Begin({app, language, mode});` when
// it starts, `e.Append(s)` / `e.Backspace(n)` beside every typeText/backspace
// of the engine's output (inside the drift guard, so that a dictation cancelled
// by drift keeps its words), `e.Polished(before, after)` after a polish, and
// `e.Finish(outcome, cause)` at the end. No call waits for the disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace history {

enum class Outcome {
  Unfinished,  // not finished yet, or the daemon ended before the session did
  Delivered,
  NotDelivered,
  Unverifiable,
  CancelledByDrift,
  Failed,  // with a cause
};

// "unfinished", "delivered", "not delivered", "unverifiable",
// "cancelled by drift", "failed": the words stored and shown.
std::string_view OutcomeWord(Outcome o);
// The outcome a stored word names; Unfinished for a word it does not know.
Outcome OutcomeFromWord(std::string_view word);

// What the settings file says (history, historyDays, historyMax).
struct Settings {
  bool enabled = true;
  int64_t days = 30;   // rows older than this are removed
  int64_t max = 5000;  // and all but the newest max
};

// Wall-clock time (start times are shown to the user and compared across
// restarts). Tests give a fake one to test retention; it is called from the
// sessions' threads and the writer's.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// $XDG_DATA_HOME/kelo/history.sqlite3, or ~/.local/share/kelo/history.sqlite3
// when XDG_DATA_HOME is unset, empty or not absolute.
base::Result<std::filesystem::path> DefaultPath();

// What a session knows when it starts.
struct Meta {
  std::string app;  // the target's class / app id
  std::string language;
  std::string mode;  // "normal" or "legal"
};

namespace detail {
struct Shared;
}

// One dictation being recorded. An empty Entry (from a disabled recorder, or
// moved from) ignores every call. Destroying it without Finish keeps what it
// recorded, with the outcome "unfinished". Calls are cheap: they change the
// entry in memory and wake the recorder's writer.
class Entry {
 public:
  Entry() = default;
  Entry(Entry&&) noexcept = default;
  Entry& operator=(Entry&& o) noexcept;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  ~Entry();

  // The engine typed text at the end of what it typed so far.
  void Append(std::string_view text);
  // The engine deleted the last n code points it typed.
  void Backspace(int n);
  void Polished(std::string before, std::string after);
  // cause: why it failed (Outcome::Failed), else usually empty.
  void Finish(Outcome outcome, std::string cause = "");
  // The row's id (Dictation::id), known at once; 0 for an empty Entry.
  int64_t ID() const { return id_; }

 private:
  friend class Recorder;
  Entry(std::shared_ptr<detail::Shared> shared, uint64_t key, int64_t id)
      : shared_(std::move(shared)), key_(key), id_(id) {}
  void release() noexcept;
  std::shared_ptr<detail::Shared> shared_;
  uint64_t key_ = 0;
  int64_t id_ = 0;
};

// The writer: one per daemon. It owns a thread that writes to the database,
// so the sessions' calls never wait for the disk.
class Recorder {
 public:
  struct Options {
    WallClock now;  // empty: the system clock
    // Text updates are written at most this often; a start and a finish at
    // once.
    std::chrono::milliseconds batch{500};
  };

  // Opens (or creates) the database at path: its folder 0700, the file 0600
  // (a looser existing file is tightened). A damaged database is moved aside
  // and a new one started. Removes what retention no longer keeps. With
  // settings.enabled false nothing is opened or created and every Entry is
  // empty.
  static base::Result<std::unique_ptr<Recorder>> Create(const std::filesystem::path& path,
                                                        const Settings& settings, Options options);
  static base::Result<std::unique_ptr<Recorder>> Create(const std::filesystem::path& path,
                                                        const Settings& settings) {
    return Create(path, settings, Options{});
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  // Writes everything still pending, then stops the writer.
  ~Recorder();

  // Starts a row for a new dictation (written at once, off this thread).
  Entry Begin(Meta meta);

  // Writes what is pending now instead of at the next batch, and waits up to
  // timeout for it: for a process about to end without its destructors.
  // False when something was still unwritten at the end of the wait.
  bool Flush(std::chrono::milliseconds timeout);

  // Transactions committed so far, for tests of batching.
  uint64_t Commits() const;

 private:
  explicit Recorder(std::shared_ptr<detail::Shared> shared);
  std::shared_ptr<detail::Shared> shared_;  // null when disabled
  std::thread writer_;
};

// One stored dictation.
struct Dictation {
  int64_t id = 0;
  std::chrono::system_clock::time_point started;
  std::string app, language, mode;
  std::string text;  // what the engine typed
  std::optional<std::string> polishBefore, polishAfter;
  Outcome outcome = Outcome::Unfinished;
  std::string cause;
};

// Reading the history (and clearing it), while a daemon may be writing.
class Store {
 public:
  // A missing database is an empty history; nothing is created.
  static base::Result<std::unique_ptr<Store>> Open(const std::filesystem::path& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The newest n dictations, newest first; with search, only those whose
  // text (or polished text) contains it, letter case of ASCII ignored.
  base::Result<std::vector<Dictation>> List(int64_t n, std::string_view search = "");
  // The dictation with that id, or nullopt.
  base::Result<std::optional<Dictation>> Get(int64_t id);
  // Removes every dictation, also from the database's free pages and its log,
  // and the damaged databases that were moved aside.
  base::Result<void> Clear();

 private:
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace history
