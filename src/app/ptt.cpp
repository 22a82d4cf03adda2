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

base::Result<void> signinCommand() {
  auto path = hotkey::PttSocketPath();
  if (!path) {
    return base::Fail(base::Wrap("no kelo daemon can be reached", path.error()));
  }
  if (auto r = hotkey::SendPtt(*path, "signin"); !r) return r;
  std::puts("Sign-in started: finish it in the browser");
  return base::Ok();
}

}  // namespace app
