/*
 * Sends the dictated text to a language model and puts the answer in its place, streamed or in one
 * piece. The target is prepared first; then the request runs under a time limit while a second
 * thread watches for drift and cancels the shared context. The result is true when the request or
 * the streamed commit failed, false when the work is done or nothing was typed.
 */
#include "session/polish_run.h"

#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/utf8.h"
#include "polish/polish.h"
#include "replace/replace.h"

namespace session {

bool runPolish(const Config& cfg, const PolishInput& in, const sessionLog& log,
               Classifier& classifier, const std::atomic<bool>& driftCancelled,
               const PolishEnv& env) {
  const size_t count = in.Typed.size();
  if (count == 0) {
    log.logf("polish: nothing injected, skipping");
    return false;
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
  // Covers both a missing callback and one that returns an empty name.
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
    // Runs on every return below. Without the cancel first, the join would last until the time
    // limit, because the watcher stops just on drift or an ended context. The join also keeps the
    // reference to driftCancelled valid for the thread's whole life.
    ~Watcher() {
      cancel();
      thread.join();
    }
  } watcher{cancel, std::thread([&driftCancelled, ctx = ctx, cancel = cancel] {
              watchDrift(ctx, &driftCancelled, cancel);
            })};

  if (streaming) {
    polish::Stream stream = polish::RefineStream(ctx, dictated, in.Instruction, opts);
    bool whole = replace::CommitStream(ctx, app, prepared, stream.Text(), stream.Errors(), dictated,
                                       std::chrono::nanoseconds(0), 0, ax, keys, classifier);
    if (!whole) {
      auto err = ctx.Err();
      // Tells the causes apart: drift=true for a cancelled run, otherwise the context's error,
      // such as the time limit, or <nil>.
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
    // Logged a second time because the session log writes nothing without debug mode or an open
    // file.
    base::LogLine("polish: " + answer.error().message());
    return true;
  }
  log.logf("polish: response={}", base::Quote(*answer));
  replace::Commit(app, prepared, *answer, ax, keys, classifier);
  log.logf("polish: done");
  return false;
}

}  // namespace session
