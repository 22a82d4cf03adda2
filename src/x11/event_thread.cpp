/*
 * Runs a thread that drains a display's events into the handler, then sleeps in poll until the X
 * socket or a wake-up pipe has something.
 */
#include "x11/event_thread.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace x11 {

EventThread::EventThread(DisplayPtr display, Handler handler)
    : display_(std::move(display)), handler_(std::move(handler)) {
  if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  // Started last, as run() reads wake_ and display_ at once.
  thread_ = std::thread([this] { run(); });
}

EventThread::~EventThread() {
  if (wake_[1] >= 0) {
    char c = 0;
    while (write(wake_[1], &c, 1) < 0 && errno == EINTR) {
    }
  }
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
    // Without a pipe nothing could interrupt poll and the destructor's join could hang, so the
    // thread ends after one drain.
    if (wake_[0] < 0) return;
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents) return;
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return;
  }
}

}  // namespace x11
