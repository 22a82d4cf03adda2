// One dictation session, from the key press to the last typed character:
// the recorder, one recognition session, the token conversion, the engine
// and the keyboard, tied together and reported through OnStatus.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "audio/recorder.h"
#include "ax/ax.h"
#include "ax/verify.h"
#include "base/channel.h"
#include "base/context.h"
#include "inject/inject.h"
#include "replace/classifier.h"
#include "rt/client.h"
#include "session/chord.h"
#include "session/config.h"

namespace session {

// One classifier lives for a whole controller run and is handed to every session.
using replace::Classifier;

// The platform beneath a session. Real() is the desktop; tests replace what
// they need to fault precisely.
struct SessionEnv {
  // A recorder feeding out (audio::Recorder::New).
  std::function<base::Result<std::unique_ptr<audio::Recorder>>(base::Channel<std::string>& out)>
      CreateRecorder;
  // Drift detection on and off for the session's lifetime.
  std::function<void()> EnableDrift;
  std::function<void()> DisableDrift;
  // Whether the focused element can have its text replaced in place, and
  // where its selection starts.
  std::function<std::pair<bool, int64_t>()> CheckPolishSupport;
  // The last few characters before the focused element's caret, bounded in
  // time; nullopt when they cannot be told.
  std::function<std::optional<std::string>()> TextBeforeCaret;
  inject::KeyInjector* Keys = nullptr;
  // The focused element's text, for the polish run's replacement in place.
  ax::AXAccessor* AX = nullptr;
  // The most the polish run's language model may take.
  std::chrono::milliseconds PolishLimit{10000};
  // The chat-completions base URL; empty: OPENAI_BASE_URL, else the service's.
  std::string PolishBaseURL;
  // Debug mode's echo of the typed text, and its reports.
  std::FILE* Out = stdout;
  std::FILE* Err = stderr;
  // Told of each debug-mode session file write, which closes the event when
  // done; tests wait on it.
  std::function<void(std::shared_ptr<base::Event>)> OnSessionFileWrite;
  // How long opening the recognition session may take. Releasing the key
  // must not abort the dial (the audio captured so far still goes out), so
  // without a limit a service that never answers would keep the session, and
  // every later press, busy for good.
  std::chrono::milliseconds ConnectTimeout{15000};
  // Once the key is released, how much longer the dial may go on. A service
  // still loading its model answers late but hears everything said, so by
  // default only the connect limit applies; a shorter value frees the key
  // sooner from a service that never answers.
  std::chrono::milliseconds ConnectAfterRelease{15000};
  // Once connected: how long a write may wait for the service, and how long
  // the service may stay silent after EndOfStream.
  rt::Limits RTLimits;
  // From the end of recording (the key's release), how long the rest of the
  // audio, EndOfStream and the wait for the last transcript may take
  // together: whatever the service does, the next press is taken soon after.
  std::chrono::milliseconds EndBudget{8000};
  // Whether the typed text stands before the focused element's caret once
  // the transcript has ended; empty: no check.
  std::function<ax::DeliveryCheck(std::string_view typed)> VerifyTyped;

  static SessionEnv Real();
};

// What a session leaves for a record of sessions.
struct SessionResult {
  // Whether what it typed arrived; none when nothing was checked (debug
  // mode, nothing typed, drift, a session that ended early).
  std::optional<ax::Delivery> Delivery;
};

// Never fails: every outcome is a status, a log line or typed text. A fault
// inside is logged with its stack trace and ends only this session. A session
// that the controller ends as a chord types nothing and ends "idle".
SessionResult runSession(const base::Context& ctx, Classifier& classifier,
                         std::atomic<bool>& driftCancelled, ChordGate& chord, const Config& cfg);

SessionResult runSessionWith(const base::Context& ctx, Classifier& classifier,
                             std::atomic<bool>& driftCancelled, ChordGate& chord, const Config& cfg,
                             const SessionEnv& env);

}  // namespace session
