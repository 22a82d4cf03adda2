#include "session/session.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "ax/ax.h"
#include "base/fault.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"
#include "drift/drift.h"
#include "inject/graphemes.h"
#include "inject/own_edits.h"
#include "kelo/run.h"
#include "rt/client.h"
#include "session/debug.h"
#include "session/delivery.h"
#include "session/parts.h"
#include "session/polish_run.h"
#include "transcript/token.h"

namespace session {

namespace {

// Teardown steps run in destructors, where nothing may escape: a fault in one
// is logged and the way out goes on.
template <typename F>
void guardedTeardown(F&& f, std::string_view who = "session") {
  (void)base::Guard(who, std::forward<F>(f));
}

// The engine's output interface over the session's two output functions.
class KeloInjector : public kelo::Injector {
 public:
  KeloInjector(std::function<void(std::string_view)> typeText, std::function<void(int)> backspace)
      : typeText_(std::move(typeText)), backspace_(std::move(backspace)) {}

  void Backspace(int count) override { backspace_(count); }
  void TypeText(std::string_view text) override { typeText_(text); }

 private:
  std::function<void(std::string_view)> typeText_;
  std::function<void(int)> backspace_;
};

// What the engine asked of the polish run; written by the pump before its
// completion signal, read by the session only after it.
struct PolishRequest {
  bool Requested = false;
  std::string Instruction;
  bool Legal = false;
};

// The focused element as it was when the session began, for the polish run.
// Taken on a thread of its own while the connection opens, so that an
// application that answers slowly never holds back the first typed word. A
// snapshot still missing when the first text is typed is not used: by the
// time it came, the caret would have moved.
class FocusSnapshot {
 public:
  FocusSnapshot() = default;
  FocusSnapshot(const FocusSnapshot&) = delete;
  FocusSnapshot& operator=(const FocusSnapshot&) = delete;
  ~FocusSnapshot() {
    if (thread_.joinable()) thread_.join();
  }

  void Start(std::function<std::pair<bool, int64_t>()> check) {
    thread_ = std::thread([this, check = std::move(check)] {
      std::pair<bool, int64_t> r{false, 0};
      (void)base::Guard("session", [&] {
        if (check) r = check();
      });
      ready_.TrySend(r);
    });
  }

  // Fixes the snapshot as it stands now; called before anything is typed.
  void Settle() {
    std::call_once(settled_, [this] {
      auto r = ready_.TryReceive();
      if (r.value) value_ = *r.value;
    });
  }

  // The snapshot ((false, 0) when missing or late), once its thread ended.
  std::pair<bool, int64_t> Get() {
    Settle();
    if (thread_.joinable()) thread_.join();
    return value_;
  }

 private:
  base::Channel<std::pair<bool, int64_t>> ready_{1};
  std::once_flag settled_;
  std::pair<bool, int64_t> value_{false, 0};  // written once, in Settle
  std::thread thread_;
};

// The text before the caret when the session began, read on a thread of its
// own while the connection opens. The read is bounded, so the engine may
// wait for it before the first word.
class CaretText {
 public:
  CaretText() = default;
  CaretText(const CaretText&) = delete;
  CaretText& operator=(const CaretText&) = delete;
  ~CaretText() {
    if (thread_.joinable()) thread_.join();
  }

  void Start(std::function<std::optional<std::string>()> read) {
    thread_ = std::thread(
        [this, read = std::move(read)] { (void)base::Guard("session", [&] { value_ = read(); }); });
  }

  // Nothing when it was not asked for or could not be told.
  std::optional<std::string> Get() {
    if (thread_.joinable()) thread_.join();
    return value_;
  }

 private:
  std::optional<std::string> value_;  // written by the thread, read after its join
  std::thread thread_;
};

// What the user sees of a failure in debug mode, where the process log is
// discarded: one line on standard output, for the first failure only.
class FailureReport {
 public:
  FailureReport(bool debug, std::FILE* out) : debug_(debug), out_(out) {}

  // The echo of typed text tells where the terminal's line stands.
  void Echoed(std::string_view s) {
    if (!s.empty()) midLine_.store(s.back() != '\n');
  }

  void Report(std::string_view cause, std::string_view hint = {}) {
    if (!debug_ || reported_.exchange(true)) return;
    std::string line = midLine_.load() ? "\n" : "";
    line += "[kelo] error: " + base::text::ForTerminal(cause);
    if (!hint.empty()) line += fmt::format(" — {}", hint);
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }

