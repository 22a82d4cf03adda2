#include "session/polish_run.h"

#include <atomic>
#include <functional>
#include <optional>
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

}  // namespace

bool runPolish(const Config& cfg, const PolishInput& in, const sessionLog& log,
               Classifier& classifier, const std::atomic<bool>& driftCancelled,
               const PolishEnv& env) {
  const size_t count = in.Typed.size();
  if (count == 0) {
    log.logf("polish: nothing injected, skipping");
    return false;
  }
  auto interrupted = [&env] { return env.Interrupted && env.Interrupted(); };
  if (interrupted()) {
    log.logf("polish: skipped — the key was pressed again");
    return true;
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

  if (streaming) {
    polish::Stream stream = polish::RefineStream(ctx, dictated, in.Instruction, opts);
    std::optional<base::Error> streamErr;
    bool whole = replace::CommitStream(ctx, app, prepared, stream.Text(), stream.Errors(), dictated,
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
      return true;
    }
    log.logf("polish: done (streaming)");
    return false;
  }

  auto answer = polish::Refine(ctx, dictated, in.Instruction, opts);
  if (!answer) {
    log.logf("polish: LLM error: {}", answer.error().message());
    base::LogLine("polish: " + answer.error().message());
    return true;
  }
  log.logf("polish: response={}", base::Quote(*answer));
  replace::Commit(app, prepared, *answer, ax, keys, classifier);
  if (keys.Stopped()) {
    auto err = ctx.Err();
    log.logf("polish: typing stopped (drift={} ctx={})", base::FormatBool(driftCancelled.load()),
             err ? err->message() : "<nil>");
    return true;
  }
  log.logf("polish: done");
  return false;
}

}  // namespace session
