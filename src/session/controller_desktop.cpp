// The controller on the real desktop: the hotkey listener, the drift
// detector and real sessions.
#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "audio/recorder.h"
#include "base/resident.h"
#include "session/controller.h"
#include "session/session.h"

namespace session {
namespace {

using Clock = std::chrono::steady_clock;

// After a session the next one often follows within seconds, and mapping
// code back in costs its start a few milliseconds: a session's code pages
// are given back only once the daemon has been idle for a while.
constexpr auto kIdleBeforeRelease = std::chrono::seconds(10);

// Gives back the code pages that start-up and sessions left mapped, once
// nothing has run for a while (base::ReleaseCodePages).
class IdleRelease {
 public:
  IdleRelease() : thread_([this](const std::stop_token& stop) { run(stop); }) {}

  void SessionStarts() {
    std::lock_guard<std::mutex> l(m_);
    ++running_;
    due_.reset();
    cv_.notify_all();
  }
  void SessionEnded() {
    std::lock_guard<std::mutex> l(m_);
    if (running_ > 0) --running_;
    if (running_ == 0) schedule(kIdleBeforeRelease);
  }
  // Unless a session runs or a release is due already.
  void ReleaseAfter(Clock::duration wait) {
    std::lock_guard<std::mutex> l(m_);
    if (running_ == 0 && !due_) schedule(wait);
  }

 private:
  void run(const std::stop_token& stop) {
    std::unique_lock<std::mutex> l(m_);
    while (!stop.stop_requested()) {
      if (!cv_.wait(l, stop, [&] { return due_.has_value(); })) return;
      Clock::time_point at = *due_;
      // Anything that moves or cancels the release starts the wait again.
      if (cv_.wait_until(l, stop, at, [&] { return due_ != at; })) continue;
      if (stop.stop_requested()) return;
      due_.reset();
      l.unlock();
      base::ReleaseCodePages();
      l.lock();
    }
  }

  void schedule(Clock::duration wait) {
    due_ = Clock::now() + wait;
    cv_.notify_all();
  }

  std::mutex m_;
  std::condition_variable_any cv_;
  int running_ = 0;                       // sessions running; guarded by m_
  std::optional<Clock::time_point> due_;  // when to release; guarded by m_
  std::jthread thread_;                   // last: stopped and joined first
};

}  // namespace

base::Result<void> Run(const Config& cfg) {
  // Keep the audio system ready between sessions, so a key press only opens
  // and starts the microphone.
  audio::Standby audioStandby;
  // Each thread that allocates may otherwise get a heap of its own, and a
  // session's threads come and go: two heaps hold less memory idle.
  mallopt(M_ARENA_MAX, 2);
  // Sessions may outlive this function, so they share it.
  auto idle = std::make_shared<IdleRelease>();
  ControllerDeps deps;
  deps.StartHotkeys = [&cfg] { return hotkey::Start(cfg.Hotkey); };
  deps.StartDrift = [&cfg] { return drift::Start(cfg.Hotkey); };
  deps.RunSession = [idle](const base::Context& ctx, Classifier& classifier,
                           std::atomic<bool>& driftCancelled, ChordGate& chord, const Config& c) {
    idle->SessionStarts();
    runSession(ctx, classifier, driftCancelled, chord, c);
    // What the session freed goes back to the system now, not when a later
    // allocation happens to shrink the heap.
    malloc_trim(0);
    idle->SessionEnded();
  };
  // Start-up runs much code that idling never runs again: its pages go a
  // second after the audio system is ready.
  std::jthread settle([&audioStandby, idle](const std::stop_token& stop) {
    for (int i = 0; i < 100 && !stop.stop_requested(); ++i) {
      if (audioStandby.WaitReady(std::chrono::milliseconds(100))) {
        idle->ReleaseAfter(std::chrono::seconds(1));
        return;
      }
    }
  });
  return RunWith(cfg, deps);
}

}  // namespace session