 private:
  const bool debug_;
  std::FILE* out_;
  std::atomic<bool> reported_{false};
  std::atomic<bool> midLine_{false};
};

constexpr const char* kNoAnswerHint =
    "the service did not answer; check that it runs and --url is right";
constexpr const char* kAudioHint = "connect a microphone or choose an input in the sound settings";

// What to do about a missing or refused key: in debug mode the key comes
// from the environment or a file, otherwise from the signed-in account.
std::string keyHint(bool debug) {
  return debug ? "check the key (TALVERN_API_KEY or ~/.config/kelo/api_key)"
               : "sign in again from the menu";
}

// What to do about a failed connection, where the user can do something.
std::string connectHint(const base::Error& e, bool debug) {
  if (base::Is(e, rt::ErrRefused)) return "start kelo-localsvc or check --url";
  if (base::Is(e, rt::ErrUnauthorized)) return keyHint(debug);
  if (base::Is(e, rt::ErrBadURL))
    return "the URL must look like ws://host:port/v2 or wss://host/v2";
  if (base::Is(e, base::ErrDeadlineExceeded)) return kNoAnswerHint;
  return "";
}

// A failure's text on one line, whatever a service put in its message.
std::string oneLine(std::string_view what, std::string_view hint) {
  std::string line(what);
  if (!hint.empty()) line += fmt::format(" — {}", hint);
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return base::text::StripControls(line);
}

// The kind of a failed connection, by its cause.
std::string connectKind(const base::Error& e) {
  if (base::Is(e, rt::ErrUnauthorized)) return "unauthorized";
  if (base::Is(e, rt::ErrBadURL)) return "bad-url";
  if (base::Is(e, base::ErrDeadlineExceeded)) return "no-answer";
  return "connect";
}

constexpr const char* kDriftCause =
    "dictation stopped: you typed, clicked or switched windows while it ran — the words so far "
    "are kept in the history";

// The session's row in the history, begun with its first output or with its
// failure (a press that typed nothing and failed in nothing leaves no row),
// and what the session typed less what it deleted, which a failure offers
// back. Written by the pump and the session; no call waits for the disk.
class HistoryRow {
 public:
  HistoryRow(history::Recorder* recorder, std::function<history::Meta()> meta)
      : recorder_(recorder), meta_(std::move(meta)) {}

  void Append(std::string_view s) {
    std::lock_guard l(mu_);
    begin();
    typed_.inject(s);
    entry_.Append(s);
  }
  void Backspace(int n) {
    std::lock_guard l(mu_);
    begin();
    typed_.backspace(n);
    entry_.Backspace(n);
  }
  void Polished(std::string before, std::string after) {
    std::lock_guard l(mu_);
    begin();
    entry_.Polished(std::move(before), std::move(after));
  }
  // The row's id, 0 without a history.
  int64_t Finish(history::Outcome outcome, std::string cause = "") {
    std::lock_guard l(mu_);
    begin();
    entry_.Finish(outcome, std::move(cause));
    return entry_.ID();
  }
  bool Begun() const {
    std::lock_guard l(mu_);
    return begun_;
  }
  std::string Typed() const {
    std::lock_guard l(mu_);
    return typed_.text();
  }

 private:
  void begin() {
    if (std::exchange(begun_, true)) return;
    if (recorder_) entry_ = recorder_->Begin(meta_());
  }

  history::Recorder* const recorder_;
  const std::function<history::Meta()> meta_;
  mutable std::mutex mu_;
  bool begun_ = false;    // guarded by mu_
  history::Entry entry_;  // guarded by mu_
  runeTracker typed_;     // guarded by mu_
};

// Runs a step of the way out when it goes.
class AtExit {
 public:
  explicit AtExit(std::function<void()> f) : f_(std::move(f)) {}
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;
  ~AtExit() { guardedTeardown(f_); }

 private:
  std::function<void()> f_;
};

// A thread whose end can be waited for with a deadline (Done) and which is
// always joined when this goes.
class SignallingThread {
 public:
  template <typename F>
  explicit SignallingThread(F f)
      : thread_([this, f = std::move(f)]() mutable {
          f();
          done_.Close();
        }) {}
  SignallingThread(const SignallingThread&) = delete;
  SignallingThread& operator=(const SignallingThread&) = delete;
  ~SignallingThread() { thread_.join(); }

  base::Event& Done() { return done_; }

 private:
  base::Event done_;  // before thread_, which closes it
  std::thread thread_;
};

// Each of the following is one step of a session's way out, taken when it
// goes. They are members of Dictation in the order that makes the way out
// right; see there.

// Drift detection, on for as long as this lives.
class DriftDetection {
 public:
  explicit DriftDetection(const SessionEnv& env) : env_(env) {
    if (env_.EnableDrift) env_.EnableDrift();
  }
  DriftDetection(const DriftDetection&) = delete;
  DriftDetection& operator=(const DriftDetection&) = delete;
  ~DriftDetection() {
    guardedTeardown([this] {
      if (env_.DisableDrift) env_.DisableDrift();
    });
  }

