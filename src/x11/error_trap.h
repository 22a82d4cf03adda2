// Catching X protocol errors instead of letting Xlib end the process.
#pragma once

#include <X11/Xlib.h>

namespace x11 {

// Catches X protocol errors on one display for its lifetime (a window that
// vanished between two requests, say) instead of letting the process-wide
// handler end the program. Errors on other displays go to the previous handler.
// Trapping is process-wide, so traps are taken one at a time.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* d);
  ~ErrorTrap();
  // Syncs with the server; true when any request since the trap failed.
  bool Failed();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

 private:
  Display* d_;
  XErrorHandler prev_;
};

}  // namespace x11
