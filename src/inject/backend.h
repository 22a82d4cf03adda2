// Which desktop layer types, takes the hotkey and watches focus: X11 in an
// X11 session; on Wayland, the wlroots layer when the compositor offers the
// virtual keyboard and foreign-toplevel protocols, else the GNOME layer when
// the desktop is GNOME (mutter's remote-desktop interface). Anything else is a
// start error that names what is missing and what the user can do.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace inject {

enum class Layer { kX11, kWlroots, kGnome };

// "X11", "Wayland (wlroots)" or "Wayland (GNOME)".
std::string_view LayerName(Layer layer);

// The variables that say what kind of session this is.
struct SessionEnv {
  std::string wayland_display;  // $WAYLAND_DISPLAY
  std::string display;          // $DISPLAY
  std::string session_type;     // $XDG_SESSION_TYPE
  std::string desktop;          // $XDG_CURRENT_DESKTOP ("GNOME", "ubuntu:GNOME", "KDE", ...)
};
SessionEnv CurrentSessionEnv();

// What a Wayland compositor offers of what the wlroots layer needs.
struct CompositorOffers {
  bool virtual_keyboard = false;  // zwp_virtual_keyboard_manager_v1
  bool foreign_toplevel = false;  // zwlr_foreign_toplevel_manager_v1
};

// Asks the compositor at display ("" means $WAYLAND_DISPLAY) what it offers;
// fails when it cannot be reached or does not answer within wait.
base::Result<CompositorOffers> ProbeCompositor(
    const std::string& display, std::chrono::milliseconds wait = std::chrono::seconds(5));

// The layer for env. probe is asked only in a Wayland session, with the
// display to probe.
base::Result<Layer> ChooseLayer(
    const SessionEnv& env,
    const std::function<base::Result<CompositorOffers>(const std::string&)>& probe =
        [](const std::string& display) { return ProbeCompositor(display); });

// The layer of this process: ChooseLayer on its environment, decided on the
// first call and kept for the life of the process, so the commands that print
// it, the injector and the listeners all use the same one.
const base::Result<Layer>& ChosenLayer();

}  // namespace inject
