/*
 * Opens an X connection, checks the server's input extension and answers small questions about
 * devices and windows. OpenDisplay comes first, since the other functions work on an open
 * connection. ActiveWindow reads through ReadWindowProperty, and its result can go straight to
 * WindowClass, which accepts 0. Queries about a device or window that may have vanished run under
 * an ErrorTrap, so a protocol error becomes an empty answer.
 */
#include "x11/display.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>

#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "x11/error_trap.h"

namespace x11 {

namespace {
// Xlib's default ends the process on a broken connection; returning keeps it
// alive with a dead display, which the threads notice as a closed socket.
void ignoreIOError(Display*, void*) {}
}  // namespace

base::Result<DisplayPtr> OpenDisplay(const std::string& name) {
  const char* env = std::getenv("DISPLAY");
  if (name.empty() && (!env || !*env)) return base::Fail("DISPLAY is not set");
  // A null name makes Xlib read DISPLAY itself; the check above has already ruled out an unset or
  // empty one.
  DisplayPtr d(XOpenDisplay(name.empty() ? nullptr : name.c_str()));
  if (!d) {
    return base::Fail(base::Errorf("cannot open X display {}",
                                   base::Quote(name.empty() ? std::string(env) : name)));
  }
  XSetIOErrorExitHandler(d.get(), ignoreIOError, nullptr);
  return d;
}

base::Result<void> RequireXInput22(Display* d, int* opcode) {
  int event, error;
  if (!XQueryExtension(d, "XInputExtension", opcode, &event, &error)) {
    return base::Fail("the X server has no XInput 2.2");
  }
  // Passed in as the version wanted and overwritten with the server's answer, so a reply of 2.0 is
  // refused on its minor number.
  int major = 2, minor = 2;
  if (XIQueryVersion(d, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2)) {
    return base::Fail("the X server has no XInput 2.2");
  }
  return base::Ok();
}

bool XTestDevices::Is(Display* d, int deviceid) {
  if (auto it = known_.find(deviceid); it != known_.end()) return it->second;
  bool xtest = false;
  int n = 0;
  ErrorTrap trap(d);
  if (auto info = base::AdoptC<XIFreeDeviceInfo>(XIQueryDevice(d, deviceid, &n))) {
    // The server names them "<master> XTEST keyboard" and "<master> XTEST pointer".
    xtest = n == 1 && info->name && std::strstr(info->name, " XTEST ") != nullptr;
  }
  known_[deviceid] = xtest;
  return xtest;
}

unsigned long ReadWindowProperty(Display* d, unsigned long window, Atom property, Atom want) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* raw = nullptr;
  ErrorTrap trap(d);
  // Offset 0 and length 1 count 32-bit units, so a longer property yields just its first value.
  const int rc = XGetWindowProperty(d, window, property, 0, 1, False, want, &type, &format, &count,
                                    &after, &raw);
  auto data = base::AdoptC<XFree>(raw);
  if (rc == Success && data && type == want && format == 32 && count == 1) {
    // Xlib hands out format 32 data as an array of longs, even where a long has 64 bits.
    return *reinterpret_cast<unsigned long*>(data.get());
  }
  return 0;
}

unsigned long ActiveWindow(Display* d) {
  // True means the atom is looked up but not created; None then says that no client has ever named
  // it.
  Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", True);
  if (active == None) return 0;
  return ReadWindowProperty(d, DefaultRootWindow(d), active, XA_WINDOW);
}

std::string WindowClass(Display* d, unsigned long window) {
  if (window == 0) return "";
  XClassHint hint{nullptr, nullptr};
  ErrorTrap trap(d);
  if (!XGetClassHint(d, window, &hint)) return "";
  // Xlib allocates both strings, so the name is adopted just to be freed.
  auto name = base::AdoptC<XFree>(hint.res_name);
  auto cls = base::AdoptC<XFree>(hint.res_class);
  return cls ? std::string(cls.get()) : std::string();
}

}  // namespace x11
