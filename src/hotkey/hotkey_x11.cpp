#include <X11/extensions/XInput2.h>

#include <mutex>
#include <optional>
#include <utility>

#include "hotkey/hotkey.h"
#include "hotkey/keymap_x11.h"
#include "x11/display.h"
#include "x11/event_thread.h"
#include "x11/ledger.h"

namespace hotkey {

struct Listener::Impl {
  int opcode = 0;
  int xkbEvent = -1;
  Key chosen;
  std::mutex nextMu;
  std::optional<Key> next;  // guarded by nextMu: a key chosen since
  KeyboardMap keys;         // rebuilt on this thread when the keymap has changed
  bool stale = false;
  x11::XTestDevices xtest;
  Sink sink;
  std::unique_ptr<x11::EventThread> thread;

  void handle(Display* d, XEvent& ev) {
    // Read again at the next key only: a typing burst that borrows keycodes
    // changes the map many times over, and no key needs it in between.
    if (IsKeymapChange(ev, xkbEvent)) {
      stale = true;
      return;
    }
    XGenericEventCookie* cookie = &ev.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != opcode) return;
    if (!XGetEventData(d, cookie)) return;
    if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
      auto* raw = static_cast<XIRawEvent*>(cookie->data);
      const int kc = raw->detail & 0xFF;
      const bool press = cookie->evtype == XI_RawKeyPress;
      {
        std::lock_guard l(nextMu);
        if (next) {
          chosen = *std::exchange(next, std::nullopt);
          stale = true;
        }
      }
      if (std::exchange(stale, false)) keys = KeyboardMap::Read(d, chosen);
      // The injector lets go of modifiers the user holds before it types;
      // those releases are not the user's.
      bool ours = !press && xtest.Is(d, raw->sourceid) &&
                  x11::Synthetic().Consume(kc, x11::SyntheticLedger::Kind::Release);
      const int code = keys.keycode[kc];
      if (!ours && !IsUnreported(code)) {
        sink(Event{code, press ? kKeyDown : kKeyUp, keys.modifier[kc]});
      }
    }
    XFreeEventData(d, cookie);
  }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() { impl_->thread.reset(); }

void Listener::SetHotkey(const Key& key) {
  std::lock_guard l(impl_->nextMu);
  impl_->next = key;
}

base::Result<std::unique_ptr<Listener>> Listener::Create(const Options& options, Sink sink) {
  auto d = x11::OpenDisplay(options.display);
  if (!d) return base::Fail(d.error());
  auto impl = std::make_unique<Impl>();
  impl->sink = std::move(sink);
  impl->chosen = options.hotkey;
  if (auto ok = x11::RequireXInput22(d->get(), &impl->opcode); !ok) {
    return base::Fail(ok.error());
  }
  // Watch before reading, so a change in between is not missed.
  impl->xkbEvent = WatchKeymap(d->get());
  impl->keys = KeyboardMap::Read(d->get(), impl->chosen);

  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  // Master devices only: selecting every device would deliver each key twice.
  XIEventMask mask{XIAllMasterDevices, sizeof(bits), bits};
  XISelectEvents(d->get(), DefaultRootWindow(d->get()), &mask, 1);
  XSync(d->get(), False);
  x11::Synthetic().Watch(x11::SyntheticLedger::Kind::Release);

  Impl* raw = impl.get();
  impl->thread = std::make_unique<x11::EventThread>(
      std::move(*d), [raw](Display* dpy, XEvent& ev) { raw->handle(dpy, ev); });
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

}  // namespace hotkey
