#include "hotkey/hotkey.h"

#include "inject/synthetic.h"
#include "inject/x11.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>

namespace hotkey {

struct Listener::Impl {
  int opcode = 0;
  int table[256] = {};  // X keycode → virtual keycode
  inject::x11::XTestDevices xtest;
  Sink sink;
  std::unique_ptr<inject::x11::EventThread> thread;

  void handle(Display* d, XEvent& ev) {
    XGenericEventCookie* cookie = &ev.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != opcode) return;
    if (!XGetEventData(d, cookie)) return;
    if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
      auto* raw = static_cast<XIRawEvent*>(cookie->data);
      const int kc = raw->detail & 0xFF;
      const bool press = cookie->evtype == XI_RawKeyPress;
      // The injector lets go of modifiers the user holds before it types;
      // those releases are not the user's.
      bool ours = !press && xtest.Is(d, raw->sourceid) &&
                  inject::Synthetic().Consume(kc, inject::SyntheticLedger::Kind::Release);
      if (!ours && !IsUnreported(table[kc])) sink(table[kc], press ? kKeyDown : kKeyUp);
    }
    XFreeEventData(d, cookie);
  }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() { impl_->thread.reset(); }

base::Result<std::unique_ptr<Listener>> Listener::Create(const std::string& display, Sink sink) {
  auto d = inject::x11::OpenDisplay(display);
  if (!d) return base::Fail(d.error());
  auto impl = std::make_unique<Impl>();
  impl->sink = std::move(sink);
  if (auto ok = inject::x11::RequireXInput22(d->get(), &impl->opcode); !ok) {
    return base::Fail(ok.error());
  }

  for (int kc = 0; kc < 256; ++kc) impl->table[kc] = VirtualKeycode("", kc);
  if (XkbDescPtr xkb = XkbGetMap(d->get(), 0, XkbUseCoreKbd)) {
    if (XkbGetNames(d->get(), XkbKeyNamesMask | XkbKeyAliasesMask, xkb) == Success && xkb->names) {
      for (int kc = xkb->min_key_code; kc <= xkb->max_key_code && kc < 256; ++kc) {
        const char* n = xkb->names->keys[kc].name;
        impl->table[kc] = VirtualKeycode(std::string_view(n, strnlen(n, XkbKeyNameLength)), kc);
      }
    }
    XkbFreeKeyboard(xkb, 0, True);
  }

  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  // Master devices only: selecting every device would deliver each key twice.
  XIEventMask mask{XIAllMasterDevices, sizeof(bits), bits};
  XISelectEvents(d->get(), DefaultRootWindow(d->get()), &mask, 1);
  XSync(d->get(), False);
  inject::Synthetic().Watch(inject::SyntheticLedger::Kind::Release);

  Impl* raw = impl.get();
  impl->thread = std::make_unique<inject::x11::EventThread>(
      std::move(*d), [raw](Display* dpy, XEvent& ev) { raw->handle(dpy, ev); });
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

}  // namespace hotkey
