// What `kelo status` tells of the running daemon: its state, one line of
// JSON for status bars (waybar reads "text", "alt", "tooltip" and "class"),
// and the same for a person.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "tray/status.h"

namespace app {

struct StatusFacts {
  tray::Status status = tray::Status::Idle;
  std::string account;      // the signed-in address; "" when none
  std::string desktop;      // the desktop layer typed on
  std::string hotkey;       // the push-to-talk key dictation listens to
  std::string language;     // the code the next dictation sends
  std::string mode;         // "normal" or "legal"
  std::string lastFailure;  // why the last failed dictation failed; "" when none has
};

// "idle", "recording", "transcribing", "polishing", "signed-out",
// "needs-reauth", "needs-permissions", "error".
std::string_view StateWord(tray::Status s);

std::string StatusJSON(const StatusFacts& facts);

// The daemon's JSON as lines for a person, each ending in a newline.
std::string StatusText(const std::string& json);

// The facts as they change, published whole each time they differ.
class StatusBoard {
 public:
  using Publish = std::function<void(std::string)>;
  // publish must not wait: it runs under the board's lock, which keeps the
  // lines in order.
  StatusBoard(StatusFacts initial, Publish publish);
  void Update(const std::function<void(StatusFacts&)>& change);

 private:
  std::mutex mu_;
  StatusFacts facts_;  // guarded by mu_
  std::string shown_;  // guarded by mu_
  const Publish publish_;
};

}  // namespace app
