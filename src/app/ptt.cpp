// `kelo ptt down|up|toggle`: presses the push-to-talk key of the running
// daemon, for compositors that give programs no keys.
#include "hotkey/ptt.h"

#include <cstdio>

#include "app/commands.h"

namespace app {

base::Result<void> pttCommand(const std::string& action) {
  auto path = hotkey::PttSocketPath();
  if (!path) {
    return base::Fail(base::Wrap("no kelo daemon can be reached", path.error()));
  }
  return hotkey::SendPtt(*path, action);
}

// Only the id goes over the socket: the daemon reads the text from its own
// history.
base::Result<void> historyTypeCommand(int64_t id) {
  return pttCommand("type " + std::to_string(id));
}

base::Result<void> signinCommand() {
  if (auto r = pttCommand("signin"); !r) return r;
  std::puts("Sign-in started: finish it in the browser");
  return base::Ok();
}

}  // namespace app
