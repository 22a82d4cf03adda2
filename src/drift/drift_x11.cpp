#include <X11/Xatom.h>
#include <X11/extensions/XInput2.h>

#include <mutex>
#include <optional>
#include <utility>

#include "drift/drift.h"
#include "hotkey/keymap_x11.h"
#include "x11/display.h"
#include "x11/event_thread.h"
#include "x11/ledger.h"

namespace drift {

struct Detector::Impl {
  pid_t own_pid = 0;
  base::Channel<Event>* queue = nullptr;
  std::atomic<bool>* enabled = nullptr;
  int opcode = 0;
  int xkbEvent = -1;
  Atom net_active_window = None, net_wm_pid = None;
  hotkey::Key hotkey;
  std::mutex nextMu;
  std::optional<hotkey::Key> next;  // guarded by nextMu: a key chosen since
  hotkey::KeyboardMap keys;         // rebuilt on this thread when the keymap has changed
  bool stale = false;
  x11::XTestDevices xtest;
  unsigned long last_active = 0;  // the window most recently seen active, 0 for none yet
  std::unique_ptr<x11::EventThread> thread;

  void handle(Display* d, XEvent& ev) {
    // Read again at the next key only: a typing burst that borrows keycodes
    // changes the map many times over, and no key needs it in between.
    if (hotkey::IsKeymapChange(ev, xkbEvent)) {
      stale = true;
      return;
    }
    if (ev.type == PropertyNotify && ev.xproperty.atom == net_active_window) {
      focusChanged(d);
      return;
    }
    XGenericEventCookie* cookie = &ev.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != opcode) return;
    if (!XGetEventData(d, cookie)) return;
    auto* raw = static_cast<XIRawEvent*>(cookie->data);
    if (cookie->evtype == XI_RawKeyPress) {
      const int kc = raw->detail & 0xFF;
      {
        std::lock_guard l(nextMu);
        if (next) {
          hotkey = *std::exchange(next, std::nullopt);
          stale = true;
        }
      }
      if (std::exchange(stale, false)) keys = hotkey::KeyboardMap::Read(d, hotkey);
      // Our own presses are used up here whether or not drift is enabled, so
      // the ledger stays in step with the events.
      bool ours = xtest.Is(d, raw->sourceid) &&
                  x11::Synthetic().Consume(kc, x11::SyntheticLedger::Kind::Press);
      // Modifiers and the push-to-talk key are no drift.
      if (!ours && !keys.modifier[kc] && !keys.hotkey[kc] && enabled->load()) {
        tryEmit(*queue, Event{KindKey});
      }
    } else if (cookie->evtype == XI_RawButtonPress) {
      // Buttons 1-3 and 8-9 (back, forward) are clicks; 4-7 are scrolling.
      const int b = raw->detail;
      if ((b >= 1 && b <= 3) || b == 8 || b == 9) {
        if (enabled->load()) tryEmit(*queue, Event{KindMouse});
      }
    }
    XFreeEventData(d, cookie);
  }

  void focusChanged(Display* d) {
    unsigned long w = x11::ActiveWindow(d);
    if (w == 0) return;  // the window manager passes through "none" during a switch
    if (own_pid != 0 && x11::ReadWindowProperty(d, w, net_wm_pid, XA_CARDINAL) ==
                            static_cast<unsigned long>(own_pid)) {
      return;  // our own window (the menu, say) is no drift, nor is leaving it
    }
    if (last_active == 0) {
      last_active = w;
      return;
    }
    if (w == last_active) return;
    last_active = w;
    tryEmit(*queue, Event{KindFocus});
  }
};

Detector::Detector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Detector::~Detector() { impl_->thread.reset(); }

void Detector::SetHotkey(const hotkey::Key& key) {
  std::lock_guard l(impl_->nextMu);
  impl_->next = key;
}

base::Result<std::unique_ptr<Detector>> Detector::Create(const Options& options,
                                                         base::Channel<Event>* queue,
                                                         std::atomic<bool>* enabled) {
  auto d = x11::OpenDisplay(options.display);
  if (!d) return base::Fail(d.error());
  Display* dpy = d->get();
  auto impl = std::make_unique<Impl>();
  impl->own_pid = options.own_pid;
  impl->queue = queue;
  impl->enabled = enabled;
  if (auto ok = x11::RequireXInput22(dpy, &impl->opcode); !ok) return base::Fail(ok.error());
  impl->net_active_window = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  impl->net_wm_pid = XInternAtom(dpy, "_NET_WM_PID", False);

  impl->hotkey = options.hotkey;
  // Watch before reading, so a change in between is not missed.
  impl->xkbEvent = hotkey::WatchKeymap(dpy);
  impl->keys = hotkey::KeyboardMap::Read(dpy, impl->hotkey);

  Window root = DefaultRootWindow(dpy);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawButtonPress);
  XIEventMask mask{XIAllMasterDevices, sizeof(bits), bits};
  XISelectEvents(dpy, root, &mask, 1);
  XSelectInput(dpy, root, PropertyChangeMask);
  impl->last_active = x11::ActiveWindow(dpy);
  XSync(dpy, False);
  x11::Synthetic().Watch(x11::SyntheticLedger::Kind::Press);

  Impl* raw = impl.get();
  impl->thread = std::make_unique<x11::EventThread>(
      std::move(*d), [raw](Display* x, XEvent& ev) { raw->handle(x, ev); });
  return std::unique_ptr<Detector>(new Detector(std::move(impl)));
}

}  // namespace drift
