/*
 * Wraps the Xlib calls for opening a display, reading its events on a thread, telling XTest
 * devices and modifier keys apart, and finding the active window and its class. Queries about a
 * device or window that may vanish run under an ErrorTrap, which swaps the process-wide error
 * handler and syncs with the server at both ends. EventThread owns its display and alternates
 * between emptying Xlib's queue and sleeping in poll until its pipe or the connection wakes it.
 */
#include "inject/x11.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/format.h"

namespace inject::x11 {

void DisplayCloser::operator()(Display* d) const {
  if (d) XCloseDisplay(d);
}

namespace {
// Xlib's default ends the process on a broken connection; returning keeps it
// alive with a dead display, which the threads notice as a closed socket.
void ignoreIOError(Display*, void*) {}
}  // namespace

base::Result<DisplayPtr> OpenDisplay(const std::string& name) {
  const char* env = std::getenv("DISPLAY");
  // Checked before opening, so that an unset variable gets its own message. It also means env is
  // not null where the error below quotes it.
  if (name.empty() && (!env || !*env)) return base::Fail("DISPLAY is not set");
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!d) {
    return base::Fail(base::Errorf("cannot open X display {}",
                                   base::Quote(name.empty() ? std::string(env) : name)));
  }
  XSetIOErrorExitHandler(d, ignoreIOError, nullptr);
  return DisplayPtr(d);
}

base::Result<void> RequireXInput22(Display* d, int* opcode) {
  int event, error;
  if (!XQueryExtension(d, "XInputExtension", opcode, &event, &error)) {
    return base::Fail("the X server has no XInput 2.2");
  }
  // These go in as the version this client speaks and come back as the one the server supports:
  // 2.0 fails the test below, 2.2 passes.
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
  // The device may be unplugged by now; without the trap the resulting X error would reach the
  // default handler and end the process.
  ErrorTrap trap(d);
  if (XIDeviceInfo* info = XIQueryDevice(d, deviceid, &n)) {
    // The server names them "<master> XTEST keyboard" and "<master> XTEST pointer".
    xtest = n == 1 && info[0].name && std::strstr(info[0].name, " XTEST ") != nullptr;
    XIFreeDeviceInfo(info);
  }
  // A failed query is remembered as false too, so each id is asked for once.
  known_[deviceid] = xtest;
  return xtest;
}

EventThread::EventThread(DisplayPtr display, Handler handler)
    : display_(std::move(display)), handler_(std::move(handler)) {
  if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  // Started last, because run reads wake_ at once.
  thread_ = std::thread([this] { run(); });
}

EventThread::~EventThread() {
  if (wake_[1] >= 0) {
    char c = 0;
    while (write(wake_[1], &c, 1) < 0 && errno == EINTR) {
    }
  }
  // The pipe is closed only after the join, since run may still be polling it. The display
  // outlives the thread too, as members are destroyed after this body.
  if (thread_.joinable()) thread_.join();
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

void EventThread::run() {
  Display* d = display_.get();
  pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    // Xlib may already hold events it read along with a reply.
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      handler_(d, ev);
    }
    // Without a pipe nothing could wake the poll, and the destructor's join would hang, so the
    // thread ends here after one drain.
    if (wake_[0] < 0) return;
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents) return;
    // A dead connection makes poll return immediately each time, so staying in the loop would
    // spin.
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return;
  }
}

namespace {
// Held for a trap's whole life and not recursive: a thread that holds an ErrorTrap must not call
// another function here that takes one, such as WindowClass, or it deadlocks.
std::mutex gTrapMu;
// Atomic because the handler runs in whichever thread meets the error, also for displays whose
// threads do not hold the mutex.
std::atomic<Display*> gTrapped{nullptr};
std::atomic<XErrorHandler> gPrev{nullptr};
std::atomic<bool> gFailed{false};

int trapHandler(Display* d, XErrorEvent* e) {
  if (d == gTrapped.load()) {
    gFailed = true;
    return 0;
  }
  XErrorHandler prev = gPrev.load();
  return prev ? prev(d, e) : 0;
}
}  // namespace

