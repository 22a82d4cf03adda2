// The real `kelo debug` on the headless desktop against a recognition service
// that never finishes and sends control characters in its words: each
// session ends with a line saying why, the next press starts a new one, and
// nothing reaches the terminal that the engine did not produce.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/line_process.h"
#include "support/hostile_server.h"
#include "support/process.h"
#include "support/rt_messages.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Hostile = testsupport::HostileServer;
using json = nlohmann::json;

long starts(const std::vector<std::string>& events) {
  long n = 0;
  for (auto& e : events) n += e.find("StartRecognition") != std::string::npos;
  return n;
}

TEST(HostileService, EverySessionEndsAndSaysWhy) {
  char tmpl[] = "/tmp/kelo-e2e-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  fs::path home = dir / "home";
  fs::create_directories(home / ".config" / "kelo");

  json words = {
      {"message", "AddTranscript"},
      {"results",
       {testsupport::RTWord("x", 0.1), testsupport::RTWord("\ntouch pwned\n", 0.4),
        testsupport::RTWord("\x1b]0;title\x07", 0.8), testsupport::RTWord("a\u202Eb", 1.0)}}};
  // Words while the key is held, then silence: no EndOfTranscript, ever.
  Hostile srv(
      {{{Hostile::On::Start,
         {Hostile::Text(R"({"message":"RecognitionStarted"})"), Hostile::Text(words.dump())}},
        {Hostile::On::End, {}, Hostile::Then::Hold}}});

  e2e::LineProcess kelo(KELO_BINARY, {"debug", "--url", srv.URL()},
                        {{"HOME", home.string()},
                         {"XDG_CONFIG_HOME", (home / ".config").string()},
                         {"TALVERN_API_KEY", "local-test-key"}},
                        (dir / "kelo.err").string());
  ASSERT_TRUE(kelo.WaitLine("kelo debug — hold Right Alt to speak", 20s))
      << testsupport::ReadFile((dir / "kelo.err").string());

  for (long session = 1; session <= 2; ++session) {
    SCOPED_TRACE(session);
    // The listener starts just after the banner: press until the service
    // hears from this session.
    bool started = false;
    for (int attempt = 0; attempt < 20 && !started; ++attempt) {
      ASSERT_EQ(testsupport::Shell(KELO_XKEY " 108 press"), 0);
      started = srv.WaitFor([&](auto& events) { return starts(events) >= session; }, 1s);
      if (!started) {
        ASSERT_EQ(testsupport::Shell(KELO_XKEY " 108 release"), 0);
      }
    }
    ASSERT_TRUE(started) << kelo.printed();
    std::this_thread::sleep_for(500ms);  // held, not a tap
    ASSERT_EQ(testsupport::Shell(KELO_XKEY " 108 release"), 0);
    // A new "[kelo] error" line for each session, whatever the service does.
    ASSERT_TRUE(kelo.WaitLine("[kelo] error: ", 30s)) << kelo.printed();
  }

  std::string out = kelo.printed();
  EXPECT_NE(out.find("X touch pwned"), std::string::npos) << out;
  EXPECT_EQ(out.find_first_of("\r\t\x1b\x07"), std::string::npos) << out;
  EXPECT_EQ(out.find("\u202E"), std::string::npos) << out;
  kelo.Stop();
  testsupport::RemoveTree(dir);
}

}  // namespace
