// kelo-localsvc: the outside services Kelo talks to, on 127.0.0.1.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/file.h"
#include "base/log.h"
#include "localsvc/account.h"
#include "localsvc/chat.h"
#include "localsvc/recognizer.h"
#include "localsvc/rt_service.h"
#include "localsvc/script.h"
#include "localsvc/server.h"

// NOLINTNEXTLINE(bugprone-exception-escape): only bad_alloc escapes
int main(int argc, char** argv) {
  CLI::App app{
      "Kelo's local services: real-time recognition at /v2, chat completions at "
      "/v1/chat/completions, the account"};
  int port = 8765;
  std::string key, chatKey, chatScriptPath, scriptPath,
      modelDir = "/usr/share/pocketsphinx/model/en-us";
  // The range keeps the later cast to uint16_t lossless; with 0 the port really bound is known
  // only from what Listen returns.
  app.add_option("--port", port, "TCP port on 127.0.0.1; 0 picks a free one")
      ->check(CLI::Range(0, 65535));
  app.add_option("--key", key,
                 "bearer key clients must present (default $KELO_LOCALSVC_KEY; "
                 "none: any key is accepted)");
  app.add_option("--chat-key", chatKey,
                 "bearer key chat clients must present (default $KELO_LOCALSVC_CHAT_KEY; "
                 "none: any key is accepted)");
  app.add_option("--chat-script", chatScriptPath, "scripted chat replies for tests");
  app.add_option("--script", scriptPath, "replay scripted replies instead of recognising");
  app.add_option("--model", modelDir, "pocketsphinx model folder");
  std::string finals = "streaming";
  int partialEveryMs = 160;
  app.add_option("--finals", finals,
                 "streaming: words go out within the client's max_delay; utterance: each "
                 "utterance goes out whole at a pause")
      ->check(CLI::IsMember({"streaming", "utterance"}));
  app.add_option("--partial-every-ms", partialEveryMs,
                 "streaming: milliseconds of speech between partial hypotheses")
      ->check(CLI::Range(10, 10000));
  localsvc::ServerLimits limits;
  size_t maxSessions = 4;
  // The defaults come from ServerLimits itself, so a flag left out keeps its value. The options
  // are parsed as plain integers and turned back into durations after parsing.
  int handshakeMs = static_cast<int>(limits.handshake.count());
  int idleMs = static_cast<int>(limits.idle.count());
  app.add_option("--max-connections", limits.maxConnections, "connections served at once")
      ->check(CLI::Range(1, 10000));
  app.add_option("--max-sessions", maxSessions,
                 "recognition streams at once (each holds a decoder of tens of MB)")
      ->check(CLI::Range(1, 1000));
  app.add_option("--handshake-timeout-ms", handshakeMs,
                 "time a new connection has to finish its request")
      ->check(CLI::Range(1, 3600000));
  app.add_option("--idle-timeout-ms", idleMs,
                 "time a client may send nothing, or take nothing we send")
      ->check(CLI::Range(1, 3600000));
  localsvc::AccountOptions account;
  std::string accountScript;
  bool requireIssued = false;
  long long keyTTL = account.maxKeyTTL.count();
  app.add_option("--client-id", account.clientID, "the local account's WorkOS client identifier");
  app.add_option("--client-secret", account.clientSecret,
                 "the client secret authenticate requests must carry (default "
                 "$KELO_LOCALSVC_CLIENT_SECRET; none: any is accepted)");
  app.add_option("--max-key-ttl", keyTTL, "longest life of an issued real-time key, seconds")
      ->check(CLI::Range(1LL, 86400LL * 365));
  app.add_flag("--require-issued-keys", requireIssued,
               "/v2 accepts only keys the key endpoint issued (and --key)");
  app.add_option("--account-script", accountScript,
                 "cued answers of the account endpoints, used before their own behaviour");
  // Returns from main on --help or a bad option. Whatever depends on an option has to be worked
  // out below this line; above it the variables hold only their defaults.
  CLI11_PARSE(app, argc, argv);
  account.maxKeyTTL = std::chrono::seconds(keyTTL);
  // The command line wins over the environment, and an empty option counts as not given. This has
  // to come before the Account is built from these options.
  if (account.clientSecret.empty()) {
    if (const char* env = std::getenv("KELO_LOCALSVC_CLIENT_SECRET")) account.clientSecret = env;
  }
  auto accountSvc = std::make_shared<localsvc::Account>(account);
  if (!accountScript.empty()) {
    auto text = base::ReadFile(accountScript, 1 << 20);
    // A read error is passed on in the same result type as a parse error, so the one check below
    // reports both.
    auto cues = text ? localsvc::ParseCues(*text) : tl::unexpected(text.error());
    if (!cues) {
      std::fprintf(stderr, "kelo-localsvc: %s\n", cues.error().message().c_str());
      return 2;
    }
    accountSvc->AddCues(*cues);
  }
  limits.handshake = std::chrono::milliseconds(handshakeMs);
  limits.idle = std::chrono::milliseconds(idleMs);
  if (key.empty()) {
    if (const char* env = std::getenv("KELO_LOCALSVC_KEY")) key = env;
  }
  if (chatKey.empty()) {
    if (const char* env = std::getenv("KELO_LOCALSVC_CHAT_KEY")) chatKey = env;
  }

  // Signals are taken by one thread with sigwait; every other thread,
  // started below, inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // This must come before the first thread, which is warm. A thread started earlier would leave
  // the signals unblocked, and their default action would end the process without the orderly stop
  // below.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection the client has closed then fails with EPIPE instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  localsvc::RtOptions rt;
  rt.key = key;
  rt.streamingFinals = finals == "streaming";
  // At 16 kHz a millisecond is 16 samples: the default 160 ms gives 2560 samples, and the smallest
  // allowed value, 10 ms, gives 160.
  rt.partialEverySamples = static_cast<size_t>(partialEveryMs) * 16;
  if (requireIssued) {
    // The lambda holds its own reference, so the account lives as long as the route that asks it.
    rt.acceptKey = [accountSvc](std::string_view k) { return accountSvc->KeyValid(k); };
  }
  // Destroying a joinable thread terminates the process, so each return after warm has started
  // must join it first.
  std::thread warm;
  if (!scriptPath.empty()) {
    auto s = localsvc::LoadScript(scriptPath);
    if (!s) {
      std::fprintf(stderr, "kelo-localsvc: %s\n", s.error().message().c_str());
      return 2;
    }
    rt.script = std::move(*s);
  } else {
    // Create fails only for zero decoders, which the range of --max-sessions rules out. It does
    // not look at modelDir: a wrong folder shows up when a decoder is built.
    rt.pool = *localsvc::DecoderPool::Create(modelDir, maxSessions);
    // Serving need not wait for the model. With --max-sessions 1 this build takes the only slot,
    // and a stream arriving meanwhile waits in Acquire rather than getting ErrPoolBusy. If the
    // build fails the slot is freed, and the next Acquire tries again.
    warm = std::thread([pool = rt.pool] {
      // The line says when the first stream starts at once.
      if (auto st = pool->Warm(); !st) {
        base::Logf("recogniser: {}", st.error().message());
      } else {
        base::Logf("recogniser: ready");
      }
    });
  }

  auto chatCancel = base::WithCancel(base::Context::Background());
  const auto& chatStop = chatCancel.first;
  auto stopChat = chatCancel.second;
  localsvc::ChatOptions chat{.key = chatKey, .script = std::nullopt, .stop = chatStop};
  if (!chatScriptPath.empty()) {
    auto s = localsvc::LoadChatScript(chatScriptPath);
    if (!s) {
      std::fprintf(stderr, "kelo-localsvc: %s\n", s.error().message().c_str());
      if (warm.joinable()) warm.join();
      return 2;
    }
    chat.script = std::move(*s);
  }

  // Taken before rt is moved into the route, so that the stopper can still reach the flag.
  auto stop = rt.stop;
  localsvc::Server server(limits);
  server.HandleWebSocket("/v2", localsvc::RtRoute(std::move(rt)));
  server.Handle("/v1/chat/completions", localsvc::ChatHandler(std::move(chat)),
                localsvc::ChatError);
  accountSvc->Register(server);
  auto bound = server.Listen(static_cast<uint16_t>(port));
  if (!bound) {
    std::fprintf(stderr, "kelo-localsvc: %s\n", bound.error().message().c_str());
    if (warm.joinable()) warm.join();
    return 1;
  }
  std::printf("listening on ws://127.0.0.1:%u/v2\n", static_cast<unsigned>(*bound));
  // Serve blocks next, and stdout is fully buffered when it is a pipe; unflushed, the line would
  // not reach a program waiting for the port.
  std::fflush(stdout);

  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;
  // Captures main's locals by reference, which holds because main joins this thread before they go
  // out of scope.
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    base::Logf("stopping on signal {}", sig);
    // Whatever is still busy, even on the way out of the process, the stop
    // takes at most a few seconds.
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      base::Logf("stopped without finishing the way out");
      std::_Exit(0);
    }).detach();
    stop->store(true);
    stopChat();
    server.Shutdown();
    // A thread still loading a model or inside the recogniser cannot be
    // interrupted; the process ends without it rather than linger.
    std::unique_lock<std::mutex> l(doneMu);
    // The predicate covers a Serve that returned before this wait began, as well as spurious
    // wake-ups.
    if (!doneCv.wait_for(l, std::chrono::milliseconds(1500), [&] { return done; })) {
      base::Logf("stopped without waiting for busy connections");
      std::_Exit(0);
    }
  });
  server.Serve();
  // Joined before done is set, so a model still loading counts as busy and falls under the
  // stopper's 1500 ms limit.
  if (warm.joinable()) warm.join();
  {
    std::lock_guard<std::mutex> l(doneMu);
    // Set under the mutex, so the change cannot slip between the stopper's check and its sleep,
    // which would lose the notification.
    done = true;
  }
  doneCv.notify_all();
  stopper.join();
  return 0;
}
