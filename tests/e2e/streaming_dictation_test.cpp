// The real `kelo debug` with the local recognition service on the headless
// desktop: a long sentence spoken without pauses shows its first words
// typed while it is still being spoken.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/line_process.h"
#include "support/child_process.h"
#include "support/localsvc_child.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int sh(const std::string& cmd) { return testsupport::Shell(cmd); }
std::string slurp(const fs::path& p) { return testsupport::ReadFile(p.string()); }

// The session logs in dir joined.
std::string sessionLogs(const fs::path& dir) {
  std::string all;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".log") all += slurp(e.path());
  }
  return all;
}

// Presses Right Alt until a session log shows it recording; the key stays
// down once it does. The listener starts just after the banner, so the first
// presses may go unheard.
bool pressUntilRecording(const fs::path& logs) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (sh(KELO_XKEY " 108 press") != 0) return false;
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(50ms);
      if (sessionLogs(logs).find("[kelo] recording audio") != std::string::npos) return true;
    }
    if (sh(KELO_XKEY " 108 release") != 0) return false;
  }
  return false;
}

TEST(StreamingDictation, FirstWordsAreTypedBeforeTheSpeechEnds) {
  char tmpl[] = "/tmp/kelo-e2e-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  fs::path home = dir / "home";
  fs::create_directories(home / ".config" / "kelo");
  // The marker file gives the session a log file that shows each typed piece.
  std::ofstream marker(home / ".config" / "kelo" / ".debug");

  // About ten seconds with no punctuation, so no pause.
  fs::path speech = dir / "speech.wav";
  ASSERT_EQ(sh("espeak-ng -v en-us+klatt -s 150 -w " + speech.string() +
               " 'the weather today is bright and clear with a gentle wind from the west and we "
               "expect the afternoon to stay warm until the evening brings a little rain over the "
               "hills and the valley'"),
            0);

  auto svc = localsvc::Child::Start(KELO_LOCALSVC, {"--port", "0", "--finals", "streaming"});
  ASSERT_TRUE(svc.has_value()) << svc.error().message();
  e2e::LineProcess kelo(KELO_BINARY, {"debug", "--url", (*svc)->URL()},
                        {{"HOME", home.string()},
                         {"XDG_CONFIG_HOME", (home / ".config").string()},
                         {"TALVERN_API_KEY", "local-test-key"}},
                        (dir / "kelo.err").string());
  ASSERT_TRUE(kelo.WaitLine("kelo debug — hold Right Alt to speak", 20s))
      << slurp(dir / "kelo.err");
  fs::path logs = home / ".config" / "kelo" / "debug";
  ASSERT_TRUE(pressUntilRecording(logs)) << slurp(dir / "kelo.err");

  auto player = testsupport::ChildProcess::Spawn(
      {"paplay", "--latency-msec=20", "--device=kelo_sink", speech.string()});
  ASSERT_TRUE(player) << player.error().message();
  // Which came first: a typed word, or the player's end. Only the order
  // counts, so a slow machine cannot fail it.
  bool typedWhileSpeaking = false;
  std::optional<int> played;
  for (int i = 0; i < 1200 && !played; ++i) {
    if (sessionLogs(logs).find("inject: TypeText(") != std::string::npos) {
      typedWhileSpeaking = !(*player)->Wait(0ms).has_value();
      break;
    }
    played = (*player)->Wait(50ms);
  }
  if (!played) played = (*player)->Wait(60s);
  EXPECT_EQ(played.value_or(-1), 0) << "paplay";
  ASSERT_EQ(sh(KELO_XKEY " 108 release"), 0);
  auto saved = kelo.WaitLine("[debug] ", 60s);
  ASSERT_TRUE(saved) << kelo.printed() << slurp(dir / "kelo.err");

  EXPECT_TRUE(typedWhileSpeaking) << sessionLogs(logs);
  testsupport::RemoveTree(dir);
}

}  // namespace
