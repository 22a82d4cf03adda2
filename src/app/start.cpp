#include "app/commands.h"
#include "app/tray_mode.h"
#include "rt/vocab.h"

namespace app {

std::string defaultRTURL() { return rt::DefaultURL(); }

base::Result<void> startCommand(const std::string& url, double maxDelay) {
  return RunWithTray({url, false, maxDelay}, ProductionTrayDeps());
}

base::Result<void> runCommand() {
  return RunWithTray({defaultRTURL(), false, 0.7}, ProductionTrayDeps());
}

}  // namespace app
