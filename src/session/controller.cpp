#include "session/controller.h"

#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/fault.h"
#include "base/format.h"
#include "base/log.h"

namespace session {

namespace {

// The running session as the controller sees it: it talks to the session
// only through its cancel function, drift flag and completion signal.
struct Running {
  base::CancelFunc Cancel;
  std::shared_ptr<base::Event> Done;
  std::shared_ptr<std::atomic<bool>> DriftCancelled;
  std::shared_ptr<ChordGate> Chord;
  bool Ending = false;   // cancelled by a release, a tap or drift
  bool Chorded = false;  // ended as a chord: the chord's own drift is no drift
  std::thread Thread;
};

// The controller's state and one handler per thing that can happen; the
// loop in Run waits for the next one. Owned by the caller's thread, so
// nothing here needs a lock.
class Controller {
 public:
  // Starts the hotkey listener and the drift detector.
  static base::Result<Controller> Create(const Config& cfg, const ControllerDeps& deps);

  // Until the hotkey queue closes.
  void Run();

 private:
  Controller(const Config& cfg, const ControllerDeps& deps, base::Channel<HotkeyEvent>& hotkeys,
             base::Channel<DriftEvent>& drifts);

  void OnHotkey(const HotkeyEvent& e);
  void OnKeyDown();
  void OnKeyUp();
  void OnDrift(const DriftEvent& e);
  void OnSessionDone();
  void OnHotkeysClosed();
  void OnTypeRequest(const TypeRequest& r);
  void OnHotkeyChoice(const hotkey::Key& key);
  void SwitchWhenIdle();
  bool EndAsChord();
  void Spawn();

  std::function<void(const std::string&)> log_;
  const base::Clock* clock_;
  decltype(ControllerDeps::RunSession) runSession_;
  decltype(ControllerDeps::SwitchHotkey) switchHotkey_;
  std::optional<hotkey::Key> nextHotkey_;  // chosen, waiting for the key to be free
  bool choicesOpen_ = true;
  std::string hotkeyName_;
  int hotkeyCode_;
  base::Channel<HotkeyEvent>* hotkeys_;
  base::Channel<DriftEvent>* drifts_;
  base::Channel<TypeRequest>* typeRequests_;
  decltype(ControllerDeps::TypeText) typeText_;

  // Sessions run on threads that may outlive the controller, so they own
  // copies of what they use.
  std::shared_ptr<Classifier> classifier_ = std::make_shared<Classifier>();
  std::shared_ptr<const Config> config_;

