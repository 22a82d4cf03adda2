// kelo-localsvc: the outside services Kelo talks to, on 127.0.0.1.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/log.h"
#include "localsvc/recognizer.h"
#include "localsvc/rt_service.h"
#include "localsvc/script.h"
#include "localsvc/server.h"

int main(int argc, char** argv) {
  CLI::App app{"Kelo's local services: real-time recognition at /v2"};
  int port = 8765;
  std::string key, scriptPath, modelDir = "/usr/share/pocketsphinx/model/en-us";
  app.add_option("--port", port, "TCP port on 127.0.0.1; 0 picks a free one")
      ->check(CLI::Range(0, 65535));
  app.add_option("--key", key, "bearer key clients must present (default $KELO_LOCALSVC_KEY; "
                               "none: any key is accepted)");
  app.add_option("--script", scriptPath, "replay scripted replies instead of recognising");
  app.add_option("--model", modelDir, "pocketsphinx model folder");
  CLI11_PARSE(app, argc, argv);
  if (key.empty()) {
    if (const char* env = std::getenv("KELO_LOCALSVC_KEY")) key = env;
  }

  // Signals are taken by one thread with sigwait; every other thread,
  // started below, inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  localsvc::RtOptions rt;
  rt.key = key;
  std::thread warm;
  if (!scriptPath.empty()) {
    auto s = localsvc::LoadScript(scriptPath);
    if (!s) {
      std::fprintf(stderr, "kelo-localsvc: %s\n", s.error().message().c_str());
      return 2;
    }
    rt.script = std::move(*s);
  } else {
    rt.pool = *localsvc::DecoderPool::Create(modelDir);
    warm = std::thread([pool = rt.pool] {
      if (auto st = pool->Warm(); !st) base::Logf("recogniser: {}", st.error().message());
    });
  }

  localsvc::Server server;
  server.HandleWebSocket("/v2", localsvc::RtRoute(std::move(rt)));
  auto bound = server.Listen(static_cast<uint16_t>(port));
  if (!bound) {
    std::fprintf(stderr, "kelo-localsvc: %s\n", bound.error().message().c_str());
    if (warm.joinable()) warm.join();
    return 1;
  }
  std::printf("listening on ws://127.0.0.1:%u/v2\n", static_cast<unsigned>(*bound));
  std::fflush(stdout);

  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    base::Logf("stopping on signal {}", sig);
    server.Shutdown();
  });
  server.Serve();
  if (warm.joinable()) warm.join();
  stopper.join();
  return 0;
}
