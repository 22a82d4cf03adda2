#include "session/polish_run.h"

#include <atomic>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/utf8.h"
#include "polish/polish.h"
#include "replace/replace.h"

namespace session {

namespace {

// The keyboard as the polish run types through it: a few words at a time,
// and nothing more once the user has moved on (drift, the key pressed
// again) or the time is up, so a long answer never runs on into whatever
// window has the focus by then.
class StoppableKeys : public inject::KeyInjector {
 public:
  StoppableKeys(inject::KeyInjector& inner, std::function<bool()> stop)
      : inner_(inner), stop_(std::move(stop)) {}

  void TypeString(std::string_view text) override {
    if (stopped()) return;
    if (!inner_.TypeStringUntil(text, [this] { return stopped(); })) stopped_ = true;
  }
  void Backspace(int count) override {
    if (!stopped()) inner_.Backspace(count);
  }
  void ShiftLeftN(int count) override {
    if (!stopped()) inner_.ShiftLeftN(count);
  }
  std::string FrontmostBundleID() override { return inner_.FrontmostBundleID(); }

  // Whether typing was cut short.
  bool Stopped() const { return stopped_; }

 private:
  bool stopped() {
    if (!stopped_ && stop_()) stopped_ = true;
    return stopped_;
  }
  inject::KeyInjector& inner_;
  std::function<bool()> stop_;
  bool stopped_ = false;
};

// What the user is told of a failed polish. A refused key's answer is left
// out: the service quotes part of the key in it.
std::string polishCause(const base::Error& err, std::chrono::milliseconds limit) {
  const std::string& msg = err.message();
  static const std::regex status(R"(status (\d{3}))");
  std::smatch m;
  if (std::regex_search(msg, m, status) && (m[1] == "401" || m[1] == "403")) {
    return fmt::format(
        "polish: the language model refused the polish key (status {}) — check polish_api_key "
        "in config.json",
        m[1].str());
  }
  if (msg.find("no LLM API key configured") != std::string::npos) {
    return "polish: no polish key — set polish_api_key in config.json";
  }
  if (base::Is(err, base::ErrDeadlineExceeded)) {
    return fmt::format("polish: the language model did not answer within {} — try again",
                       base::FormatDuration(limit));
  }
  std::string cause = msg.rfind("polish: ", 0) == 0 ? msg : "polish: " + msg;
  return cause + " — the dictated text is left as it was";
}

PolishOutcome failed(std::string cause) {
  PolishOutcome o;
  o.Failed = true;
  o.Cause = std::move(cause);
  return o;
}

PolishOutcome written(std::string answer) {
  PolishOutcome o;
  o.Answer = std::move(answer);
  return o;
}

// The streamed pieces on their way to the replacement, kept as they pass, and
// the stream's error, kept as it passes.
class StreamTee {
 public:
  StreamTee(const base::Context& ctx, polish::Stream& from)
      : thread_([this, ctx, &from] {
          while (auto piece = from.Text().Receive(ctx)) {
            answer_ += *piece;
            if (!pieces_.Send(ctx, std::move(*piece))) break;
          }
          // The producer says why before it closes the text; a stream left
          // because the context ended was cut short, never complete.
          if (auto e = from.Errors().TryReceive(); e.value) {
            error_ = *e.value;
          } else if (auto err = ctx.Err()) {
            error_ = *err;
          }
          if (error_) errors_.TrySend(*error_);
          pieces_.Close();
        }) {}
  StreamTee(const StreamTee&) = delete;
  StreamTee& operator=(const StreamTee&) = delete;
  ~StreamTee() {
    if (thread_.joinable()) thread_.join();
  }

