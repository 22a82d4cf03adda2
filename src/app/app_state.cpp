/*
 * Derives one tray status from the layers and passes it to a display callback. An update edits the
 * layers and recomputes `current_` under `mu_`, releases that lock, logs, and then calls show(),
 * which compares with `shown_` under `displayMu_`. A session error takes the same path and also
 * starts a thread that waits out the flash and runs an update with an empty change, since the
 * passing of time alone recomputes nothing. The destructor cancels and joins those threads.
 */
#include "app/app_state.h"

#include <fmt/format.h>

#include <utility>

#include "base/channel.h"
#include "base/log.h"

namespace app {

// The first match wins, so a recording made during a flash still yields Error. With
// errorFlashUntil at 10 s, a call at exactly 10 s already falls through to the session.
tray::Status AppLayers::TrayStatus(base::Clock::TimePoint now) const {
  if (permsMissing) return tray::Status::NeedsPermissions;
  if (auth == AuthLayer::SignedOut) return tray::Status::Unauthenticated;
  if (auth == AuthLayer::NeedsReauth) return tray::Status::NeedsReauth;
  if (now < errorFlashUntil) return tray::Status::Error;
  switch (sess) {
    case SessionLayer::Recording:
      return tray::Status::Recording;
    case SessionLayer::Transcribing:
      return tray::Status::Transcribing;
    case SessionLayer::Polishing:
      return tray::Status::Polishing;
    case SessionLayer::Idle:
      break;
  }
  return tray::Status::Idle;
}

Change SetAuth(AuthLayer a) {
  return [a](AppLayers& l) { l.auth = a; };
}

Change SetPermsMissing(bool missing) {
  return [missing](AppLayers& l) { l.permsMissing = missing; };
}

Change SetSession(SessionLayer s) {
  return [s](AppLayers& l) {
    l.sess = s;
    // Without this reset, a recording begun 500 ms into a flash would stay hidden behind Error for
    // another second.
    if (s != SessionLayer::Idle) l.errorFlashUntil = {};
  };
}

AppState::AppState(AppLayers layers, std::function<void(tray::Status)> display, Options opts)
    : opts_(std::move(opts)),
      display_(std::move(display)),
      layers_(layers),
      current_(layers.TrayStatus(opts_.clock->Now())),
      shown_(current_),
      stop_(base::WithCancel(base::Context::Background())) {}

AppState::~AppState() {
  stop_.second();
  std::list<Timer> timers;
  {
    // Spliced, not moved: each timer's thread holds its own node.
    std::lock_guard<std::mutex> l(timersMu_);
    timers.splice(timers.end(), timers_);
  }
  // Joined without timersMu_, because a finishing thread takes that lock to set its done flag;
  // joining under it would deadlock.
  for (auto& t : timers) t.thread.join();
}

tray::Status AppState::Snapshot() const {
  std::lock_guard<std::mutex> l(mu_);
  return current_;
}

void AppState::Update(const std::string& reason, const Change& change) {
  bool changed = false;
  tray::Status status{};
  {
    std::lock_guard<std::mutex> l(mu_);
    change(layers_);
    status = layers_.TrayStatus(opts_.clock->Now());
    changed = status != current_;
    if (changed) current_ = status;
  }
  auto log = opts_.log ? opts_.log : [](const std::string& s) { base::LogLine(s); };
  if (!changed) {
    log(fmt::format("[lifecycle] appState: {} (no tray change, stays {})", reason,
                    tray::Number(status)));
    return;
  }
  log(fmt::format("[lifecycle] appState: {} → tray={}", reason, tray::Number(status)));
  show();
}

void AppState::show() {
  std::lock_guard<std::mutex> d(displayMu_);
  // A later update may have changed `current` since this one derived its
  // status, and may already have shown it: show what holds now, once.
  tray::Status now = Snapshot();
  if (now == shown_) return;
  shown_ = now;
  if (display_) display_(now);
}

void AppState::DisplayBuilt(tray::Status shown) {
  {
    std::lock_guard<std::mutex> d(displayMu_);
    // Makes the comparison in show() run against what the display really has, so it is called only
    // if that is out of date.
    shown_ = shown;
  }
  show();
}

void AppState::SetSessionError(const std::string& reason) {
  Update(reason, [this](AppLayers& l) {
    // A second error moves this end later, so the first timer's update still finds Error.
    l.errorFlashUntil = opts_.clock->Now() + kErrorFlashDuration;
    l.sess = SessionLayer::Idle;
  });
  startFlashTimer(reason);
}

void AppState::startFlashTimer(std::string reason) {
  // The timer starts here, on the caller's thread, so that it runs from the
  // moment of the error whatever the new thread's start-up takes.
  auto timer = opts_.clock->After(kErrorFlashDuration);
  std::lock_guard<std::mutex> l(timersMu_);
  for (auto it = timers_.begin(); it != timers_.end();) {
    // The flag is set under this lock as the thread's last step, so the join waits only for the
    // thread to exit.
    if (it->done) {
      it->thread.join();
      it = timers_.erase(it);
    } else {
      ++it;
    }
  }
  auto& t = timers_.emplace_back();
  // The lambda keeps a reference to its own node, which std::list leaves in place when others are
  // added or erased. The thread cannot set done before it is stored here, as the caller still
  // holds timersMu_.
  t.thread = std::thread([this, &t, timer = std::move(timer), reason = std::move(reason)] {
    bool fired = false;
    base::Select().Done(timer.first, [&] { fired = true; }).Done(stop_.first, [] {}).Wait();
    timer.second();
    if (fired) Update(reason + " (flash expired)", [](AppLayers&) {});
    std::lock_guard<std::mutex> l(timersMu_);
    t.done = true;
  });
}

void AppState::OnSessionStatus(const std::string& status) {
  struct Word {
    const char* text;
    SessionLayer layer;
  };
  static constexpr Word kWords[] = {{"idle", SessionLayer::Idle},
                                    {"recording", SessionLayer::Recording},
                                    {"transcribing", SessionLayer::Transcribing},
                                    {"polishing", SessionLayer::Polishing}};
  for (const auto& w : kWords) {
    if (status == w.text) {
      Update(std::string("session→") + w.text, SetSession(w.layer));
      return;
    }
  }
  if (status == "error") {
    SetSessionError("session→error");
    // Outside the update, so it sounds even when a stronger layer keeps the tray unchanged.
    if (opts_.alert) opts_.alert();
  }
}

}  // namespace app
