#include "session/polish_run.h"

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
          // The producer says why before it closes the text.
          if (auto e = from.Errors().TryReceive(); e.value) {
            error_ = *e.value;
            errors_.TrySend(*e.value);
          }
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
  ax::AXAccessor& ax = *env.AX;
  inject::KeyInjector& keys = *env.Keys;
  const std::string dictated = base::utf8::FromRunes(in.Typed);
  const std::string app = keys.FrontmostBundleID();
  const bool streaming = cfg.PolishStreaming ? cfg.PolishStreaming() : false;
  log.logf("polish: {} runes, instruction={}, app={}, axAvailable={} streaming={}", count,
           base::Quote(in.Instruction), app, base::FormatBool(in.AXAvailable),
           base::FormatBool(streaming));
  log.logf("polish: text={}", base::Quote(dictated));

  replace::PrepareResult prepared =
      replace::Prepare(app, in.Location, in.AXAvailable, dictated, ax, keys, classifier);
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

  if (streaming) {
    polish::Stream stream = polish::RefineStream(ctx, dictated, in.Instruction, opts);
    StreamTee tee(ctx, stream);
    bool whole = replace::CommitStream(ctx, app, prepared, tee.Pieces(), tee.Errors(), dictated,
                                       std::chrono::nanoseconds(0), 0, ax, keys, classifier);
    if (!whole) {
      auto err = ctx.Err();
      log.logf("polish: streaming commit failed (drift={} ctx={})",
               base::FormatBool(driftCancelled.load()), err ? err->message() : "<nil>");
      cancel();
      auto why = tee.Error();
      if (!why && err) why = *err;
      return failed(why ? polishCause(*why, env.Limit)
                        : "polish: the answer was cut short — the dictated text is left as it was");
    }
    log.logf("polish: done (streaming)");
    return written(tee.Answer());
  }

  auto answer = polish::Refine(ctx, dictated, in.Instruction, opts);
  if (!answer) {
    log.logf("polish: LLM error: {}", answer.error().message());
    base::LogLine("polish: " + answer.error().message());
    return failed(polishCause(answer.error(), env.Limit));
  }
  log.logf("polish: response={}", base::Quote(*answer));
  replace::Commit(app, prepared, *answer, ax, keys, classifier);
  log.logf("polish: done");
  return written(*answer);
}

}  // namespace session