ErrorTrap::ErrorTrap(Display* d) : d_(d) {
  gTrapMu.lock();
  XSync(d_, False);  // errors of earlier requests are not ours to catch
  gFailed = false;
  gTrapped = d_;
  prev_ = XSetErrorHandler(trapHandler);
  gPrev = prev_;
}

bool ErrorTrap::Failed() {
  // X errors arrive asynchronously; only after the round trip is it certain that the requests so
  // far have succeeded or failed.
  XSync(d_, False);
  return gFailed.load();
}

ErrorTrap::~ErrorTrap() {
  // Brings in errors still on their way while the trap can catch them; after the handler is
  // restored they would go to the previous one.
  XSync(d_, False);
  XSetErrorHandler(prev_);
  gTrapped = nullptr;
  gTrapMu.unlock();
}

bool IsModifierKeysym(KeySym ks) {
  // Shift_L .. Hyper_R, and the ISO lock, level and group keys (XK_ISO_Lock ..
  // XK_ISO_Level5_Lock); Xlib's IsModifierKey leaves Level5 out.
  if (ks >= XK_Shift_L && ks <= XK_Hyper_R) return true;
  if (ks >= XK_ISO_Lock && ks <= XK_ISO_Level5_Lock) return true;
  return ks == XK_Mode_switch || ks == XK_Num_Lock;
}

std::bitset<256> ModifierKeycodes(XkbDescPtr xkb) {
  std::bitset<256> out;
  if (!xkb || !xkb->map) return out;
  for (int kc = xkb->min_key_code; kc <= xkb->max_key_code && kc < 256; ++kc) {
    if (xkb->map->modmap && xkb->map->modmap[kc] != 0) {
      out.set(kc);
      continue;
    }
    // Counts all groups and levels together: two groups of four levels give eight keysyms, so one
    // loop sees them all.
    const int n = XkbKeyNumSyms(xkb, kc);
    const KeySym* syms = XkbKeySymsPtr(xkb, kc);
    for (int i = 0; i < n; ++i) {
      if (IsModifierKeysym(syms[i])) {
        out.set(kc);
        break;
      }
    }
  }
  return out;
}

std::bitset<256> ModifierKeycodes(Display* d) {
  XkbDescPtr xkb = XkbGetMap(d, XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd);
  std::bitset<256> out = ModifierKeycodes(xkb);
  if (xkb) XkbFreeKeyboard(xkb, 0, True);
  return out;
}

unsigned long ReadWindowProperty(Display* d, unsigned long window, Atom property, Atom want) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  unsigned long value = 0;
  ErrorTrap trap(d);
  if (XGetWindowProperty(d, window, property, 0, 1, False, want, &type, &format, &count, &after,
                         &data) == Success &&
      data && type == want && format == 32 && count == 1) {
    // Xlib returns format 32 items as longs, 8 bytes each on 64-bit Linux, so reading a uint32_t
    // array would be wrong.
    value = *reinterpret_cast<unsigned long*>(data);
  }
  if (data) XFree(data);
  return value;
}

unsigned long ActiveWindow(Display* d) {
  // True asks only for an existing atom; if no client has ever made it, no window can carry the
  // property.
  Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", True);
  if (active == None) return 0;
  return ReadWindowProperty(d, DefaultRootWindow(d), active, XA_WINDOW);
}

std::string WindowClass(Display* d, unsigned long window) {
  if (window == 0) return "";
  XClassHint hint{nullptr, nullptr};
  std::string out;
  ErrorTrap trap(d);
  if (XGetClassHint(d, window, &hint)) {
    // Both strings belong to Xlib's allocator, so the class is copied before they are freed.
    if (hint.res_class) out = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  return out;
}

}  // namespace inject::x11
