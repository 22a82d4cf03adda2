#include "inject/backend.h"

#include <gtest/gtest.h>

namespace inject {
namespace {

TEST(ChooseLayer, Table) {
  const CompositorOffers all{true, true};
  const std::string what_to_do =
      ". Kelo types on Wayland only where the compositor offers it (sway, Hyprland, river and "
      "other wlroots compositors); on GNOME or KDE, log in to their X11 session instead";
  const struct {
    const char* name;
    SessionEnv env;
    base::Result<CompositorOffers> offers;
    const char* want;    // the layer's name, or the error
    const char* probed;  // the display asked, or nullptr when no probe is due
  } cases[] = {
      {"x11 session", {"", ":0", "x11"}, all, "X11", nullptr},
      {"x11 session wins over a stray WAYLAND_DISPLAY",
       {"wayland-1", ":0", "x11"},
       all,
       "X11",
       nullptr},
      {"no session type, X only", {"", ":1", ""}, all, "X11", nullptr},
      {"sway", {"wayland-1", ":0", "wayland"}, all, "Wayland (wlroots)", "wayland-1"},
      {"no session type, Wayland variable",
       {"wayland-0", "", "tty"},
       all,
       "Wayland (wlroots)",
       "wayland-0"},
      {"Wayland session with Xwayland is not X11",
       {"wayland-0", ":0", "wayland"},
       CompositorOffers{false, false},
       "this Wayland compositor does not offer virtual keyboards (zwp_virtual_keyboard_v1) or "
       "the list of windows (zwlr_foreign_toplevel_management_v1)",
       "wayland-0"},
      {"no foreign toplevel",
       {"wayland-0", "", "wayland"},
       CompositorOffers{true, false},
       "this Wayland compositor does not offer the list of windows "
       "(zwlr_foreign_toplevel_management_v1)",
       "wayland-0"},
      {"no virtual keyboard",
       {"wayland-0", "", "wayland"},
       CompositorOffers{false, true},
       "this Wayland compositor does not offer virtual keyboards (zwp_virtual_keyboard_v1)",
       "wayland-0"},
      {"compositor unreachable",
       {"wayland-5", ":0", "wayland"},
       base::Fail("cannot connect to the Wayland compositor wayland-5"),
       "Wayland session: cannot connect to the Wayland compositor wayland-5",
       "wayland-5"},
      {"x11 without DISPLAY", {"", "", "x11"}, all, "the X11 session has no DISPLAY", nullptr},
      {"nothing",
       {"", "", ""},
       all,
       "no graphical session: neither WAYLAND_DISPLAY nor DISPLAY is set (run Kelo inside the "
       "desktop session)",
       nullptr},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    auto got = ChooseLayer(c.env, [&](const std::string& d) {
      asked.push_back(d);
      return c.offers;
    });
    std::string text = got ? std::string(LayerName(*got)) : got.error().message();
    std::string want = c.want;
    if (!got && want.rfind("this Wayland", 0) == 0) want += what_to_do;
    EXPECT_EQ(text, want) << c.name;
    if (c.probed) {
      EXPECT_EQ(asked, std::vector<std::string>{c.probed}) << c.name;
    } else {
      EXPECT_TRUE(asked.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace inject
