#include "indicator/indicator.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/log.h"

namespace indicator {

base::Result<Mode> ParseMode(std::string_view word) {
  if (word == "auto") return Mode::kAuto;
  if (word == "always") return Mode::kAlways;
  if (word == "never") return Mode::kNever;
  return base::Fail(base::Errorf("indicator must be \"auto\", \"always\" or \"never\", not {}",
                                 base::Quote(std::string(word))));
}

std::string_view Label(State s) {
  switch (s) {
    case State::Idle:
      return "";
    case State::Recording:
      return "Recording";
    case State::Transcribing:
      return "Transcribing";
    case State::Polishing:
      return "Polishing";
    case State::Error:
      return "Dictation failed";
  }
  return "";
}

Rect Place(const Rect& screen) {
  if (screen.width <= 0 || screen.height <= 0) return {};
  Rect r;
  r.width = std::min(kWidth, screen.width);
  r.height = std::min(kHeight, screen.height);
  // On a short screen the gap shrinks first, down to nothing.
  int gap = std::clamp(screen.height - r.height, 0, kBottomGap);
  r.x = screen.x + (screen.width - r.width) / 2;
  r.y = screen.y + screen.height - r.height - gap;
  return r;
}

struct Indicator::Impl {
  const Mode mode;
  const SurfaceFactory make;

  std::mutex mu;
  std::condition_variable applied_cv;
  bool host_known = false;    // guarded by mu
  bool host = false;          // guarded by mu
  State state = State::Idle;  // guarded by mu
  float level = -1;           // guarded by mu
  bool stop = false;          // guarded by mu
  uint64_t starts = 0;        // guarded by mu: bumped by every move away from Idle
  uint64_t wanted = 0;        // guarded by mu: bumped by every call
  uint64_t applied = 0;       // guarded by mu

  int wake = -1;
  std::thread thread;

  Impl(Mode m, SurfaceFactory f) : mode(m), make(std::move(f)) {}

  void poke() {
    ++wanted;
    (void)eventfd_write(wake, 1);
  }

  void loop();
};

void Indicator::Impl::loop() {
  std::unique_ptr<Surface> surface;
  // A surface that cannot be made is tried once per dictation, not in a loop.
  bool attempted = false, retry = false, shown = false;
  uint64_t attemptedStart = 0;
  State shownState = State::Idle;
  float shownLevel = -1;
  for (;;) {
    bool hostKnown, hostPresent;
    State s;
    float lv;
    uint64_t gen, start;
    {
      std::lock_guard l(mu);
      if (stop) return;
      hostKnown = host_known;
      hostPresent = host;
      s = state;
      lv = level;
      gen = wanted;
      start = starts;
    }
    const bool needed = mode == Mode::kAlways || (mode == Mode::kAuto && hostKnown && !hostPresent);
    const bool visible = needed && s != State::Idle;
    if (needed && !surface && (!attempted || retry || (visible && start != attemptedStart))) {
      attempted = true;
      retry = false;
      attemptedStart = start;
      if (auto made = make ? make() : base::Fail("no surface for this desktop")) {
        surface = std::move(*made);
        shown = false;
      } else {
        base::Logf("[lifecycle] indicator: cannot be shown: {}", made.error().message());
      }
    }
    if (surface) {
      const float drawn = s == State::Recording ? lv : -1;
      if (visible && (!shown || s != shownState || drawn != shownLevel)) {
        surface->Show(s, drawn);
        shown = true;
        shownState = s;
        shownLevel = drawn;
      } else if (!visible && shown) {
        surface->Hide();
        shown = false;
      }
    }
    {
      std::lock_guard l(mu);
      applied = gen;
    }
    applied_cv.notify_all();

    std::array<pollfd, 2> fds = {pollfd{wake, POLLIN, 0}, pollfd{-1, POLLIN, 0}};
    if (surface) fds[1].fd = surface->Fd();
    // Changes that came while this round ran are picked up at once.
    {
      std::lock_guard l(mu);
      if (wanted != gen || stop) fds[0].revents = POLLIN;
    }
    if (fds[0].revents == 0 && poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      eventfd_t ignored;
      (void)eventfd_read(wake, &ignored);
    }
    if (surface && fds[1].fd >= 0 && fds[1].revents != 0) {
      bool lost = (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
      if (lost || !surface->Dispatch()) {
        base::LogLine("[lifecycle] indicator: the display connection is gone");
        surface.reset();
        shown = false;
        // Made again at once: a display that restarted shows it again.
        retry = true;
      }
    }
  }
}

Indicator::Indicator(Mode mode, SurfaceFactory make)
    : impl_(std::make_unique<Impl>(mode, std::move(make))) {
  if (mode == Mode::kNever) return;
  impl_->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl_->wake < 0) {
    base::Logf("[lifecycle] indicator: cannot be shown: eventfd: {}", std::strerror(errno));
    return;
  }
  impl_->thread = std::thread([impl = impl_.get()] {
    // A display that went away must give this thread's writes EPIPE, not end
    // the process with SIGPIPE.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    impl->loop();
  });
}

Indicator::~Indicator() {
  if (impl_->thread.joinable()) {
    {
      std::lock_guard l(impl_->mu);
      impl_->stop = true;
      impl_->poke();
    }
    impl_->thread.join();
  }
  if (impl_->wake >= 0) close(impl_->wake);
}

void Indicator::SetHost(bool present) {
  std::lock_guard l(impl_->mu);
  impl_->host_known = true;
  impl_->host = present;
  if (impl_->wake >= 0) impl_->poke();
}

void Indicator::SetState(State s) {
  std::lock_guard l(impl_->mu);
  if (impl_->state == State::Idle && s != State::Idle) ++impl_->starts;
  impl_->state = s;
  if (s != State::Recording) impl_->level = -1;
  if (impl_->wake >= 0) impl_->poke();
}

void Indicator::SetLevel(float peak) {
  std::lock_guard l(impl_->mu);
  if (impl_->state != State::Recording) return;
  // Levels come at chunk rate: no wake-up for an indicator that is not shown.
  const bool needed = impl_->mode == Mode::kAlways ||
                      (impl_->mode == Mode::kAuto && impl_->host_known && !impl_->host);
  impl_->level = peak >= 0 ? std::min(peak, 1.0f) : 0.0f;  // NaN too
  if (impl_->wake >= 0 && needed) impl_->poke();
}

void Indicator::Sync() {
  std::unique_lock l(impl_->mu);
  if (!impl_->thread.joinable()) return;
  const uint64_t want = impl_->wanted;
  impl_->applied_cv.wait(l, [&] { return impl_->applied >= want; });
}

}  // namespace indicator