 private:
  const SessionEnv& env_;
};

// The status a session ends with, reported when this goes: "error" after a
// failure or drift, unless the session turned out to be a chord.
class FinalStatus {
 public:
  FinalStatus(const Config& cfg, const bool& failed, const std::atomic<bool>& driftCancelled,
              const ChordGate& chord)
      : cfg_(cfg), failed_(failed), driftCancelled_(driftCancelled), chord_(chord) {}
  FinalStatus(const FinalStatus&) = delete;
  FinalStatus& operator=(const FinalStatus&) = delete;
  ~FinalStatus() {
    guardedTeardown([this] {
      bool failed = failed_ || driftCancelled_.load();
      setStatus(cfg_, failed && !chord_.Chord() ? "error" : "idle");
    });
  }

 private:
  const Config& cfg_;
  const bool& failed_;
  const std::atomic<bool>& driftCancelled_;
  const ChordGate& chord_;
};

// The session's file log, closed when this goes. The log itself lives on
// until the pump is done, whose late lines then skip the file.
class FileLogClosing {
 public:
  explicit FileLogClosing(sessionLog& log) : log_(log) {}
  FileLogClosing(const FileLogClosing&) = delete;
  FileLogClosing& operator=(const FileLogClosing&) = delete;
  ~FileLogClosing() {
    guardedTeardown([this] { log_.close(); });
  }

 private:
  sessionLog& log_;
};

// The recorder, closed when this goes.
class OpenRecorder {
 public:
  explicit OpenRecorder(std::unique_ptr<audio::Recorder> rec) : rec_(std::move(rec)) {}
  OpenRecorder(const OpenRecorder&) = delete;
  OpenRecorder& operator=(const OpenRecorder&) = delete;
  ~OpenRecorder() {
    guardedTeardown([this] { rec_->Close(); });
  }

  audio::Recorder* operator->() const { return rec_.get(); }

 private:
  std::unique_ptr<audio::Recorder> rec_;
};

// The recognition connection's closing handshake, when this goes. Once
// recording is over the handshake ends with the session's budget, but is
// always given a moment. The session object itself outlives the pump.
class ClosingHandshake {
 public:
  explicit ClosingHandshake(rt::Session& rts) : rts_(rts) {}
  ClosingHandshake(const ClosingHandshake&) = delete;
  ClosingHandshake& operator=(const ClosingHandshake&) = delete;
  ~ClosingHandshake() {
    guardedTeardown([this] {
      if (!closeBy_) return rts_.Close();
      auto at = std::max(*closeBy_, std::chrono::steady_clock::now() + std::chrono::seconds(1));
      auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), at);
      rts_.Close(ctx);
      cancel();
    });
  }

  void EndBy(base::Context::TimePoint at) { closeBy_ = at; }

 private:
  rt::Session& rts_;
  std::optional<base::Context::TimePoint> closeBy_;
};

// The converter: recognition tokens to engine tokens, on a thread of its
// own, until the recognition session closes its queue or this goes.
class Converter {
 public:
  explicit Converter(base::Channel<transcript::Token>& tokens) {
    auto [ctx, stop] = base::WithCancel(base::Context::Background());
    stop_ = std::move(stop);
    thread_ = std::thread([this, &tokens, ctx = ctx] {
      (void)base::Guard("injector", [&] {
        while (auto t = tokens.Receive(ctx)) {
          if (!queue_.Send(ctx, transcript::toRawToken(*t))) break;
        }
      });
      queue_.Close();
    });
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ~Converter() {
    stop_();
    thread_.join();
  }

  base::Channel<transcript::RawToken>& Queue() { return queue_; }

 private:
  base::Channel<transcript::RawToken> queue_{256};
  base::CancelFunc stop_;
  std::thread thread_;
};

// One dictation session, from the key press to the last typed character.
//
// The way out is the reverse of the member order, whatever step the session
// ends at: the connection closes, then the recorder, drift detection goes
// off, the final status is reported, the file log closes, and the pump is
// awaited (it uses the shared state above it, which goes last).
class Dictation {
 public:
  Dictation(const base::Context& ctx, Classifier& classifier, std::atomic<bool>& driftCancelled,
            ChordGate& chord, const Config& cfg, const SessionEnv& env)
      : ctx_(ctx),
        classifier_(classifier),
        driftCancelled_(driftCancelled),
        chord_(chord),
        cfg_(cfg),
        env_(env),
        verify_(!cfg.Debug && env.VerifyTyped),
        language_(cfg.Language ? cfg.Language() : ""),
        report_(cfg.Debug, env.Out),
        row_(cfg.History.get(), [this] { return meta(); }),
        log_(cfg.Debug, openFileDebugLog(), env.Err),
        logClosing_(log_) {}
  Dictation(const Dictation&) = delete;
  Dictation& operator=(const Dictation&) = delete;

