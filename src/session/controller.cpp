#include "session/controller.h"

#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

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
  std::shared_ptr<ChordGate> chord;
  bool ending = false;   // cancelled by a release, a tap or drift
  bool chorded = false;  // ended as a chord: the chord's own drift is no drift
  std::thread thread;
};

}  // namespace

base::Result<void> RunWith(const Config& cfg, const ControllerDeps& deps) {
  auto log = deps.log ? deps.log : [](const std::string& s) { base::LogLine(s); };
  const base::Clock& clock = deps.clock ? *deps.clock : base::Clock::Real();

  auto hotkeys = deps.startHotkeys();
  if (!hotkeys) return base::Fail(hotkeys.error());
  const int hotkeyCode = cfg.Hotkey.Keycode();
  log(fmt::format("[lifecycle] hotkey listener started — hold {} to speak", cfg.Hotkey.Spoken()));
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
  bool hotkeyDown = false;
  bool pressIsChord = false;  // the held press typed a character: neither a hold nor a tap

  // Another key went down while the push-to-talk key is held. Before the
  // session typed anything the user is typing a character with the key
  // (AltGr+Q is @): end the session quietly, with no error.
  auto chord = [&] {
    if (!hotkeyDown || !cur || cur->ending) return false;
    if (!cur->chord->EndAsChord()) return false;  // text is out: drift decides
    log(fmt::format(
        "[lifecycle] hotkey: {} held with another key before any text was typed — typing a "
        "character, not dictating; session ended quietly",
        cfg.Hotkey.Name));
    cur->chorded = cur->ending = true;
    cur->cancel();
    toggleMode = false;
    pressIsChord = true;
    return true;
  };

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
        if (dev.kind == drift::KindKey && chord()) break;
        if (cur->chorded) break;  // the session is already ending, quietly
        cur->ending = true;
        log(fmt::format("[lifecycle] drift detected ({}) — cancelling session",
                        drift::String(dev.kind)));
        cur->driftCancelled->store(true);
        cur->cancel();
        toggleMode = false;
        break;

      case What::Hotkey: {
        if (hev.Keycode != hotkeyCode) {
          if (hev.EventType == kKeyDown && !hev.Modifier) chord();
          break;
        }
        if (hev.EventType == kKeyDown) {
          if (!hotkeyDown) pressIsChord = false;
          hotkeyDown = true;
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
          r.chord = std::make_shared<ChordGate>();
          log("[lifecycle] hotkey: spawning session goroutine");
          r.thread = std::thread([ctx = ctx, done = r.done, drift = r.driftCancelled,
                                  chord = r.chord, classifier, config, run = deps.runSession, log] {
            try {
              run(ctx, *classifier, *drift, *chord, *config);
            } catch (...) {
              // The session guards itself; this only keeps the signal below reachable.
              log("[lifecycle] session panic recovered: unknown fault\n" + base::StackTrace());
            }
            done->Close();
          });
          cur = std::move(r);
        } else if (hev.EventType == kKeyUp) {
          hotkeyDown = false;
          auto held =
              std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now() - sessionStart);
          log(fmt::format("[lifecycle] hotkey: KeyUp (toggleMode={} inSession={} held={})",
                          base::FormatBool(toggleMode), base::FormatBool(cur.has_value()),
                          base::FormatDuration(held)));
          if (std::exchange(pressIsChord, false)) break;
          if (toggleMode) {
            if (cur) {
              cur->ending = true;
              cur->cancel();
            }
            log("[lifecycle] hands-free mode off");
            toggleMode = false;
            break;
          }
          if (!cur) break;
          if (held >= kTapThreshold) {
            cur->ending = true;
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
