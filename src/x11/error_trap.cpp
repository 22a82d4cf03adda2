/*
 * Turns one display's protocol errors into a flag by swapping Xlib's process-wide error handler,
 * under a mutex held from constructor to destructor.
 */
#include "x11/error_trap.h"

#include <atomic>
#include <mutex>

namespace x11 {

namespace {
std::mutex gTrapMu;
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
  XSync(d_, False);
  return gFailed.load();
}

ErrorTrap::~ErrorTrap() {
  // Errors still on their way must arrive while trapHandler is installed, or prev_ would get them.
  XSync(d_, False);
  XSetErrorHandler(prev_);
  gTrapped = nullptr;
  gTrapMu.unlock();
}

}  // namespace x11
