// The real `kelo debug` on the headless desktop with the local recognition
// service: Right Alt held through XTest while espeak-ng speaks into the
// virtual microphone; the printed text and the session file are checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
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

// Presses Right Alt until a session log in `logs` shows `marker`; the key
// stays down once it does. The listener starts just after the banner, so the
// first presses may go unheard.
bool pressUntilLogged(const fs::path& logs, const std::string& marker, int pollsPerPress) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (sh(KELO_XKEY " 108 press") != 0) return false;
    for (int i = 0; i < pollsPerPress; ++i) {
      std::this_thread::sleep_for(50ms);
      std::error_code ec;
      for (auto& e : fs::directory_iterator(logs, ec)) {
        if (e.path().extension() == ".log" && slurp(e.path()).find(marker) != std::string::npos) {
          return true;
        }
      }
    }
    if (sh(KELO_XKEY " 108 release") != 0) return false;
  }
  return false;
}

// Each test in a folder of its own whose settings ask for a log file per
// session (it shows when a press has started one, and each typed piece), with
// the local service and `kelo debug` on it.
class DebugDictation : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelo-e2e-XXXXXX";
    dir_ = mkdtemp(tmpl);
    home_ = dir_ / "home";
    fs::create_directories(home_ / ".config" / "kelo");
    std::ofstream(home_ / ".config" / "kelo" / ".debug") << "";
    logs_ = home_ / ".config" / "kelo" / "debug";
  }
  void TearDown() override {
    kelo_.reset();  // stopped before its folder goes
    svc_.reset();
    testsupport::RemoveTree(dir_);
  }

  // The service with svcArgs, then kelo debug on it, up to its banner.
  void start(std::vector<std::string> svcArgs = {}) {
    svcArgs.insert(svcArgs.begin(), {"--port", "0"});
    auto svc = localsvc::Child::Start(KELO_LOCALSVC, svcArgs);
    ASSERT_TRUE(svc.has_value()) << svc.error().message();
    svc_ = std::move(*svc);
    ASSERT_TRUE(svc_->WaitRecogniser()) << "the recogniser never became ready";
    kelo_ = std::make_unique<e2e::LineProcess>(
        KELO_BINARY, std::vector<std::string>{"debug", "--url", svc_->URL()},
        std::vector<std::pair<std::string, std::string>>{
            {"HOME", home_.string()},
            {"XDG_CONFIG_HOME", (home_ / ".config").string()},
            {"TALVERN_API_KEY", "local-test-key"}},
        (dir_ / "kelo.err").string());
    ASSERT_TRUE(kelo_->WaitLine("kelo debug — hold Right Alt to speak", 20s)) << err();
  }
  std::string err() { return slurp(dir_ / "kelo.err"); }

  fs::path dir_, home_, logs_;
  std::unique_ptr<localsvc::Child> svc_;
  std::unique_ptr<e2e::LineProcess> kelo_;
};

TEST_F(DebugDictation, SpokenSentenceIsPrintedAndRecorded) {
  fs::path speech = dir_ / "speech.wav";
  ASSERT_EQ(sh("espeak-ng -v en-us+klatt -s 150 -w " + (dir_ / "raw.wav").string() +
               " 'the quick brown fox jumps over the lazy dog'"),
            0);
  // A second of silence after the words: the user keeps holding the key while
  // the recogniser hears the end of the utterance.
  ASSERT_EQ(sh("sox " + (dir_ / "raw.wav").string() + " " + speech.string() + " pad 0 1"), 0);

  ASSERT_NO_FATAL_FAILURE(start());

  ASSERT_TRUE(pressUntilLogged(logs_, "[kelo] recording audio", 20)) << err();

  ASSERT_EQ(sh("paplay --latency-msec=20 --device=kelo_sink " + speech.string()), 0);
  ASSERT_EQ(sh(KELO_XKEY " 108 release"), 0);

  auto saved = kelo_->WaitLine("[debug] ", 60s);
  ASSERT_TRUE(saved) << kelo_->printed() << err();
  fs::path file = saved->substr(8);
  EXPECT_EQ(file.parent_path(), logs_);

  auto doc = nlohmann::json::parse(slurp(file));
  std::string injected = doc["injected"];
  ASSERT_FALSE(injected.empty()) << doc.dump(2);
  EXPECT_EQ(injected.back(), '.') << "the closing full stop";
  EXPECT_NE(injected.find("dog"), std::string::npos) << injected;
  // What the terminal shows is what the file records.
  EXPECT_NE(kelo_->printed().find("\n" + injected + "\n[debug] "), std::string::npos)
      << kelo_->printed();
  EXPECT_EQ(doc["mode"], "normal");
  EXPECT_EQ(doc["language"], "en");
  ASSERT_TRUE(doc["messages"].is_array());
  EXPECT_EQ(doc["messages"].back()["raw"]["message"], "EndOfTranscript");
  for (auto& m : doc["messages"]) {
    EXPECT_NE(m["raw"]["message"], "AudioAdded");
    EXPECT_NE(m["raw"]["message"], "RecognitionStarted");
  }
}

