#include "session/controller.h"

#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/log.h"

namespace session {

namespace {

// The running session as the controller sees it: it talks to the session
// only through its cancel function, drift flag and completion signal.
struct Running {
  base::CancelFunc cancel;
  std::shared_ptr<base::Event> done;
  std::shared_ptr<std::atomic<bool>> driftCancelled;
  std::thread thread;
};

}  // namespace

base::Status RunWith(const Config& cfg, const ControllerDeps& deps) {
  auto log = deps.log ? deps.log : [](const std::string& s) { base::LogLine(s); };
  const base::Clock& clock = deps.clock ? *deps.clock : base::Clock::Real();

  auto hotkeys = deps.startHotkeys();
  if (!hotkeys) return base::Fail(hotkeys.error());
  log("[lifecycle] hotkey listener started — hold Right Alt (alt) to speak");
  auto drifts = deps.startDrift();
  if (!drifts) return base::Fail(drifts.error());
  log("[lifecycle] drift detector started");

  // Sessions run on detached-at-exit threads, so they own copies of what they use.
  auto classifier = std::make_shared<Classifier>();
  auto config = std::make_shared<const Config>(cfg);

  bool toggleMode = false;
  std::optional<Running> cur;
  base::Clock::TimePoint sessionStart = clock.Now();
  bool driftOpen = true;

  for (;;) {
    enum class What { Hotkey, HotkeyClosed, Drift, Done } what{};
    HotkeyEvent hev;
    DriftEvent dev;
    base::Select sel;
    sel.Receive(**hotkeys, [&](std::optional<HotkeyEvent> e) {
      if (e) {
        what = What::Hotkey;
        hev = *e;
      } else {
        what = What::HotkeyClosed;
      }
    });
    if (driftOpen) {
      sel.Receive(**drifts, [&](std::optional<DriftEvent> e) {
        what = What::Drift;
        if (e) {
          dev = *e;
        } else {
          driftOpen = false;  // a closed drift queue must not spin the loop
        }
      });
    }
    if (cur) sel.Closed(*cur->done, [&] { what = What::Done; });
    sel.Wait();

    switch (what) {
      case What::HotkeyClosed:
        log("[lifecycle] hotkey channel closed, exiting run loop");
        if (cur) {
          cur->cancel();
          cur->thread.detach();
        }
        return base::Ok();

      case What::Done:
        log(fmt::format("[lifecycle] sessionDone fired (toggleMode={})",
                        base::FormatBool(toggleMode)));
        cur->cancel();
        if (toggleMode) log("[lifecycle] hands-free mode off (session ended)");
        cur->thread.join();
        cur.reset();
        toggleMode = false;
        break;

      case What::Drift:
        if (!driftOpen || !cur) break;
        log(fmt::format("[lifecycle] drift detected ({}) — cancelling session",
                        drift::String(dev.kind)));
        cur->driftCancelled->store(true);
        cur->cancel();
        toggleMode = false;
        break;

      case What::Hotkey: {
        if (hev.Keycode != kHotkeyCode) break;
        if (hev.EventType == kKeyDown) {
          log(fmt::format("[lifecycle] hotkey: KeyDown (toggleMode={} inSession={})",
                          base::FormatBool(toggleMode), base::FormatBool(cur.has_value())));
          if (toggleMode || cur) {
            log("[lifecycle] hotkey: KeyDown ignored (busy)");
            break;
          }
          sessionStart = clock.Now();
          auto [ctx, cancel] = base::WithCancel(base::Context::Background());
          Running r;
          r.cancel = cancel;
          r.done = std::make_shared<base::Event>();
          r.driftCancelled = std::make_shared<std::atomic<bool>>(false);
          log("[lifecycle] hotkey: spawning session goroutine");
          r.thread = std::thread([ctx = ctx, done = r.done, drift = r.driftCancelled, classifier,
                                  config, run = deps.runSession, log] {
            try {
              run(ctx, *classifier, *drift, *config);
            } catch (...) {
              // The session guards itself; this only keeps the signal below reachable.
              log("[lifecycle] session panic recovered: unknown fault\n" + base::StackTrace());
            }
            done->Close();
          });
          cur = std::move(r);
        } else if (hev.EventType == kKeyUp) {
          auto held =
              std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now() - sessionStart);
          log(fmt::format("[lifecycle] hotkey: KeyUp (toggleMode={} inSession={} held={})",
                          base::FormatBool(toggleMode), base::FormatBool(cur.has_value()),
                          base::FormatDuration(held)));
          if (toggleMode) {
            if (cur) cur->cancel();
            log("[lifecycle] hands-free mode off");
            toggleMode = false;
            break;
          }
          if (!cur) break;
          if (held.count() > 299'999'999) {
            cur->cancel();
            log("[lifecycle] session ended via key release");
          } else {
            log("[lifecycle] hands-free mode on (tap)");
            toggleMode = true;
          }
        }
        break;
      }
    }
  }
}

}  // namespace session