  bool toggleMode_ = false;
  std::optional<Running> cur_;
  base::Clock::TimePoint sessionStart_;
  bool driftOpen_ = true;
  bool hotkeyDown_ = false;
  bool pressIsChord_ = false;  // the held press typed a character: neither a hold nor a tap
};

base::Result<Controller> Controller::Create(const Config& cfg, const ControllerDeps& deps) {
  auto log = deps.Log ? deps.Log : [](const std::string& s) { base::LogLine(s); };
  auto hotkeys = deps.StartHotkeys();
  if (!hotkeys) return base::Fail(hotkeys.error());
  log(fmt::format("[lifecycle] hotkey listener started — hold {} to speak", cfg.Hotkey.Spoken()));
  auto drifts = deps.StartDrift();
  if (!drifts) return base::Fail(drifts.error());
  log("[lifecycle] drift detector started");
  return Controller(cfg, deps, **hotkeys, **drifts);
}

Controller::Controller(const Config& cfg, const ControllerDeps& deps,
                       base::Channel<HotkeyEvent>& hotkeys, base::Channel<DriftEvent>& drifts)
    : log_(deps.Log ? deps.Log : [](const std::string& s) { base::LogLine(s); }),
      clock_(deps.Clock ? deps.Clock : &base::Clock::Real()),
      runSession_(deps.RunSession),
      switchHotkey_(deps.SwitchHotkey),
      hotkeyName_(cfg.Hotkey.Name),
      hotkeyCode_(cfg.Hotkey.Keycode()),
      hotkeys_(&hotkeys),
      drifts_(&drifts),
      typeRequests_(deps.TypeText ? deps.TypeRequests : nullptr),
      typeText_(deps.TypeText),
      config_(std::make_shared<const Config>(cfg)),
      sessionStart_(clock_->Now()) {}

void Controller::Run() {
  for (;;) {
    enum class What { Hotkey, HotkeyClosed, Drift, Done, Type, Choice } what{};
    HotkeyEvent hev;
    DriftEvent dev;
    TypeRequest treq;
    std::optional<hotkey::Key> chosen;
    base::Select sel;
    if (config_->HotkeyChoices && choicesOpen_) {
      sel.Receive(*config_->HotkeyChoices, [&](std::optional<hotkey::Key> k) {
        what = What::Choice;
        chosen = k;
        if (!k) choicesOpen_ = false;
      });
    }
    sel.Receive(*hotkeys_, [&](std::optional<HotkeyEvent> e) {
      what = e ? What::Hotkey : What::HotkeyClosed;
      if (e) hev = *e;
    });
    if (driftOpen_) {
      sel.Receive(*drifts_, [&](std::optional<DriftEvent> e) {
        what = What::Drift;
        if (e) {
          dev = *e;
        } else {
          driftOpen_ = false;  // a closed drift queue must not spin the loop
        }
      });
    }
    if (cur_) sel.Closed(*cur_->Done, [&] { what = What::Done; });
    if (typeRequests_) {
      sel.Receive(*typeRequests_, [&](std::optional<TypeRequest> r) {
        what = What::Type;
        if (r) {
          treq = std::move(*r);
        } else {
          typeRequests_ = nullptr;
        }
      });
    }
    sel.Wait();

    switch (what) {
      case What::HotkeyClosed:
        return OnHotkeysClosed();
      case What::Done:
        OnSessionDone();
        break;
      case What::Drift:
        if (driftOpen_) OnDrift(dev);
        break;
      case What::Hotkey:
        OnHotkey(hev);
        break;
      case What::Type:
        if (treq.Reply) OnTypeRequest(treq);
        break;
      case What::Choice:
        if (chosen) OnHotkeyChoice(*chosen);
        break;
    }
  }
}

void Controller::OnHotkey(const HotkeyEvent& e) {
  if (e.Keycode != hotkeyCode_) {
    if (e.EventType == kKeyDown && !e.Modifier) EndAsChord();
  } else if (e.EventType == kKeyDown) {
    OnKeyDown();
  } else if (e.EventType == kKeyUp) {
    OnKeyUp();
  }
}

void Controller::OnKeyDown() {
  const bool fresh = !hotkeyDown_;  // not the key's own repeat
  if (fresh) pressIsChord_ = false;
  hotkeyDown_ = true;
  log_(fmt::format("[lifecycle] hotkey: KeyDown (toggleMode={} inSession={})",
                   base::FormatBool(toggleMode_), base::FormatBool(cur_.has_value())));
  if (fresh && cur_ && cur_->Ending && !cur_->Chorded) {
    // The user wants the key back: a polish answer still being typed stops.
    cur_->Chord->Interrupt();
  }
  if (toggleMode_ || cur_) {
    // The press that ends hands-free mode acts at its release.
    log_("[lifecycle] hotkey: KeyDown ignored (busy)");
    return;
  }
  sessionStart_ = clock_->Now();
  Spawn();
}

void Controller::Spawn() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Running r;
  r.Cancel = cancel;
  r.Done = std::make_shared<base::Event>();
  r.DriftCancelled = std::make_shared<std::atomic<bool>>(false);
  r.Chord = std::make_shared<ChordGate>();
  log_("[lifecycle] hotkey: spawning session goroutine");
  r.Thread = std::thread([ctx = ctx, done = r.Done, drift = r.DriftCancelled, chord = r.Chord,
                          classifier = classifier_, config = config_, run = runSession_] {
    // The session guards itself; this only keeps the signal below reachable.
    (void)base::Guard("session", [&] { run(ctx, *classifier, *drift, *chord, *config); });
    done->Close();
  });
  cur_ = std::move(r);
}

// Typing a dictation again counts as a session: presses wait for its end,
// and drift stops it as it stops a dictation.
void Controller::OnTypeRequest(const TypeRequest& req) {
  if (toggleMode_ || cur_) {
    req.Reply->TrySend("a dictation is running; try again when it ends");
    return;
  }
  log_("[lifecycle] history: typing a dictation again");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Running r;
  r.Cancel = cancel;
  r.Done = std::make_shared<base::Event>();
  r.DriftCancelled = std::make_shared<std::atomic<bool>>(false);
  r.Chord = std::make_shared<ChordGate>();
  r.Ending = true;  // no key holds it: a release or a tap does not end it
  r.Thread =
      std::thread([done = r.Done, drift = r.DriftCancelled, type = typeText_, text = req.Text] {
        (void)base::Guard("session", [&] { type(*drift, text); });
        done->Close();
      });
  cur_ = std::move(r);
  req.Reply->TrySend("");
}

void Controller::OnHotkeyChoice(const hotkey::Key& key) {
  nextHotkey_ = key;
  if (cur_ || hotkeyDown_) {
    log_(fmt::format("[lifecycle] hotkey: {} chosen — it takes over once this dictation is over",
                     key.Name));
  }
  SwitchWhenIdle();
}

// Only with the key up and no session: a dictation keeps the key it started
// with, and sway 1.7 crashes when a binding goes while its key is held.
void Controller::SwitchWhenIdle() {
  if (!nextHotkey_ || cur_ || hotkeyDown_) return;
  hotkey::Key key = *std::exchange(nextHotkey_, std::nullopt);
  if (key.Name == hotkeyName_) return;
  if (switchHotkey_) {
    if (auto r = switchHotkey_(key); !r) {
      log_(fmt::format("[lifecycle] hotkey: switching to {} failed — {}; {} stays the key",
                       key.Name, r.error().message(), hotkeyName_));
      return;
    }
  }
  hotkeyName_ = std::string(key.Name);
  hotkeyCode_ = key.Keycode();
  auto cfg = std::make_shared<Config>(*config_);
  cfg->Hotkey = key;
  config_ = std::move(cfg);
  // Told before it is logged, so whoever reads the line finds it told.
  if (config_->OnHotkeySwitch) config_->OnHotkeySwitch(key);
  log_(fmt::format("[lifecycle] hotkey: push-to-talk key is now {} — hold {} to speak", key.Name,
                   key.Spoken()));
}

void Controller::OnKeyUp() {
  hotkeyDown_ = false;
  auto held = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now() - sessionStart_);
  log_(fmt::format("[lifecycle] hotkey: KeyUp (toggleMode={} inSession={} held={})",
                   base::FormatBool(toggleMode_), base::FormatBool(cur_.has_value()),
                   base::FormatDuration(held)));
  if (std::exchange(pressIsChord_, false)) return SwitchWhenIdle();
  if (toggleMode_) {
    if (cur_) {
      cur_->Ending = true;
      cur_->Cancel();
    }
    log_("[lifecycle] hands-free mode off");
    toggleMode_ = false;
    return;
  }
  if (!cur_) return SwitchWhenIdle();
  if (held >= kTapThreshold) {
    cur_->Ending = true;
    cur_->Cancel();
    log_("[lifecycle] session ended via key release");
  } else {
    log_("[lifecycle] hands-free mode on (tap)");
    toggleMode_ = true;
  }
}

