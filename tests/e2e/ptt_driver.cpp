// The push-to-talk controller as a program of its own, with debug off, for
// whole-program tests: `kelo-ptt-driver URL [--polish-key KEY] [--polish-stream]`
// types what is dictated into the focused window and prints each session
// status as "status: NAME" on standard output. With a polish key, polish
// goes to OPENAI_BASE_URL. With --then-hotkey KEY, KEY is chosen as the
// push-to-talk key when the first session reports "idle", as a menu choice
// made during it would be. It runs until it is stopped by a signal.
#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "hotkey/hotkey.h"
#include "session/config.h"
#include "session/controller.h"

int main(int argc, char** argv) {
  std::string polishKey;
  bool polishStream = false;
  std::string thenHotkey;
  bool ok = argc >= 2;
  for (int i = 2; ok && i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--polish-key" && i + 1 < argc) {
      polishKey = argv[++i];
    } else if (a == "--then-hotkey" && i + 1 < argc) {
      thenHotkey = argv[++i];
    } else if (a == "--polish-stream") {
      polishStream = true;
    } else {
      ok = false;
    }
  }
  if (!ok) {
    std::fprintf(stderr, "usage: %s ws://HOST:PORT/v2 [--polish-key KEY] [--polish-stream]\n",
                 argv[0]);
    return 2;
  }
  session::Config cfg;
  cfg.APIKey = [] { return std::string("local-test-key"); };
  cfg.RTURL = argv[1];
  cfg.Language = [] { return std::string("en"); };
  cfg.FormattingMode = [] { return std::string("normal"); };
  cfg.HotkeyChoices = std::make_shared<base::Channel<hotkey::Key>>(1);
  std::optional<hotkey::Key> next;
  if (!thenHotkey.empty()) {
    auto k = hotkey::FindKey(thenHotkey);
    if (!k) {
      std::fprintf(stderr, "%s\n", k.error().message().c_str());
      return 2;
    }
    next = *k;
  }
  cfg.OnStatus = [choices = cfg.HotkeyChoices, next](const std::string& s) {
    std::printf("status: %s\n", s.c_str());
    std::fflush(stdout);
    if (next && s == "idle") choices->TrySend(*next);  // the first time only: it holds one
  };
  cfg.Debug = false;
  if (!polishKey.empty()) {
    cfg.PolishAPIKey = [polishKey] { return polishKey; };
    cfg.PolishStreaming = [polishStream] { return polishStream; };
  }
  // A stop by signal removes the key bindings first: left to the watchdog,
  // they could outlive a test that kills the whole process group.
  hotkey::StopOnSignal();
  auto st = session::Run(cfg);
  if (!st) {
    std::fprintf(stderr, "controller: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
