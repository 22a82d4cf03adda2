// Input control on Wayland: what the compositor offers, asked the way the
// typing layer asks it. No keyboard is created, so the check has no side
// effect on the seat (a new virtual keyboard would take the focus for a moment).
#include <chrono>
#include <string>

#include "inject/backend.h"
#include "inject/inject.h"
#include "permissions/permissions.h"

namespace permissions {

namespace {

// A compositor that stops answering must not hold the permission wait.
constexpr std::chrono::milliseconds kAnswerWait{1000};

}  // namespace

bool WaylandInputControl(const std::string& display) {
  auto offers = inject::ProbeCompositor(display, kAnswerWait);
  return offers && offers->virtual_keyboard && offers->foreign_toplevel;
}

bool GnomeInputControl() { return inject::DefaultReady(); }

}  // namespace permissions
