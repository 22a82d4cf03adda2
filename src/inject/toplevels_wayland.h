// The windows of a wlroots compositor (zwlr_foreign_toplevel_manager_v1) and
// which of them is activated: the frontmost application on Wayland, whose
// app_id stands where the X11 layer has the window's class.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"

struct wl_display;
struct zwlr_foreign_toplevel_manager_v1;
struct zwlr_foreign_toplevel_handle_v1;

namespace inject {

class Toplevels {
 public:
  // Takes the bound manager and listens on it; on_change runs (in the
  // dispatching thread) whenever a toplevel's state is complete again or one
  // has closed.
  explicit Toplevels(zwlr_foreign_toplevel_manager_v1* manager,
                     std::function<void()> on_change = {});
  ~Toplevels();
  Toplevels(const Toplevels&) = delete;
  Toplevels& operator=(const Toplevels&) = delete;

  // The activated toplevel: a number that no other window of this list has
  // had or will have, 0 for none.
  uint64_t Activated() const;
  // Its app_id, "" for none.
  std::string ActivatedAppId() const;
  // False once the compositor has finished with the manager.
  bool Live() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A round trip to the compositor that gives up when the connection is lost or
// the compositor does not answer within wait, where wl_display_roundtrip
// would wait for ever. The errors say which.
base::Result<void> RoundTrip(wl_display* display, std::chrono::milliseconds wait);

}  // namespace inject