  base::Channel<std::string>& Pieces() { return pieces_; }
  base::Channel<base::Error>& Errors() { return errors_; }
  // Once the pieces are closed and drained.
  std::string Answer() {
    if (thread_.joinable()) thread_.join();
    return answer_;
  }
  std::optional<base::Error> Error() {
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  base::Channel<std::string> pieces_{polish::Stream::kTextCapacity};
  base::Channel<base::Error> errors_{1};
  std::string answer_;
  std::optional<base::Error> error_;
  std::thread thread_;  // last: started once the rest exists
};

}  // namespace

PolishOutcome runPolish(const Config& cfg, const PolishInput& in, const sessionLog& log,
                        Classifier& classifier, const std::atomic<bool>& driftCancelled,
                        const PolishEnv& env) {
  const size_t count = in.Typed.size();
  if (count == 0) {
    log.logf("polish: nothing injected, skipping");
    return {};
  }
  auto interrupted = [&env] { return env.Interrupted && env.Interrupted(); };
  if (interrupted()) {
    log.logf("polish: skipped — the key was pressed again");
    return failed(
        "polish: skipped — the key was pressed again; the dictated text is left as it was");
  }
  ax::AXAccessor& ax = *env.AX;
  const std::string dictated = base::utf8::FromRunes(in.Typed);
  const std::string app = env.Keys->FrontmostBundleID();
  const bool streaming = cfg.PolishStreaming ? cfg.PolishStreaming() : false;
  log.logf("polish: {} runes, instruction={}, app={}, axAvailable={} streaming={}", count,
           base::Quote(in.Instruction), app, base::FormatBool(in.AXAvailable),
           base::FormatBool(streaming));
  log.logf("polish: text={}", base::Quote(dictated));

  // Selecting the dictation stops like typing; the context is not there yet.
  StoppableKeys selectKeys(*env.Keys, [&] { return driftCancelled.load() || interrupted(); });
  replace::PrepareResult prepared =
      replace::Prepare(app, in.Location, in.AXAvailable, dictated, ax, selectKeys, classifier);
  setStatus(cfg, "polishing");

  polish::Options opts;
  opts.APIKey = cfg.PolishAPIKey ? cfg.PolishAPIKey() : "";
  opts.Model = cfg.PolishModel ? cfg.PolishModel() : "";
  if (opts.Model.empty()) opts.Model = std::string(polish::kDefaultModel);
  opts.LegalMode = in.Mode == "legal";
  opts.BaseURL = env.BaseURL;
  log.logf("polish: model={} legal={} apiKey={}", opts.Model, base::FormatBool(opts.LegalMode),
           base::FormatBool(!opts.APIKey.empty()));

  // From a fresh context: the dictation's own has ended by now.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), env.Limit);
  // Declared after the context: joined (cancel first) before it goes.
  struct Watcher {
    base::CancelFunc cancel;
    std::thread thread;
    ~Watcher() {
      cancel();
      thread.join();
    }
  } watcher{cancel, std::thread([&driftCancelled, ctx = ctx, cancel = cancel] {
              watchDrift(ctx, &driftCancelled, cancel);
            })};
  // The watcher takes up to its period to see drift; typing asks at once.
  StoppableKeys keys(
      *env.Keys, [&, ctx = ctx] { return driftCancelled.load() || interrupted() || ctx.Done(); });
  std::thread pressWatch([&, ctx = ctx, cancel = cancel] {
    while (!ctx.WaitFor(std::chrono::milliseconds(25))) {
      if (interrupted()) {
        cancel();
        return;
      }
    }
  });
  struct Join {
    std::thread& t;
    base::CancelFunc cancel;
    ~Join() {
      cancel();
      t.join();
    }
  } joinPressWatch{pressWatch, cancel};

  // Why typing was cut short, for a person; drift is the session's to tell.
  auto stopCause = [&](const std::optional<base::Error>& err) {
    if (interrupted()) return std::string("polish: stopped — the key was pressed again");
    if (err) return polishCause(*err, env.Limit);
    return std::string("polish: the answer was cut short — the dictated text is left as it was");
  };
  // What now stands in place of the dictation, as written (filtered).
  auto asWritten = [](std::string_view answer) {
    return replace::AnswerFilter(replace::LineBreak::kNewline).Feed(answer);
  };

  if (streaming) {
    polish::Stream stream = polish::RefineStream(ctx, dictated, in.Instruction, opts);
    StreamTee tee(ctx, stream);
    std::optional<base::Error> streamErr;
    bool whole = replace::CommitStream(ctx, app, prepared, tee.Pieces(), tee.Errors(), dictated,
                                       std::chrono::nanoseconds(0), 0, ax, keys, classifier,
                                       base::Clock::Real(), &streamErr);
    if (streamErr) {
      log.logf("polish: LLM error: {}", streamErr->message());
      base::LogLine("polish: " + streamErr->message());
    }
    if (!whole || keys.Stopped()) {
      auto err = ctx.Err();
      log.logf("polish: streaming commit failed (drift={} ctx={})",
               base::FormatBool(driftCancelled.load()), err ? err->message() : "<nil>");
      cancel();
      auto why = streamErr ? streamErr : tee.Error();
      if (!why && err) why = *err;
      return failed(stopCause(why));
    }
    log.logf("polish: done (streaming)");
    return written(asWritten(tee.Answer()));
  }

  auto answer = polish::Refine(ctx, dictated, in.Instruction, opts);
  if (!answer) {
    log.logf("polish: LLM error: {}", answer.error().message());
    base::LogLine("polish: " + answer.error().message());
    return failed(polishCause(answer.error(), env.Limit));
  }
  log.logf("polish: response={}", base::Quote(*answer));
  replace::Commit(app, prepared, *answer, ax, keys, classifier);
  if (keys.Stopped()) {
    auto err = ctx.Err();
    log.logf("polish: typing stopped (drift={} ctx={})", base::FormatBool(driftCancelled.load()),
             err ? err->message() : "<nil>");
    return failed(stopCause(err));
  }
  log.logf("polish: done");
  return written(asWritten(*answer));
}

}  // namespace session
