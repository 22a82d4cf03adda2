#include "session/session.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "ax/ax.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "drift/drift.h"
#include "inject/graphemes.h"
#include "kelo/run.h"
#include "rt/client.h"
#include "session/debug.h"
#include "session/parts.h"
#include "transcript/token.h"

namespace session {

namespace {

std::string faultValue(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown fault";
  }
}

// Runs f when the scope ends, on every way out. A fault inside f is logged
// under label, since nothing may escape a destructor.
template <typename F>
class onExit {
 public:
  onExit(const char* label, F f) : label_(label), f_(std::move(f)) {}
  onExit(const onExit&) = delete;
  ~onExit() {
    try {
      f_();
    } catch (...) {
      base::Logf("[lifecycle] {} panic recovered: {}\n{}", label_,
                 faultValue(std::current_exception()), base::StackTrace());
    }
  }

 private:
  const char* label_;
  F f_;
};

// The engine's output interface over the session's two output functions.
class keloInjector : public kelo::Injector {
 public:
  std::function<void(std::string_view)> typeText;
  std::function<void(int)> backspace;

  void Backspace(int count) override { backspace(count); }
  void TypeText(std::string_view text) override { typeText(text); }
};

// What the pump hands back, read only after its completion signal.
struct pumpResults {
  bool polishRequested = false;
  std::string instruction;
  bool legal = false;
};

// The polish run. Until it exists a request is reported as not configured;
// returns true when the polish failed.
bool runPolish(const Config&, bool /*axAvailable*/, int64_t /*caret*/,
               const std::u32string& /*typed*/, const std::string& /*instruction*/,
               const std::string& /*mode*/, const sessionLog& log, Classifier&,
               std::atomic<bool>& /*driftCancelled*/) {
  log.logf("polish: skipped — polish not configured");
  return false;
}

// The focused element as it was when the session began, for the polish run.
// Taken on a thread of its own while the connection opens, so that an
// application that answers slowly never holds back the first typed word. A
// snapshot still missing when the first text is typed is not used: by the
// time it came, the caret would have moved.
class focusSnapshot {
 public:
  focusSnapshot() = default;
  focusSnapshot(const focusSnapshot&) = delete;
  ~focusSnapshot() {
    if (thread_.joinable()) thread_.join();
  }

  void start(std::function<std::pair<bool, int64_t>()> check) {
    thread_ = std::thread([this, check = std::move(check)] {
      std::pair<bool, int64_t> r{false, 0};
      try {
        if (check) r = check();
      } catch (...) {
        base::Logf("[lifecycle] session panic recovered: {}\n{}",
                   faultValue(std::current_exception()), base::StackTrace());
      }
      ready_.TrySend(r);
    });
  }

  // Fixes the snapshot as it stands now; called before anything is typed.
  void settle() {
    std::call_once(settled_, [this] {
      auto r = ready_.TryReceive();
      if (r.value) value_ = *r.value;
    });
  }

  // The snapshot ((false, 0) when missing or late), once its thread ended.
  std::pair<bool, int64_t> get() {
    settle();
    if (thread_.joinable()) thread_.join();
    return value_;
  }

 private:
  base::Channel<std::pair<bool, int64_t>> ready_{1};
  std::once_flag settled_;
  std::pair<bool, int64_t> value_{false, 0};  // written once, in settle
  std::thread thread_;
};

// What the user sees of a failure in debug mode, where the process log is
// discarded: one line on standard output, for the first failure only.
class failureReport {
 public:
  failureReport(bool debug, std::FILE* out) : debug_(debug), out_(out) {}

  // The echo of typed text tells where the terminal's line stands.
  void echoed(std::string_view s) {
    if (!s.empty()) midLine_.store(s.back() != '\n');
  }

