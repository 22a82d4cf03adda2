// Input control on Wayland: what the compositor lists among its globals. Only
// the names are read; nothing is bound, so the check has no side effect on the
// seat (a new virtual keyboard would take the focus for a moment).
#include <poll.h>
#include <wayland-client.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <string>

#include "base/unique_c_ptr.h"
#include "permissions/permissions.h"

namespace permissions {

namespace {

// A compositor that stops answering must not hold the permission wait.
constexpr std::chrono::milliseconds kAnswerWait{1000};

using DisplayPtr = base::UniqueCPtr<wl_display, wl_display_disconnect>;
using RegistryPtr = base::UniqueCPtr<wl_registry, wl_registry_destroy>;
using CallbackPtr = base::UniqueCPtr<wl_callback, wl_callback_destroy>;

struct Globals {
  std::set<std::string> names;
  bool done = false;
};

void onGlobal(void* data, wl_registry* /*registry*/, uint32_t /*name*/, const char* interface,
              uint32_t /*version*/) {
  static_cast<Globals*>(data)->names.insert(interface);
}
void onGlobalRemove(void* /*data*/, wl_registry* /*registry*/, uint32_t /*name*/) {}
constexpr wl_registry_listener kRegistryListener{onGlobal, onGlobalRemove};

void onDone(void* data, wl_callback* /*callback*/, uint32_t /*serial*/) {
  static_cast<Globals*>(data)->done = true;
}
constexpr wl_callback_listener kSyncListener{onDone};

}  // namespace

bool WaylandInputControl(const std::string& display) {
  DisplayPtr d(wl_display_connect(display.empty() ? nullptr : display.c_str()));
  if (!d) return false;
  Globals globals;
  RegistryPtr registry(wl_display_get_registry(d.get()));
  wl_registry_add_listener(registry.get(), &kRegistryListener, &globals);
  // The globals all arrive before the answer to this sync.
  CallbackPtr sync(wl_display_sync(d.get()));
  wl_callback_add_listener(sync.get(), &kSyncListener, &globals);
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  while (!globals.done) {
    if (wl_display_dispatch_pending(d.get()) < 0) return false;
    if (globals.done) break;
    if (wl_display_flush(d.get()) < 0 && errno != EAGAIN) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{wl_display_get_fd(d.get()), POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    // Readable now, so this reads what has come and does not wait.
    if (wl_display_dispatch(d.get()) < 0) return false;
  }
  return globals.names.count("wl_seat") != 0 &&
         globals.names.count("zwp_virtual_keyboard_manager_v1") != 0 &&
         globals.names.count("zwlr_foreign_toplevel_manager_v1") != 0;
}

}  // namespace permissions
