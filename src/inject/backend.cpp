#include "inject/backend.h"

#include <cstdlib>
#include <vector>

namespace inject {

namespace {

bool isGnome(std::string_view desktop) { return desktop.find("GNOME") != std::string_view::npos; }

// What the user can do when the compositor lacks what Kelo needs. KDE offers
// neither protocol; its X11 session works today.
std::string whatToDo(std::string_view desktop) {
  if (desktop.find("KDE") != std::string_view::npos) {
    return "On KDE, Kelo types in an X11 session for now: log out, and at the login screen "
           "choose \"Plasma (X11)\" as the session";
  }
  return "Kelo types on Wayland where the compositor offers them (sway, Hyprland, river and "
         "other wlroots compositors); elsewhere, log in to an X11 session";
}

std::string getenvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::string_view LayerName(Layer layer) {
  switch (layer) {
    case Layer::kX11:
      return "X11";
    case Layer::kWlroots:
      return "Wayland (wlroots)";
    case Layer::kGnome:
      return "Wayland (GNOME)";
  }
  return "?";
}

SessionEnv CurrentSessionEnv() {
  return {getenvOr("WAYLAND_DISPLAY"), getenvOr("DISPLAY"), getenvOr("XDG_SESSION_TYPE"),
          getenvOr("XDG_CURRENT_DESKTOP")};
}

base::Result<Layer> ChooseLayer(
    const SessionEnv& env,
    const std::function<base::Result<CompositorOffers>(const std::string&)>& probe) {
  // The session type wins over the variables: a Wayland session has DISPLAY
  // too (Xwayland), but X11 input reaches only its X11 windows.
  bool wayland =
      env.session_type == "wayland" || (env.session_type != "x11" && !env.wayland_display.empty());
  if (!wayland) {
    if (!env.display.empty()) return Layer::kX11;
    if (env.session_type == "x11") return base::Fail("the X11 session has no DISPLAY");
    return base::Fail(
        "no graphical session: neither WAYLAND_DISPLAY nor DISPLAY is set (run Kelo inside "
        "the desktop session)");
  }
  auto offers = probe(env.wayland_display);
  if (!offers) return base::Fail(base::Wrap("Wayland session", offers.error()));
  std::vector<std::string_view> missing;
  if (!offers->virtual_keyboard) missing.push_back("virtual keyboards (zwp_virtual_keyboard_v1)");
  if (!offers->foreign_toplevel) {
    missing.push_back("the list of windows (zwlr_foreign_toplevel_management_v1)");
  }
  if (missing.empty()) return Layer::kWlroots;
  // Mutter offers neither protocol; it types through its remote-desktop
  // interface instead, which the injector opens (and reports on) itself.
  if (isGnome(env.desktop)) return Layer::kGnome;
  std::string names(missing[0]);
  if (missing.size() > 1) names += " or " + std::string(missing[1]);
  return base::Fail(
      base::Errorf("this Wayland compositor does not offer {}. {}", names, whatToDo(env.desktop)));
}

const base::Result<Layer>& ChosenLayer() {
  static const base::Result<Layer> layer = ChooseLayer(CurrentSessionEnv());
  return layer;
}

}  // namespace inject