TEST_F(DebugDictation, CtrlCDuringASessionKeepsItsRecording) {
  ASSERT_NO_FATAL_FAILURE(start());

  // Held until the session is connected, then interrupted with the key down.
  ASSERT_TRUE(pressUntilLogged(logs_, "[kelo] inject: target app", 40)) << err();

  ASSERT_EQ(::kill(kelo_->Pid(), SIGINT), 0);
  auto saved = kelo_->WaitLine("[debug] ", 20s);
  sh(KELO_XKEY " 108 release");
  ASSERT_TRUE(saved) << kelo_->printed() << err();
  fs::path file = saved->substr(8);
  EXPECT_EQ(file.parent_path(), logs_);
  auto doc = nlohmann::json::parse(slurp(file), nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << slurp(file);
  EXPECT_EQ(doc["mode"], "normal");
  EXPECT_TRUE(doc.contains("injected"));
}

// With the local service's default (streaming finals), a long sentence
// spoken without pauses has its first words typed while it is still being
// spoken.
TEST_F(DebugDictation, FirstWordsAreTypedBeforeTheSpeechEnds) {
  // About ten seconds with no punctuation, so no pause.
  fs::path speech = dir_ / "speech.wav";
  ASSERT_EQ(sh("espeak-ng -v en-us+klatt -s 150 -w " + speech.string() +
               " 'the weather today is bright and clear with a gentle wind from the west and we "
               "expect the afternoon to stay warm until the evening brings a little rain over the "
               "hills and the valley'"),
            0);

  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(pressUntilLogged(logs_, "[kelo] recording audio", 20)) << err();

  auto player = testsupport::ChildProcess::Spawn(
      {"paplay", "--latency-msec=20", "--device=kelo_sink", speech.string()});
  ASSERT_TRUE(player) << player.error().message();
  // Which came first: a typed word, or the player's end. Only the order
  // counts, so a slow machine cannot fail it.
  bool typedWhileSpeaking = false;
  std::optional<int> played;
  for (int i = 0; i < 1200 && !played; ++i) {
    if (sessionLogs(logs_).find("inject: TypeText(") != std::string::npos) {
      typedWhileSpeaking = !(*player)->Wait(0ms).has_value();
      break;
    }
    played = (*player)->Wait(50ms);
  }
  if (!played) played = (*player)->Wait(60s);
  EXPECT_EQ(played.value_or(-1), 0) << "paplay";
  ASSERT_EQ(sh(KELO_XKEY " 108 release"), 0);
  auto saved = kelo_->WaitLine("[debug] ", 60s);
  ASSERT_TRUE(saved) << kelo_->printed() << err();

  // A sanitizer slows the whole pipeline beyond real time on a busy machine,
  // so there the order says nothing; the dictation itself is still checked.
#if defined(KELO_SANITIZED)
  (void)typedWhileSpeaking;
  EXPECT_NE(sessionLogs(logs_).find("inject: TypeText("), std::string::npos);
#else
  EXPECT_TRUE(typedWhileSpeaking) << sessionLogs(logs_);
#endif
}

}  // namespace
