// `kelo status [--json] [--follow]`: the running daemon's state, asked over
// its push-to-talk socket.
#include <cstdio>
#include <string>

#include "app/commands.h"
#include "app/status_report.h"
#include "hotkey/ptt.h"

namespace app {

namespace {

// What a status bar shows once the daemon it followed is gone.
constexpr std::string_view kStopped =
    R"({"state":"stopped","text":"Kelo — not running","alt":"stopped","class":"stopped","tooltip":"Kelo — not running"})";

bool print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0;
}

}  // namespace

base::Result<void> statusCommand(bool json, bool follow) {
  auto path = hotkey::PttSocketPath();
  if (!path) return base::Fail(base::Wrap("no kelo daemon can be reached", path.error()));
  bool told = false;
  auto r = hotkey::ReadStatus(*path, follow, [&](const std::string& line) {
    told = true;
    // Followed, every line is JSON: a status bar reads one object a line.
    return print(json || follow ? line + "\n" : StatusText(line));
  });
  if (!r && follow && told) print(std::string(kStopped) + "\n");
  return r;
}

}  // namespace app