  void Run();
  std::optional<ax::Delivery> Delivered() const { return delivery_; }

 private:
  class Output;

  // A dial's outcome; cutAfterRelease when it ran out of time after the release.
  struct Dialled {
    base::Result<std::unique_ptr<rt::Session>> session;
    bool cutAfterRelease = false;
  };

  bool StartRecording();
  bool Connect(std::string key);
  Dialled Dial(const std::string& key);
  std::string RenewKey();
  bool StillWanted();
  void StartPump();
  void SendAudioUntilCancelled();
  bool FinishTranscript();
  bool CheckDelivery();
  void Polish();
  void CheckPolished(const std::string& answer);
  void Pump();
  void Fail(std::string_view kind, const std::string& what, std::string_view hint = {});
  void FailKey(const std::string& what);
  void NoKey(bool fetched);
  void Record(std::string_view kind, std::string_view what, std::string_view hint,
              std::string text = "");
  void Conclude();
  history::Meta meta() const;

  const base::Context& ctx_;
  Classifier& classifier_;
  std::atomic<bool>& driftCancelled_;
  ChordGate& chord_;
  const Config& cfg_;
  const SessionEnv& env_;
  const bool verify_;  // debug mode prints instead of typing: nothing to check
  // Read once: a choice made while this session runs applies to the next.
  const std::string language_;
  std::optional<ax::Delivery> delivery_;

  // Shared with the pump, so declared before it.
  FailureReport report_;
  HistoryRow row_;
  std::optional<Failure> failure_;  // the first failure, told when the session ends
  FocusSnapshot snapshot_;
  CaretText caretText_;
  runeTracker tracker_;
  PolishRequest request_;
  std::unique_ptr<rt::Session> rts_;
  sessionLog log_;
  bool failed_ = false;  // any failure after "recording"; decides the final status
  bool polishConfigured_ = false;
  std::string modeWord_;
  std::shared_ptr<debugRecorder> debugRecorder_;  // debug mode; the read thread's hook shares it

