#include "app/commands.h"
#include "app/tray_mode.h"
#include "base/log.h"
#include "inject/backend.h"
#include "rt/vocab.h"

namespace app {

namespace {

// The desktop layer is chosen once the settings are read: with none that
// fits, there is nothing to wait for, and the error says what the user can do.
base::Result<void> runWithTray(const TrayOptions& opts) {
  TrayDeps deps = ProductionTrayDeps();
  deps.CheckDesktop = []() -> base::Result<void> {
    const auto& layer = inject::ChosenLayer();
    if (!layer) return base::Fail(layer.error());
    base::Logf("[lifecycle] desktop layer: {}", inject::LayerName(*layer));
    return {};
  };
  return RunWithTray(opts, deps);
}

}  // namespace

std::string defaultRTURL() { return rt::DefaultURL(); }

base::Result<void> startCommand(const std::string& url, double maxDelay) {
  return runWithTray({url, false, maxDelay});
}

base::Result<void> runCommand() { return runWithTray({defaultRTURL(), false, 0.7}); }

}  // namespace app
