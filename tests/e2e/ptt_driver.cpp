// The push-to-talk controller as a program of its own, with debug off, for
// whole-program tests: `kelo-ptt-driver URL` types what is dictated into the
// focused window and prints each session status as "status: NAME" on
// standard output. It runs until it is stopped by a signal.
#include <cstdio>

#include "session/config.h"
#include "session/controller.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s ws://HOST:PORT/v2\n", argv[0]);
    return 2;
  }
  session::Config cfg;
  cfg.APIKey = [] { return std::string("local-test-key"); };
  cfg.RTURL = argv[1];
  cfg.Language = "en";
  cfg.FormattingMode = [] { return std::string("normal"); };
  cfg.OnStatus = [](const std::string& s) {
    std::printf("status: %s\n", s.c_str());
    std::fflush(stdout);
  };
  cfg.Debug = false;
  auto st = session::Run(cfg);
  if (!st) {
    std::fprintf(stderr, "controller: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