  // The way out, bottom-up.
  std::optional<SignallingThread> pump_;
  FileLogClosing logClosing_;
  std::optional<FinalStatus> finalStatus_;
  std::optional<AtExit> conclude_;  // the history row and OnFailure, before the final status
  std::optional<DriftDetection> drift_;
  base::Channel<std::string> audio_{512};  // outlives the recorder that fills it
  std::optional<OpenRecorder> recorder_;
  std::optional<ClosingHandshake> closing_;
};

void Dictation::Run() {
  base::LogLine("[lifecycle] session: runSession entered");
  std::string key = cfg_.APIKey ? cfg_.APIKey() : "";
  // Without a key one may still be fetched (the last renewal may have failed
  // while the network was down), and the audio is kept meanwhile; without a
  // way to fetch one nothing is recorded.
  if (key.empty() && !cfg_.RenewAPIKey) {
    NoKey(/*fetched=*/false);
    Conclude();
    setStatus(cfg_, "error");
    return;
  }
  setStatus(cfg_, "recording");
  finalStatus_.emplace(cfg_, failed_, driftCancelled_, chord_);
  conclude_.emplace([this] { Conclude(); });
  drift_.emplace(env_);
  base::LogLine("[lifecycle] session: transition to recording");
  log_.logf("session starting");

  if (!StartRecording()) return;
  // A chord is known within moments of the press: skip the service altogether.
  if (chord_.Chord()) return;
  if (!Connect(std::move(key))) return;
  StartPump();
  SendAudioUntilCancelled();
  if (!FinishTranscript()) return;
  if (!CheckDelivery()) return;
  Polish();
}

// False when the text did not arrive: the session fails, and a polish would
// select and overwrite text that is not ours.
bool Dictation::CheckDelivery() {
  if (!verify_ || driftCancelled_.load() || tracker_.count() == 0) return true;
  std::string failure;
  delivery_ = checkDelivery(env_.VerifyTyped, tracker_.text(), *env_.Keys, log_, &failure);
  if (*delivery_ != ax::Delivery::NotDelivered) return true;
  base::LogLine(failure);
  report_.Report(failure);
  failed_ = true;
  Record("not-delivered", failure, {}, row_.Typed());
  return false;
}

void Dictation::Fail(std::string_view kind, const std::string& what, std::string_view hint) {
  base::LogLine(what);
  report_.Report(what, hint);
  failed_ = true;
  Record(kind, what, hint);
}

// The log line says what to do, as the debug report does.
void Dictation::FailKey(const std::string& what) {
  std::string todo = keyHint(cfg_.Debug);
  base::Logf("{} — {}", what, todo);
  report_.Report(what, todo);
  failed_ = true;
  Record("unauthorized", what, todo);
}

void Dictation::NoKey(bool fetched) {
  std::string why =
      fetched ? "no RT credential cached and none could be fetched" : "no RT credential cached";
  std::string todo = keyHint(cfg_.Debug);
  base::Logf("[lifecycle] session: aborted — {}; {}", why, todo);
  report_.Report(fmt::format("session: {}", why), todo);
  failed_ = true;
  Record("no-key", fmt::format("session: {}", why), todo);
}

// Keeps the first failure for the end of the session, in the words the debug
// report uses.
void Dictation::Record(std::string_view kind, std::string_view what, std::string_view hint,
                       std::string text) {
  if (failure_) return;
  failure_ =
      Failure{.Cause = oneLine(what, hint), .Kind = std::string(kind), .Text = std::move(text)};
}

// How the dictation ended, for its history row and OnFailure. A chord is no
// dictation, and drift before any word was typed loses nothing.
void Dictation::Conclude() {
  if (chord_.Chord()) return;
  using history::Outcome;
  if (failure_) {
    Outcome o = failure_->Kind == "not-delivered" ? Outcome::NotDelivered : Outcome::Failed;
    failure_->HistoryID = row_.Finish(o, failure_->Cause);
    if (cfg_.OnFailure) cfg_.OnFailure(*failure_);
    return;
  }
  if (!row_.Begun()) return;
  if (driftCancelled_.load()) {
    Failure f{.Cause = kDriftCause, .Kind = "drift", .Text = row_.Typed()};
    f.HistoryID = row_.Finish(Outcome::CancelledByDrift);
    if (cfg_.OnFailure && !f.Text.empty()) cfg_.OnFailure(f);
    return;
  }
  row_.Finish(delivery_ == ax::Delivery::Delivered ? Outcome::Delivered : Outcome::Unverifiable);
}

// Begun with the first output, or with a failure before any.
history::Meta Dictation::meta() const {
  std::string mode = modeWord_;
  if (mode.empty()) mode = cfg_.FormattingMode() == "legal" ? "legal" : "normal";
  return {.app = env_.Keys ? env_.Keys->FrontmostBundleID() : "",
          .language = language_,
          .mode = std::move(mode)};
}

bool Dictation::StartRecording() {
  auto rec = env_.CreateRecorder(audio_);
  if (!rec) {
    Fail("microphone", fmt::format("recorder: {}", rec.error()), kAudioHint);
    return false;
  }
  recorder_.emplace(std::move(*rec));
  if (auto s = (*recorder_)->Start(); !s) {
    Fail("microphone", fmt::format("recorder start: {}", s.error()), kAudioHint);
    return false;
  }
  log_.logf("recording audio");
  return true;
}

// Opens the recognition session. A key the service refuses, or none at all,
// is renewed once; the recorder runs on meanwhile and its queued audio goes
// out on the connection that opens, so nothing said while waiting is lost.
bool Dictation::Connect(std::string key) {
  // Debug mode types into no field, so there is nothing to continue.
  if (!cfg_.Debug && cfg_.ContinueText && env_.TextBeforeCaret && cfg_.ContinueText()) {
    caretText_.Start(env_.TextBeforeCaret);
  }
  // Only the polish run needs the focused element, so only then is it asked.
  std::string polishKey = cfg_.PolishAPIKey ? cfg_.PolishAPIKey() : "";
  polishConfigured_ = !polishKey.empty();
  polishKey.clear();
  if (polishConfigured_) snapshot_.Start(env_.CheckPolishSupport);

  auto refused = [](const Dialled& d) {
    return !d.session && base::Is(d.session.error(), rt::ErrUnauthorized);
  };
  bool renewed = false, refusedFirst = false;
  if (key.empty()) {
    key = RenewKey();
    renewed = true;
    if (key.empty()) {
      NoKey(/*fetched=*/true);
      return false;
    }
    if (!StillWanted()) return false;
  }
  Dialled d = Dial(key);
  if (!renewed && cfg_.RenewAPIKey && refused(d)) {
    refusedFirst = true;
    base::Logf("rt session: {}; renewing the real-time key", d.session.error());
    key = RenewKey();
    renewed = true;
    if (key.empty()) {
      FailKey(
          fmt::format("rt session: {}; no new real-time key could be fetched", d.session.error()));
      return false;
    }
    if (!StillWanted()) return false;
    d = Dial(key);
  }
  key.clear();
  if (renewed && refused(d)) {
    FailKey(fmt::format("rt session: the renewed real-time key was refused{}: {}",
                        refusedFirst ? " too" : "", d.session.error()));
    return false;
  }

  if (!d.session) {
    const base::Error& err = d.session.error();
    if (!d.cutAfterRelease) {
      Fail(connectKind(err), fmt::format("rt session: {}", err), connectHint(err, cfg_.Debug));
      return false;
    }
    base::Logf("rt session: {}", err);
    std::string what =
        fmt::format("rt session: no answer from the service within {} of the key's release",
                    base::FormatDuration(env_.ConnectAfterRelease));
    report_.Report(what, kNoAnswerHint);
    failed_ = true;
    Record("no-answer", what, kNoAnswerHint);
    return false;
  }
  rts_ = std::move(*d.session);
  closing_.emplace(*rts_);
  log_.logf("connected to {}", base::RedactURL(cfg_.RTURL));
  return true;
}

std::string Dictation::RenewKey() {
  log_.logf("renewing the real-time key");
  return cfg_.RenewAPIKey();
}

// After a renewal, which may have taken a while: whether the session still
// wants the service. A release does not end it (what was said is still
// sent), but a chord or the user's move elsewhere would discard the text.
bool Dictation::StillWanted() {
  if (chord_.Chord()) return false;
  if (driftCancelled_.load()) {
    log_.logf("rt session: not connected — drift detected");
    return false;
  }
  return true;
}

Dictation::Dialled Dictation::Dial(const std::string& key) {
  // Releasing the key does not abort the dial (the audio so far still goes
  // out), but from then on it may take only ConnectAfterRelease more.
  auto [dialCtx, cancelDial] = base::WithTimeout(base::Context::Background(), env_.ConnectTimeout);
  std::atomic<bool> cutAfterRelease{false};
  std::thread dialWatch([this, &cutAfterRelease, dialCtx = dialCtx, cancelDial = cancelDial] {
    base::Select().Done(ctx_, [] {}).Done(dialCtx, [] {}).Wait();
    if (!dialCtx.WaitFor(env_.ConnectAfterRelease)) {
      cutAfterRelease = true;
      cancelDial();
    }
  });
  auto opened = rt::Session::NewSession(dialCtx, key, cfg_.RTURL, language_, cfg_.AdditionalVocab,
                                        cfg_.MaxDelay, env_.RTLimits);
  cancelDial();
  dialWatch.join();
  return Dialled{std::move(opened), cutAfterRelease.load()};
}

void Dictation::StartPump() {
  modeWord_ = cfg_.FormattingMode() == "legal" ? "legal" : "normal";
  // Hooked here rather than on the pump's thread: the service may answer
  // before that thread runs, and the session file would miss its messages.
  if (cfg_.Debug) {
    debugRecorder_ = std::make_shared<debugRecorder>(modeWord_, language_, env_.Out, env_.Err);
    rts_->OnRawMessage([rec = debugRecorder_](const std::string& raw) { rec->addRawMessage(raw); });
  }
  pump_.emplace([this] { (void)base::Guard("injector", [this] { Pump(); }); });
}

void Dictation::SendAudioUntilCancelled() {
  // Audio captured while connecting is already queued and goes first.
  for (bool recording = true; recording;) {
    base::Select()
        .Receive(audio_,
                 [&](std::optional<std::string> chunk) {
                   if (!chunk) {
                     recording = false;
                     return;
                   }
                   if (auto s = rts_->SendAudio(*chunk); !s) {
                     Fail("connection", fmt::format("send audio: {}", s.error()));
                     recording = false;
                   }
                 })
        .Done(ctx_, [&] { recording = false; })
        .Wait();
  }
}

// The rest of the audio, EndOfStream and the wait for the engine to type the
// last transcript, all within the end budget. False when the session ends here.
bool Dictation::FinishTranscript() {
  auto [endCtx, cancelEnd] = base::WithTimeout(base::Context::Background(), env_.EndBudget);
  closing_->EndBy(*endCtx.Deadline());
  (*recorder_)->Stop();
  audio_.Close();
  if (chord_.Chord()) return false;
  for (auto c = audio_.TryReceive(); c.value; c = audio_.TryReceive()) {
    (void)rts_->SendAudio(endCtx, *c.value);
  }

  setStatus(cfg_, "transcribing");
  if (auto s = rts_->Finish(endCtx); !s) {
    Fail("connection", fmt::format("finish: {}", s.error()));
    return false;
  }

  bool ended = false;
  base::Select().Closed(pump_->Done(), [&] { ended = true; }).Done(endCtx, [] {}).Wait();
  if (!ended) {
    // The connection is dropped on the way out; the pump then types what
    // already arrived and ends.
    Fail("no-answer",
         fmt::format("transcript: no EndOfTranscript within {} of the end of recording",
                     base::FormatDuration(env_.EndBudget)),
         "the recognition service stopped answering");
    return false;
  }
  if (auto cause = rts_->EndCause()) {
    std::string kind = base::Is(*cause, rt::ErrServer)    ? "service"
                       : base::Is(*cause, rt::ErrStalled) ? "no-answer"
                                                          : "connection";
    Fail(kind, fmt::format("transcript: {}", *cause));
  }
  return true;
}

// The polish step: once the engine has typed the whole transcript and before
// the way out, a requested polish goes to the polish run unless drift or a
// missing key rules it out.
void Dictation::Polish() {
  auto [axAvailable, caret] =
      polishConfigured_ ? snapshot_.Get() : std::pair<bool, int64_t>{false, 0};
  if (polishConfigured_ && !axAvailable) log_.logf("polish unavailable for this app");
  if (!request_.Requested) return;
  if (driftCancelled_.load()) {
    log_.logf("polish: skipped — drift detected");
  } else if (!polishConfigured_) {
    log_.logf("polish: skipped — polish not configured");
  } else {
    PolishInput in{.AXAvailable = axAvailable,
                   .Location = caret,
                   .Typed = tracker_.runes(),
                   .Instruction = request_.Instruction,
                   .Mode = request_.Legal ? "legal" : "normal"};
    PolishEnv penv{.AX = env_.AX,
                   .Keys = env_.Keys,
                   .Limit = env_.PolishLimit,
                   .BaseURL = env_.PolishBaseURL,
                   .Interrupted = [&chord = chord_] { return chord.Interrupted(); }};
    PolishOutcome r = runPolish(cfg_, in, log_, classifier_, driftCancelled_, penv);
    if (r.Failed) {
      failed_ = true;
      // The user moved on: a drift, not a failure of the polish.
      if (!driftCancelled_.load()) {
        report_.Report(r.Cause);
        Record("polish", r.Cause, {});
      }
      return;
    }
    if (r.Answer.empty()) return;
    const std::string dictated = base::utf8::FromRunes(in.Typed);
    row_.Polished(dictated, r.Answer);
    CheckPolished(r.Answer);
  }
}

// The answer is checked as the dictated text was: it stands before the caret.
void Dictation::CheckPolished(const std::string& answer) {
  if (!verify_ || driftCancelled_.load()) return;
  std::string failure;
  delivery_ = checkDelivery(env_.VerifyTyped, answer, *env_.Keys, log_, &failure);
  if (*delivery_ != ax::Delivery::NotDelivered) return;
  base::LogLine(failure);
  failed_ = true;
  Record("not-delivered", failure, {}, answer);
}

// The engine's two output functions, chosen for the session's mode and
// wrapped from the inside out: the keyboard or the debug echo, the record of
// what was typed (for the polish run), and outermost the guard that stops
// all output once the user has moved on. In debug mode the session file is
// written when this goes.
class Dictation::Output {
 public:
  explicit Output(Dictation& d);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() {
    if (!debug_) return;
    guardedTeardown(
        [this] {
          auto written = debug_->flush();
          if (env_.OnSessionFileWrite) env_.OnSessionFileWrite(written);
        },
        "injector");
  }

