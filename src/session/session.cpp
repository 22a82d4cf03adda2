#include "session/session.h"

#include <exception>
#include <optional>
#include <string_view>
#include <thread>

#include "ax/ax.h"
#include "base/format.h"
#include "base/log.h"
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
    typeText = [&log, rec](std::string_view s) {
      log.logf("inject: TypeText({})", base::Quote(s));
      rec->recordInject(std::string(s));  // and echoes it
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
    typeText = [inner = typeText, &t = a.tracker](std::string_view s) {
      inner(s);
      t.inject(s);
    };
    backspace = [inner = backspace, &t = a.tracker](int n) {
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
  if (!rec) {
    base::Logf("recorder: {}", rec.error());
    sessionFailed = true;
    return;
  }
  onExit closeRecorder("session", [&] { (*rec)->Close(); });
  if (auto s = (*rec)->Start(); !s) {
    base::Logf("recorder start: {}", s.error());
    sessionFailed = true;
    return;
  }
  log->logf("recording audio");

  // A chord is known within moments of the press: skip the service altogether.
  if (chord.Chord()) return;
  auto [dialCtx, cancelDial] = base::WithTimeout(base::Context::Background(), env.connectTimeout);
  auto opened = rt::Session::NewSession(dialCtx, key, cfg.RTURL, cfg.Language,
                                        cfg.AdditionalVocab, cfg.MaxDelay);
  cancelDial();
  if (!opened) {
    base::Logf("rt session: {}", opened.error());
    sessionFailed = true;
    return;
  }
  rts = std::move(*opened);
  onExit closeRT("session", [&] { rts->Close(); });
  log->logf("connected to {}", cfg.RTURL);

  std::string polishKey = cfg.PolishAPIKey ? cfg.PolishAPIKey() : "";
  bool polishConfigured = !polishKey.empty();
  polishKey.clear();
  auto [axAvailable, caret] =
      env.checkPolishSupport ? env.checkPolishSupport() : std::pair<bool, int64_t>{false, 0};
  if (polishConfigured && !axAvailable) log->logf("polish unavailable for this app");

  std::string modeWord = cfg.FormattingMode() == "legal" ? "legal" : "normal";

  pumpArgs args{cfg,     env,     *rts,           *log, modeWord, polishConfigured,
                tracker, results, driftCancelled, chord};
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
                     sessionFailed = true;
                     recording = false;
                   }
                 })
        .Done(ctx, [&] { recording = false; })
        .Wait();
  }

  (*rec)->Stop();
  audioQueue.Close();
  if (chord.Chord()) return;
  for (auto c = audioQueue.TryReceive(); c.value; c = audioQueue.TryReceive()) {
    (void)rts->SendAudio(*c.value);
  }

  setStatus(cfg, "transcribing");
  if (auto s = rts->Finish(); !s) {
    base::Logf("finish: {}", s.error());
    sessionFailed = true;
    return;
  }

  pumpDone.Wait();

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
