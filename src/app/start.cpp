#include "app/commands.h"
#include "app/history_open.h"
#include "app/tray_mode.h"
#include "ax/ax.h"
#include "base/log.h"
#include "hotkey/hotkey.h"
#include "hotkey/keys.h"
#include "inject/backend.h"
#include "inject/inject.h"
#include "rt/vocab.h"

namespace app {

namespace {

// The desktop layer is chosen once the settings are read: with none that
// fits, there is nothing to wait for, and the error says what the user can do.
base::Result<void> runWithTray(const TrayOptions& opts) {
  // A stop by the login service (SIGTERM) or Ctrl-C keeps the words of the
  // history's last batch, and removes the sway bindings at once. Before any
  // thread starts.
  hotkey::StopOnSignal([] { FlushOpenHistory(std::chrono::seconds(2)); });
  TrayDeps deps = ProductionTrayDeps();
  deps.CheckDesktop = []() -> base::Result<void> {
    const auto& layer = inject::ChosenLayer();
    if (!layer) return base::Fail(layer.error());
    base::Logf("[lifecycle] desktop layer: {}", inject::LayerName(*layer));
    // What the GNOME layer's keys cannot type goes into the field this way.
    inject::SetAccessibleTarget({ax::InsertAtCaret, ax::FocusedAnswers});
    return {};
  };
  return RunWithTray(opts, deps);
}

}  // namespace

std::string defaultRTURL() { return rt::DefaultURL(); }

base::Result<void> startCommand(const std::string& url, double maxDelay,
                                const std::string& hotkeyName) {
  TrayOptions opts{url, false, maxDelay, std::nullopt};
  if (!hotkeyName.empty()) {
    auto k = hotkey::FindKey(hotkeyName);
    if (!k) return base::Fail(k.error());
    opts.Hotkey = *k;
  }
  return runWithTray(opts);
}

}  // namespace app