// Another key went down while the push-to-talk key is held. Before the
// session typed anything the user is typing a character with the key
// (AltGr+Q is @): end the session quietly, with no error.
bool Controller::EndAsChord() {
  if (!hotkeyDown_ || !cur_ || cur_->Ending) return false;
  if (!cur_->Chord->EndAsChord()) return false;  // text is out: drift decides
  log_(fmt::format(
      "[lifecycle] hotkey: {} held with another key before any text was typed — typing a "
      "character, not dictating; session ended quietly",
      hotkeyName_));
  cur_->Chorded = cur_->Ending = true;
  cur_->Cancel();
  toggleMode_ = false;
  pressIsChord_ = true;
  return true;
}

void Controller::OnDrift(const DriftEvent& e) {
  if (!cur_) return;
  if (e.kind == drift::KindKey && EndAsChord()) return;
  if (cur_->Chorded) return;  // the session is already ending, quietly
  cur_->Ending = true;
  // Set before it is told, so whoever reads the line sees the flag.
  cur_->DriftCancelled->store(true);
  log_(fmt::format("[lifecycle] drift detected ({}) — cancelling session", drift::String(e.kind)));
  cur_->Cancel();
  toggleMode_ = false;
}

void Controller::OnSessionDone() {
  log_(fmt::format("[lifecycle] sessionDone fired (toggleMode={})", base::FormatBool(toggleMode_)));
  cur_->Cancel();
  if (toggleMode_) log_("[lifecycle] hands-free mode off (session ended)");
  cur_->Thread.join();
  cur_.reset();
  toggleMode_ = false;
  SwitchWhenIdle();
}

void Controller::OnHotkeysClosed() {
  log_("[lifecycle] hotkey channel closed, exiting run loop");
  if (!cur_) return;
  // Not waited for: the process is on its way out.
  cur_->Cancel();
  cur_->Thread.detach();
}

}  // namespace

base::Result<void> RunWith(const Config& cfg, const ControllerDeps& deps) {
  auto controller = Controller::Create(cfg, deps);
  if (!controller) return base::Fail(controller.error());
  controller->Run();
  return base::Ok();
}

}  // namespace session