  kelo::Injector& Injector() { return *injector_; }

 private:
  void Echo(Dictation& d);
  void Type(Dictation& d);
  void Track(Dictation& d);

  const SessionEnv& env_;
  // The engine deletes code points; the application deletes what the user sees.
  inject::GraphemeInjector keys_;
  std::shared_ptr<debugRecorder> debug_;  // the read thread's hook shares it
  std::function<void(std::string_view)> typeText_;
  std::function<void(int)> backspace_;
  std::optional<KeloInjector> injector_;  // outermost, set last
};

Dictation::Output::Output(Dictation& d) : env_(d.env_), keys_(*d.env_.Keys) {
  if (d.cfg_.Debug) {
    Echo(d);
  } else {
    Type(d);
  }
  if (d.polishConfigured_ || d.verify_) Track(d);
  // Inside the drift guard: what reached the target before a drift is kept.
  typeText_ = [inner = typeText_, &row = d.row_](std::string_view s) {
    inner(s);
    row.Append(s);
  };
  backspace_ = [inner = backspace_, &row = d.row_](int n) {
    inner(n);
    row.Backspace(n);
  };
  injector_.emplace(
      [inner = typeText_, &drift = d.driftCancelled_, &chord = d.chord_](std::string_view s) {
        if (!drift.load() && chord.Output()) inner(s);
      },
      [inner = backspace_, &drift = d.driftCancelled_, &chord = d.chord_](int n) {
        if (!drift.load() && chord.Output()) inner(n);
      });
}

// Debug mode: nothing reaches other applications; the text is echoed and
// recorded for the session file.
void Dictation::Output::Echo(Dictation& d) {
  debug_ = d.debugRecorder_;
  const sessionLog& log = d.log_;
  log.logf("inject: target app={}", keys_.FrontmostBundleID());
  typeText_ = [&log, rec = debug_, &report = d.report_](std::string_view s) {
    log.logf("inject: TypeText({})", base::Quote(s));
    rec->recordInject(std::string(s));  // and echoes it
    report.Echoed(s);
  };
  backspace_ = [&log, rec = debug_](int n) {
    log.logf("inject: Backspace({})", n);
    rec->recordBackspace(n);
  };
}

void Dictation::Output::Type(Dictation& d) {
  inject::KeyInjector& keys = keys_;
  const sessionLog& log = d.log_;
  if (!log.hasFile()) {
    typeText_ = [&keys](std::string_view s) { keys.TypeString(s); };
    backspace_ = [&keys](int n) { keys.Backspace(n); };
    return;
  }
  log.logf("inject: target app={}", keys.FrontmostBundleID());
  typeText_ = [&log, &keys](std::string_view s) {
    keys.TypeString(s);
    log.logf("inject: TypeText({})", base::Quote(s));
  };
  backspace_ = [&log, &keys](int n) {
    keys.Backspace(n);
    log.logf("inject: Backspace({})", n);
  };
}

// The focus snapshot is fixed before the first output, and the tracker
// follows what went out.
void Dictation::Output::Track(Dictation& d) {
  typeText_ = [inner = typeText_, &t = d.tracker_, &snap = d.snapshot_](std::string_view s) {
    snap.Settle();
    inner(s);
    t.inject(s);
  };
  backspace_ = [inner = backspace_, &t = d.tracker_, &snap = d.snapshot_](int n) {
    snap.Settle();
    inner(n);
    t.backspace(n);
  };
}

// The engine pump's thread: tokens through the engine into the output.
void Dictation::Pump() {
  Output output(*this);
  Converter converter(rts_->Tokens());  // stopped before the output goes

  kelo::RunOptions opts;
  opts.InitialMode = modeWord_ == "legal" ? kelo::ModeLegal : kelo::ModeNormal;
  opts.OnModeChange = [this](kelo::Mode m) {
    if (cfg_.SetFormattingMode) cfg_.SetFormattingMode(m == kelo::ModeLegal ? "legal" : "normal");
  };
  opts.Logf = [this](const std::string& line) { log_.line(line); };
  if (auto before = caretText_.Get()) {
    const kelo::Continuation c = kelo::ContinueAfter(*before);
    opts.LeadingSpace = c.LeadingSpace;
    opts.Capitalise = c.Capitalise;
  }
  auto r = kelo::Run(converter.Queue(), output.Injector(), opts);
  if (!r) {
    base::Logf("[lifecycle] engine: {}", r.error());
    return;
  }
  request_.Requested = r->polishRequested;
  request_.Instruction = r->polishInstruction;
  request_.Legal = r->finalMode == kelo::ModeLegal;
}

}  // namespace

