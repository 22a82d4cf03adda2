// `kelo ptt down|up|toggle`: the push-to-talk key for any compositor. The
// running daemon listens on a socket only its own user can reach; a user binds
// the commands to a key in the compositor's own settings. Each connection
// carries one short line ("down", "up", "toggle", or "type ID" for a
// dictation of the history, by its id alone) and gets "ok" or "error: ..."
// back.
//
// The same socket tells the daemon's state (`kelo status`): "status" gets one
// line of JSON back; "follow" gets one at once and another each time the
// state changes, for as long as the client stays and reads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "hotkey/hotkey.h"

namespace hotkey {

// $XDG_RUNTIME_DIR/kelo/ptt.sock.
base::Result<std::string> PttSocketPath();

class PttServer {
 public:
  struct Options {
    std::string path;  // the socket; its folder is made 0700 when missing
    Key hotkey = DefaultKey();
    std::chrono::milliseconds line_wait{2000};  // a client's time to send its line
    // "type ID": empty when taken, else why not. Unset: refused.
    std::function<std::string(int64_t id)> type{};
    size_t max_followers = 64;
    // What a follower may leave unread (beyond the socket's own buffer)
    // before it is let go.
    size_t follower_backlog = size_t{64} * 1024;
    // A desktop shortcut that runs `kelo ptt toggle` runs it again for every
    // autorepeat while the key is held (GNOME: first after 500 ms, then every
    // 30 ms). A toggle within this long of the one before does nothing.
    std::chrono::milliseconds toggle_repeat{600};
    const base::Clock* clock = &base::Clock::Real();
  };
  // Takes a key event; false when it could not (the queue is full).
  using Sink = std::function<bool(const Event&)>;
  // Fails when another daemon already listens at path.
  static base::Result<std::unique_ptr<PttServer>> Create(const Options& options, Sink sink);
  ~PttServer();  // stops listening and removes the socket

  // From the next command on; from any thread.
  void SetHotkey(const Key& key);
  // The state as one line of JSON without its newline; from any thread, and
  // never waits for a client. Followers get it unless it is the same again.
  void SetStatus(std::string json);

 private:
  struct Impl;
  explicit PttServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Where the daemon's "type ID" requests go (the controller, once it runs);
// until then they are refused. Process-wide, like the socket.
void SetTypeHandler(std::function<std::string(int64_t id)> handler);
// A request besides the key's ("signin", from `kelo signin`), answered by
// handler on the socket's own thread: it must return at once. The answer is
// "ok" or its error. One handler per word, for the life of the process.
void HandleRequest(std::string word, std::function<base::Result<void>()> handler);

// Sends command to the daemon listening at path and waits for its answer.
// Fails with the daemon's error, or says that no daemon is running.
base::Result<void> SendPtt(const std::string& path, std::string_view command,
                           std::chrono::milliseconds wait = std::chrono::seconds(5));

// Asks the daemon at path for its state and hands each line of JSON to
// on_line: one, or with follow one per change until the daemon goes (an
// error saying so) or on_line returns false (no error).
base::Result<void> ReadStatus(const std::string& path, bool follow,
                              const std::function<bool(const std::string&)>& on_line,
                              std::chrono::milliseconds wait = std::chrono::seconds(5));

// What a daemon that has said nothing of its state yet answers.
inline constexpr std::string_view kUnknownStatus = R"({"state":"unknown"})";

// The error when nothing listens at path, as `kelo ptt` and `kelo status` say it.
base::Error NoDaemon(const std::string& path);

}  // namespace hotkey