  void report(std::string_view cause, std::string_view hint = {}) {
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

// What to do about a failed connection, where the user can do something.
std::string connectHint(const base::Error& e) {
  if (base::Is(e, rt::ErrRefused)) return "start kelo-localsvc or check --url";
  if (base::Is(e, rt::ErrUnauthorized)) {
    return "check the key (TALVERN_API_KEY or ~/.config/kelo/api_key)";
  }
  if (base::Is(e, rt::ErrBadURL))
    return "the URL must look like ws://host:port/v2 or wss://host/v2";
  if (base::Is(e, base::ErrDeadlineExceeded)) return kNoAnswerHint;
  return "";
}

struct pumpArgs {
  const Config& cfg;
  const SessionEnv& env;
  rt::Session& rts;
  const sessionLog& log;
  std::string modeWord;
  bool polishConfigured;
  runeTracker& tracker;
  pumpResults& results;
  std::atomic<bool>& driftCancelled;
  ChordGate& chord;
  focusSnapshot& snapshot;
  failureReport& report;
};

void enginePump(const pumpArgs& a) {
  const Config& cfg = a.cfg;
  const sessionLog& log = a.log;
  // The engine deletes code points; the application deletes what the user sees.
  inject::GraphemeInjector graphemeKeys(*a.env.keys);
  inject::KeyInjector& keys = graphemeKeys;

  std::function<void(std::string_view)> typeText;
  std::function<void(int)> backspace;
  std::shared_ptr<debugRecorder> rec;  // the read thread's hook shares it
  std::optional<onExit<std::function<void()>>> flush;
  if (cfg.Debug) {
    rec = std::make_shared<debugRecorder>(a.modeWord, cfg.Language, a.env.out, a.env.err);
    a.rts.OnRawMessage([rec](const std::string& raw) { rec->addRawMessage(raw); });
    log.logf("inject: target app={}", keys.FrontmostBundleID());
    typeText = [&log, rec, &report = a.report](std::string_view s) {
      log.logf("inject: TypeText({})", base::Quote(s));
      rec->recordInject(std::string(s));  // and echoes it
      report.echoed(s);
    };
    backspace = [&log, rec](int n) {
      log.logf("inject: Backspace({})", n);
      rec->recordBackspace(n);
    };
    flush.emplace("injector", [rec, &env = a.env] {
      auto written = rec->flush();
      if (env.onSessionFileWrite) env.onSessionFileWrite(written);
    });
  } else if (log.hasFile()) {
    log.logf("inject: target app={}", keys.FrontmostBundleID());
    typeText = [&log, &keys](std::string_view s) {
      keys.TypeString(s);
      log.logf("inject: TypeText({})", base::Quote(s));
    };
    backspace = [&log, &keys](int n) {
      keys.Backspace(n);
      log.logf("inject: Backspace({})", n);
    };
  } else {
    typeText = [&keys](std::string_view s) { keys.TypeString(s); };
    backspace = [&keys](int n) { keys.Backspace(n); };
  }
  if (a.polishConfigured) {
    typeText = [inner = typeText, &t = a.tracker, &snap = a.snapshot](std::string_view s) {
      snap.settle();
      inner(s);
      t.inject(s);
    };
    backspace = [inner = backspace, &t = a.tracker, &snap = a.snapshot](int n) {
      snap.settle();
      inner(n);
      t.backspace(n);
    };
  }
  // Outermost: once the user has moved on, nothing more is typed or tracked.
  keloInjector injector;
  injector.typeText = [inner = typeText, &d = a.driftCancelled, &c = a.chord](std::string_view s) {
    if (!d.load() && c.Output()) inner(s);
  };
  injector.backspace = [inner = backspace, &d = a.driftCancelled, &c = a.chord](int n) {
    if (!d.load() && c.Output()) inner(n);
  };

  base::Channel<transcript::RawToken> engineQueue(256);
  auto [convCtx, stopConverter] = base::WithCancel(base::Context::Background());
  std::thread converter([&engineQueue, convCtx = convCtx, &tokens = a.rts.Tokens()] {
    try {
      while (auto t = tokens.Receive(convCtx)) {
        if (!engineQueue.Send(convCtx, transcript::toRawToken(*t))) break;
      }
    } catch (...) {
      base::Logf("[lifecycle] injector panic recovered: {}\n{}",
                 faultValue(std::current_exception()), base::StackTrace());
    }
    engineQueue.Close();
  });
  onExit joinConverter("injector", [&, stop = stopConverter] {
    stop();
    converter.join();
  });

  kelo::RunOptions opts;
  opts.InitialMode = a.modeWord == "legal" ? kelo::ModeLegal : kelo::ModeNormal;
  opts.OnModeChange = [&cfg](kelo::Mode m) {
    if (cfg.SetFormattingMode) cfg.SetFormattingMode(m == kelo::ModeLegal ? "legal" : "normal");
  };
  opts.Logf = [&log](const std::string& line) { log.line(line); };
  auto r = kelo::Run(engineQueue, injector, opts);
  if (!r) {
    base::Logf("[lifecycle] engine: {}", r.error());
    return;
  }
  a.results.polishRequested = r->polishRequested;
  a.results.instruction = r->polishInstruction;
  a.results.legal = r->finalMode == kelo::ModeLegal;
}

void sessionBody(const base::Context& ctx, Classifier& classifier,
                 std::atomic<bool>& driftCancelled, ChordGate& chord, const Config& cfg,
                 const SessionEnv& env) {
  // Everything the pump touches is declared before the wait for it, so it
  // outlives the pump on every way out.
  std::unique_ptr<rt::Session> rts;
  focusSnapshot snapshot;
  failureReport report(cfg.Debug, env.out);
  runeTracker tracker;
  pumpResults results;
  std::optional<sessionLog> log;
  std::thread pump;
  base::Event pumpDone;
  onExit waitPump("session", [&] {
    if (pump.joinable()) {
      pumpDone.Wait();
      pump.join();
    }
  });

  log.emplace(cfg.Debug, openFileDebugLog(), env.err);
  onExit closeLog("session", [&] { log->close(); });

  base::LogLine("[lifecycle] session: runSession entered");
  std::string key = cfg.APIKey ? cfg.APIKey() : "";
  if (key.empty()) {
    base::LogLine(
        "[lifecycle] session: aborted — no RT credential cached; auth state owns the tray");
    return;
  }

  setStatus(cfg, "recording");
  bool sessionFailed = false;
  onExit finalStatus("session", [&] {
    bool failed = sessionFailed || driftCancelled.load();
    setStatus(cfg, failed && !chord.Chord() ? "error" : "idle");
  });

  if (env.enableDrift) env.enableDrift();
  onExit disableDrift("session", [&] {
    if (env.disableDrift) env.disableDrift();
  });

  base::LogLine("[lifecycle] session: transition to recording");
  log->logf("session starting");

  base::Channel<std::string> audioQueue(512);
  auto rec = env.newRecorder(audioQueue);
  constexpr const char* kAudioHint =
      "connect a microphone or choose an input in the sound settings";
  if (!rec) {
    base::Logf("recorder: {}", rec.error());
    report.report(fmt::format("recorder: {}", rec.error()), kAudioHint);
    sessionFailed = true;
    return;
  }
  onExit closeRecorder("session", [&] { (*rec)->Close(); });
  if (auto s = (*rec)->Start(); !s) {
    base::Logf("recorder start: {}", s.error());
    report.report(fmt::format("recorder start: {}", s.error()), kAudioHint);
    sessionFailed = true;
    return;
  }
  log->logf("recording audio");

  // A chord is known within moments of the press: skip the service altogether.
  if (chord.Chord()) return;

  // Only the polish run needs the focused element, so only then is it asked.
  std::string polishKey = cfg.PolishAPIKey ? cfg.PolishAPIKey() : "";
  bool polishConfigured = !polishKey.empty();
  polishKey.clear();
  if (polishConfigured) snapshot.start(env.checkPolishSupport);

  auto [dialCtx, cancelDial] = base::WithTimeout(base::Context::Background(), env.connectTimeout);
  std::atomic<bool> cutAfterRelease{false};
  std::thread dialWatch([&ctx, &cutAfterRelease, dialCtx = dialCtx, cancelDial = cancelDial,
                         grace = env.connectAfterRelease] {
    base::Select().Done(ctx, [] {}).Done(dialCtx, [] {}).Wait();
    if (!dialCtx.WaitFor(grace)) {
      cutAfterRelease = true;
      cancelDial();
    }
  });
  auto opened = rt::Session::NewSession(dialCtx, key, cfg.RTURL, cfg.Language, cfg.AdditionalVocab,
                                        cfg.MaxDelay, env.rtLimits);
  cancelDial();
  dialWatch.join();
  if (!opened) {
    base::Logf("rt session: {}", opened.error());
    if (cutAfterRelease) {
      report.report(fmt::format("rt session: no answer from the service within {} of the key's "
                                "release",
                                base::FormatDuration(env.connectAfterRelease)),
                    kNoAnswerHint);
    } else {
      report.report(fmt::format("rt session: {}", opened.error()), connectHint(opened.error()));
    }
    sessionFailed = true;
    return;
  }
  rts = std::move(*opened);
  // Once recording is over the closing handshake ends with the session's
  // budget, but is always given a moment.
  std::optional<base::Context::TimePoint> closeBy;
  onExit closeRT("session", [&] {
    if (!closeBy) return rts->Close();
    auto at = std::max(*closeBy, std::chrono::steady_clock::now() + std::chrono::seconds(1));
    auto [closeCtx, cancelClose] = base::WithDeadline(base::Context::Background(), at);
    rts->Close(closeCtx);
    cancelClose();
  });
  log->logf("connected to {}", base::RedactURL(cfg.RTURL));

  std::string modeWord = cfg.FormattingMode() == "legal" ? "legal" : "normal";

  pumpArgs args{cfg,     env,     *rts,           *log,  modeWord, polishConfigured,
                tracker, results, driftCancelled, chord, snapshot, report};
  pump = std::thread([args, &pumpDone] {
    try {
      enginePump(args);
    } catch (...) {
      base::Logf("[lifecycle] injector panic recovered: {}\n{}",
                 faultValue(std::current_exception()), base::StackTrace());
    }
    pumpDone.Close();
  });

  // Audio captured while connecting is already queued and goes first.
  for (bool recording = true; recording;) {
    base::Select()
        .Receive(audioQueue,
                 [&](std::optional<std::string> chunk) {
                   if (!chunk) {
                     recording = false;
                     return;
                   }
                   if (auto s = rts->SendAudio(*chunk); !s) {
                     base::Logf("send audio: {}", s.error());
                     report.report(fmt::format("send audio: {}", s.error()));
                     sessionFailed = true;
                     recording = false;
                   }
                 })
        .Done(ctx, [&] { recording = false; })
        .Wait();
  }

  auto [endCtx, cancelEnd] = base::WithTimeout(base::Context::Background(), env.endBudget);
  closeBy = endCtx.Deadline();
  (*rec)->Stop();
  audioQueue.Close();
  if (chord.Chord()) return;
  for (auto c = audioQueue.TryReceive(); c.value; c = audioQueue.TryReceive()) {
    (void)rts->SendAudio(endCtx, *c.value);
  }

  setStatus(cfg, "transcribing");
  if (auto s = rts->Finish(endCtx); !s) {
    base::Logf("finish: {}", s.error());
    report.report(fmt::format("finish: {}", s.error()));
    sessionFailed = true;
    return;
  }

  bool ended = false;
  base::Select().Closed(pumpDone, [&] { ended = true; }).Done(endCtx, [] {}).Wait();
  if (!ended) {
    // The connection is dropped on the way out; the pump then types what
    // already arrived and ends.
    std::string why = fmt::format("no EndOfTranscript within {} of the end of recording",
                                  base::FormatDuration(env.endBudget));
    base::Logf("transcript: {}", why);
    report.report("transcript: " + why, "the recognition service stopped answering");
    sessionFailed = true;
    return;
  }
  if (auto cause = rts->EndCause()) {
    base::Logf("transcript: {}", *cause);
    report.report(fmt::format("transcript: {}", *cause));
    sessionFailed = true;
  }
  auto [axAvailable, caret] =
      polishConfigured ? snapshot.get() : std::pair<bool, int64_t>{false, 0};
  if (polishConfigured && !axAvailable) log->logf("polish unavailable for this app");

  if (results.polishRequested) {
    if (driftCancelled.load()) {
      log->logf("polish: skipped — drift detected");
    } else if (polishConfigured) {
      if (runPolish(cfg, axAvailable, caret, tracker.runes(), results.instruction,
                    results.legal ? "legal" : "normal", *log, classifier, driftCancelled)) {
        sessionFailed = true;
      }
    } else {
      log->logf("polish: skipped — polish not configured");
    }
  }
}

}  // namespace

SessionEnv SessionEnv::Real() {
  SessionEnv env;
  env.newRecorder = [](base::Channel<std::string>& out) { return audio::Recorder::New(out); };
  env.enableDrift = [] { drift::Enable(); };
  env.disableDrift = [] { drift::Disable(); };
  env.checkPolishSupport = [] { return ax::checkPolishSupport(); };
  env.keys = &inject::Default();
  return env;
}

void runSessionWith(const base::Context& ctx, Classifier& classifier,
                    std::atomic<bool>& driftCancelled, ChordGate& chord, const Config& cfg,
                    const SessionEnv& env) {
  try {
    sessionBody(ctx, classifier, driftCancelled, chord, cfg, env);
  } catch (...) {
    base::Logf("[lifecycle] session panic recovered: {}\n{}", faultValue(std::current_exception()),
               base::StackTrace());
  }
}

void runSession(const base::Context& ctx, Classifier& classifier, std::atomic<bool>& driftCancelled,
                ChordGate& chord, const Config& cfg) {
  static const SessionEnv env = SessionEnv::Real();
  runSessionWith(ctx, classifier, driftCancelled, chord, cfg, env);
}

}  // namespace session
