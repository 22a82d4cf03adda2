// The X display connection and what the key listeners and the injector ask
// of it: XInput 2.2, which devices are XTest's, and window properties.
#pragma once

#include <X11/Xlib.h>

#include <string>
#include <unordered_map>

#include "base/error.h"
#include "base/unique_c_ptr.h"

namespace x11 {

using DisplayPtr = base::UniqueCPtr<Display, XCloseDisplay>;

// Opens the display (name "" means $DISPLAY). A lost connection makes Xlib
// calls fail instead of ending the process. The error names what is missing:
// "DISPLAY is not set" or "cannot open X display \":9\"".
base::Result<DisplayPtr> OpenDisplay(const std::string& name);

// Checks for XInput 2.2; the error says "the X server has no XInput 2.2".
// On success *opcode is the extension's major opcode.
base::Result<void> RequireXInput22(Display* d, int* opcode);

// Whether an input device is one of the server's XTest devices, the ones
// XTest-posted events come from. Answers are cached per device id.
class XTestDevices {
 public:
  bool Is(Display* d, int deviceid);

 private:
  std::unordered_map<int, bool> known_;
};

// Reads a window property of format 32 holding one value of the given type
// (XA_WINDOW, XA_CARDINAL); 0 when absent or when the window is gone.
unsigned long ReadWindowProperty(Display* d, unsigned long window, Atom property, Atom type);

// The window in the root's _NET_ACTIVE_WINDOW; 0 when none (or no window
// manager keeps it).
unsigned long ActiveWindow(Display* d);

// The class part of a window's WM_CLASS, "" when it has none.
std::string WindowClass(Display* d, unsigned long window);

}  // namespace x11