namespace {

// Accessibility edits are ours too: on Wayland the drift detector knows our
// edits only from the changes they make to the focused text.
class NotedAccessor : public ax::FocusedAccessor {
 public:
  bool ReplaceRange(int64_t location, int64_t length, const std::string& text) override {
    inject::Own().BeginReplacing(length, text);
    const bool ok = FocusedAccessor::ReplaceRange(location, length, text);
    inject::Own().End();
    return ok;
  }
};

}  // namespace

SessionEnv SessionEnv::Real() {
  SessionEnv env;
  env.CreateRecorder = [](base::Channel<std::string>& out) { return audio::Recorder::New(out); };
  env.EnableDrift = [] { drift::Enable(); };
  env.DisableDrift = [] { drift::Disable(); };
  env.CheckPolishSupport = [] { return ax::checkPolishSupport(); };
  env.TextBeforeCaret = [] { return ax::TextBeforeCaret(); };
  env.Keys = &inject::Default();
  env.VerifyTyped = [](std::string_view typed) { return ax::VerifyTyped(typed); };
  static NotedAccessor focused;
  env.AX = &focused;
  return env;
}

SessionResult runSessionWith(const base::Context& ctx, Classifier& classifier,
                             std::atomic<bool>& driftCancelled, ChordGate& chord, const Config& cfg,
                             const SessionEnv& env) {
  SessionResult result;
  (void)base::Guard("session", [&] {
    Dictation d(ctx, classifier, driftCancelled, chord, cfg, env);
    d.Run();
    result.Delivery = d.Delivered();
  });
  return result;
}

SessionResult runSession(const base::Context& ctx, Classifier& classifier,
                         std::atomic<bool>& driftCancelled, ChordGate& chord, const Config& cfg) {
  static const SessionEnv env = SessionEnv::Real();
  return runSessionWith(ctx, classifier, driftCancelled, chord, cfg, env);
}

}  // namespace session
