// Input control: the display and the two extensions the hotkey, the drift
// watch and the injector need.
#include <X11/extensions/XTest.h>

#include "permissions/permissions.h"
#include "x11/display.h"

namespace permissions {

bool X11InputControl(const std::string& display) {
  auto d = x11::OpenDisplay(display);
  if (!d) return false;
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d->get(), &event, &error, &major, &minor)) return false;
  int opcode = 0;
  return x11::RequireXInput22(d->get(), &opcode).has_value();
}

}  // namespace permissions
