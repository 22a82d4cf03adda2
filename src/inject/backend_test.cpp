/*
 * A single table drives ChooseLayer through X11, Wayland and missing sessions with made-up
 * environments and a fake probe, so neither the real environment nor a compositor is consulted.
 * Each row fixes the outcome, as a layer name or a full error text, and also whether the probe was
 * called and with which display. The shared strings spell out the error messages' common parts, so
 * rewording those in ChooseLayer means changing them here too.
 */
#include "inject/backend.h"

#include <gtest/gtest.h>

namespace inject {
namespace {

TEST(ChooseLayer, Table) {
  const CompositorOffers all{true, true};
  // Both hints begin with the full stop that ends the sentence naming the missing protocols, so a
  // row can append them directly.
  const std::string elsewhere =
      ". Kelo types on Wayland where the compositor offers them (sway, Hyprland, river and "
      "other wlroots compositors); elsewhere, log in to an X11 session";
  const std::string kde =
      ". On KDE, Kelo types in an X11 session for now: log out, and at the login screen choose "
      "\"Plasma (X11)\" as the session";
  // The order matters: ChooseLayer names the keyboard protocol first and joins the window list to
  // it with "or".
  const std::string neither =
      "this Wayland compositor does not offer virtual keyboards (zwp_virtual_keyboard_v1) or "
      "the list of windows (zwlr_foreign_toplevel_management_v1)";
  const struct {
    const char* name;
    // Rows fill this by position: Wayland display, X display, session type, desktop.
    SessionEnv env;
    // What the fake probe returns, either offers or a failure. Rows that expect no probe still
    // need a value here, but it plays no part in their result.
    base::Result<CompositorOffers> offers;
    std::string want;    // the layer's name, or the error
    const char* probed;  // the display asked, or nullptr when no probe is due
  } cases[] = {
      {"x11 session", {"", ":0", "x11", "GNOME"}, all, "X11", nullptr},
      {"x11 session wins over a stray WAYLAND_DISPLAY",
       {"wayland-1", ":0", "x11", ""},
       all,
       "X11",
       nullptr},
      {"no session type, X only", {"", ":1", "", ""}, all, "X11", nullptr},
      {"sway", {"wayland-1", ":0", "wayland", "sway"}, all, "Wayland (wlroots)", "wayland-1"},
      {"no session type, Wayland variable",
       {"wayland-0", "", "tty", ""},
       all,
       "Wayland (wlroots)",
       "wayland-0"},
      {"Wayland session with Xwayland is not X11",
       {"wayland-0", ":0", "wayland", "Hyprland"},
       CompositorOffers{false, false},
       neither + elsewhere,
       "wayland-0"},
      {"GNOME on Wayland",
       {"wayland-0", ":0", "wayland", "ubuntu:GNOME"},
       CompositorOffers{false, false},
       "Wayland (GNOME)",
       "wayland-0"},
      {"GNOME's name in another case is not GNOME",
       {"wayland-0", "", "wayland", "gnome-flashback"},
       CompositorOffers{false, false},
       neither + elsewhere,
       "wayland-0"},
      {"a wlroots compositor in a GNOME-named session keeps the wlroots layer",
       {"wayland-0", "", "wayland", "GNOME"},
       all,
       "Wayland (wlroots)",
       "wayland-0"},
      {"GNOME unreachable stays an error",
       {"wayland-9", "", "wayland", "GNOME"},
       base::Fail("cannot connect to the Wayland compositor wayland-9"),
       "Wayland session: cannot connect to the Wayland compositor wayland-9",
       "wayland-9"},
      {"KDE on Wayland",
       {"wayland-0", ":1", "wayland", "KDE"},
       CompositorOffers{false, false},
       neither + kde,
       "wayland-0"},
      {"no foreign toplevel",
       {"wayland-0", "", "wayland", ""},
       CompositorOffers{true, false},
       "this Wayland compositor does not offer the list of windows "
       "(zwlr_foreign_toplevel_management_v1)" +
           elsewhere,
       "wayland-0"},
      {"no virtual keyboard",
       {"wayland-0", "", "wayland", ""},
       CompositorOffers{false, true},
       "this Wayland compositor does not offer virtual keyboards (zwp_virtual_keyboard_v1)" +
           elsewhere,
       "wayland-0"},
      {"compositor unreachable",
       {"wayland-5", ":0", "wayland", ""},
       base::Fail("cannot connect to the Wayland compositor wayland-5"),
       "Wayland session: cannot connect to the Wayland compositor wayland-5",
       "wayland-5"},
      {"x11 without DISPLAY", {"", "", "x11", ""}, all, "the X11 session has no DISPLAY", nullptr},
      {"nothing",
       {"", "", "", ""},
       all,
       "no graphical session: neither WAYLAND_DISPLAY nor DISPLAY is set (run Kelo inside the "
       "desktop session)",
       nullptr},
  };
  for (const auto& c : cases) {
    // Recording the calls, rather than a flag, lets the row check both the argument and that the
    // probe ran exactly once.
    std::vector<std::string> asked;
    auto got = ChooseLayer(c.env, [&](const std::string& d) {
      asked.push_back(d);
      return c.offers;
    });
    // Success and failure are reduced to one string, so a row that succeeds when it should fail
    // shows the layer it got instead of the expected message.
    std::string text = got ? std::string(LayerName(*got)) : got.error().message();
    EXPECT_EQ(text, c.want) << c.name;
    if (c.probed) {
      EXPECT_EQ(asked, std::vector<std::string>{c.probed}) << c.name;
    } else {
      // An X11 session, or none at all, must be settled from the variables alone, without
      // contacting a compositor.
      EXPECT_TRUE(asked.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace inject
