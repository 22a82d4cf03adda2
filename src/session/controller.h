// The push-to-talk controller: turns presses of the push-to-talk key (Right
// Alt unless the settings choose another) into dictation sessions, one at a
// time. Holding the key records while it is held; a tap under 300 ms switches
// to hands-free mode until the next tap. Drift (typing, clicking or switching
// windows elsewhere) cancels the running session. Another key pressed with
// the push-to-talk key before anything was typed is a chord (AltGr+Q types @):
// the session ends quietly and the press is neither a hold nor a tap.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "drift/drift.h"
#include "hotkey/hotkey.h"
#include "replace/classifier.h"
#include "session/chord.h"
#include "session/config.h"

namespace session {

// One classifier lives for a whole controller run and is handed to every session.
using replace::Classifier;

inline constexpr int kKeyDown = hotkey::kKeyDown;  // 10
inline constexpr int kKeyUp = hotkey::kKeyUp;      // 11

// A release sooner than this after the press is a tap (hands-free mode on);
// at this or later it ends the dictation.
inline constexpr std::chrono::milliseconds kTapThreshold{300};

using HotkeyEvent = hotkey::Event;
using DriftEvent = drift::Event;

// A dictation of the history to type again, from `kelo history type`; the
// reply gets "" when typing starts, else why not.
struct TypeRequest {
  std::string Text;
  std::shared_ptr<base::Channel<std::string>> Reply;
};

// Everything the controller reaches outside itself, so tests can drive it
// with queues they fill, a fake clock and a fake session.
struct ControllerDeps {
  // Start the listeners; their queues live for the rest of the process.
  std::function<base::Result<base::Channel<HotkeyEvent>*>()> StartHotkeys;
  std::function<base::Result<base::Channel<DriftEvent>*>()> StartDrift;
  // One session; runs on a thread of its own and returns when it is over.
  std::function<void(const base::Context&, Classifier&, std::atomic<bool>& driftCancelled,
                     ChordGate& chord, const Config&)>
      RunSession;
  // Requests to type a dictation again, taken only while no session runs,
  // and what types one on a thread of its own, stopping at drift. Either
  // unset: none are taken.
  base::Channel<TypeRequest>* TypeRequests = nullptr;
  std::function<void(std::atomic<bool>& driftCancelled, const std::string& text)> TypeText;
  // Makes the listeners hear another key; called only while the old key is
  // up and no session runs. Empty: nothing to switch.
  std::function<base::Result<void>(const hotkey::Key&)> SwitchHotkey;
  const base::Clock* Clock = &base::Clock::Real();
  // A line of the process-wide log.
  std::function<void(const std::string&)> Log;
};

// Runs the controller against the real hotkey listener, drift detector and
// session (controller_desktop.cpp; the rest needs no desktop). Returns an error only when a
// listener cannot be started; otherwise it returns, without error, when the hotkey queue is closed.
base::Result<void> Run(const Config& cfg);

base::Result<void> RunWith(const Config& cfg, const ControllerDeps& deps);

}  // namespace session
