// The one status the tray shows, derived from independent layers: missing
// permissions, the account, the running session and a short error flash.
// Every change goes through Update, which shows the result only when the
// derived status changes.
//
// Threads: Update, SetSessionError, OnSessionStatus and Snapshot may be called
// from any thread. The display is never called under the state's lock; a
// second lock held across each display call, with `current` read again inside
// it, keeps racing updates from leaving an older status on show.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "tray/status.h"

namespace app {

enum class AuthLayer { SignedIn = 0, SignedOut = 1, NeedsReauth = 2 };
enum class SessionLayer { Idle = 0, Recording = 1, Transcribing = 2, Polishing = 3 };

struct AppLayers {
  bool permsMissing = false;
  AuthLayer auth = AuthLayer::SignedOut;
  SessionLayer sess = SessionLayer::Idle;
  // The end of the error flash; the zero time point means none.
  base::Clock::TimePoint errorFlashUntil{};

  tray::Status TrayStatus(base::Clock::TimePoint now) const;
};

using Change = std::function<void(AppLayers&)>;
Change SetAuth(AuthLayer a);
Change SetPermsMissing(bool missing);
// Any value but Idle also ends a running error flash.
Change SetSession(SessionLayer s);

inline constexpr std::chrono::milliseconds kErrorFlashDuration{1500};

class AppState {
 public:
  struct Options {
    const base::Clock* clock = &base::Clock::Real();
    // A line of the process-wide log.
    std::function<void(const std::string&)> log;
    // The alert sound of a failed session.
    std::function<void()> alert;
  };

  // Does not call the display: whoever builds it shows the first status.
  AppState(AppLayers layers, std::function<void(tray::Status)> display, Options opts);
  // Stops the flash timers still running.
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  tray::Status Snapshot() const;
  void Update(const std::string& reason, const Change& change);
  // Flashes Error for kErrorFlashDuration and ends the session layer.
  void SetSessionError(const std::string& reason);
  // The session's status words ("recording", "error", ...); others are ignored.
  void OnSessionStatus(const std::string& status);
  // The display was built showing `shown` (perhaps an older snapshot, since
  // it ignores updates until it exists): bring it to `current`.
  void DisplayBuilt(tray::Status shown);

 private:
  void show();
  void startFlashTimer(std::string reason);

  const Options opts_;
  const std::function<void(tray::Status)> display_;

  mutable std::mutex mu_;
  AppLayers layers_;      // guarded by mu_
  tray::Status current_;  // guarded by mu_

  // Held across each display call; mu_ may be taken inside it, never the
  // other way round.
  std::mutex displayMu_;
  tray::Status shown_;  // guarded by displayMu_

  struct Timer {
    std::thread thread;
    bool done = false;
  };
  std::mutex timersMu_;
  std::list<Timer> timers_;  // guarded by timersMu_
  // Ends the timers that have not fired when the state goes.
  std::pair<base::Context, base::CancelFunc> stop_;
};

}  // namespace app
