// Dictation on the headless sway: Right Alt pressed on a virtual keyboard and
// heard through the compositor's key bindings (or `kelo ptt` from another
// process) while espeak-ng speaks into the virtual microphone; the local
// recognition service hears it and the words are typed into a native GTK
// window, read back over AT-SPI.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "ax/ax.h"
#include "e2e/line_process.h"
#include "support/localsvc_child.h"
#include "support/process.h"
#include "support/test_window.h"
#include "support/wl_key_player.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int sh(const std::string& cmd) { return testsupport::Shell(cmd); }
std::string slurp(const fs::path& p) { return testsupport::ReadFile(p.string()); }

// How many of words text holds, ignoring case. The offline recogniser may
// mishear one word when the machine is busy; two of three show the speech
// came through.
int heard(std::string text, std::initializer_list<const char*> words) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return static_cast<int>(std::count_if(words.begin(), words.end(), [&](const char* w) {
    return text.find(w) != std::string::npos;
  }));
}

class WaylandDictation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The keyboard first: the headless seat has none until one exists, and a
    // window cannot be active without one.
    auto keys = testsupport::WlKeyPlayer::Start(KELO_WLKEY);
    ASSERT_TRUE(keys) << keys.error().message();
    keys_ = keys->release();
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(keys_);
    char tmpl[] = "/tmp/kelo-e2e-wl-XXXXXX";
    dir_ = mkdtemp(tmpl);
    home_ = dir_ / "home";
    fs::create_directories(home_ / ".config" / "kelo");
    speech_ = dir_ / "speech.wav";
    ASSERT_EQ(sh("espeak-ng -v en-us+klatt -s 150 -w " + (dir_ / "raw.wav").string() +
                 " 'the quick brown fox jumps over the lazy dog'"),
              0);
    // The user keeps holding the key for a second after the last word.
    ASSERT_EQ(sh("sox " + (dir_ / "raw.wav").string() + " " + speech_.string() + " pad 0 1"), 0);
    auto svc = localsvc::Child::Start(KELO_LOCALSVC, {"--port", "0"});
    ASSERT_TRUE(svc.has_value()) << svc.error().message();
    svc_ = std::move(*svc);
    ASSERT_TRUE(svc_->WaitRecogniser()) << "the recogniser never became ready";
    std::error_code ec;
    fs::remove(bindingsNote(), ec);
  }
  void TearDown() override {
    kelo_.reset();  // stopped before its folder goes
    svc_.reset();
    testsupport::RemoveTree(dir_);
  }

  static bool key(const std::string& step) { return keys_->Step(step); }

  // Where kelo notes the key it has bound, once sway has the bindings.
  static fs::path bindingsNote() {
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    return fs::path(run ? run : "/nonexistent") / "kelo" / "sway-bindings";
  }

  // Presses Right Alt until `started` shows that a session records; the key
  // stays down once it does. Never before kelo's bindings are in place: sway
  // 1.7 crashes when a binding it holds for a pressed key is replaced before
  // the release (the leftover of an earlier run, say).
  bool pressUntil(const std::function<bool()>& started) {
    for (int i = 0; i < 600 && !fs::exists(bindingsNote()); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    if (!fs::exists(bindingsNote())) return false;
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (!key("press Alt_R")) return false;
      if (started()) return true;
      if (!key("release Alt_R")) return false;
    }
    return false;
  }
  bool speak() {
    return sh("paplay --latency-msec=20 --device=kelo_sink " + speech_.string()) == 0;
  }
  std::string err(const char* file) { return slurp(dir_ / file); }
  std::vector<std::pair<std::string, std::string>> env() {
    return {{"HOME", home_.string()},
            {"XDG_CONFIG_HOME", (home_ / ".config").string()},
            {"TALVERN_API_KEY", "local-test-key"}};
  }

  static inline testsupport::WlKeyPlayer* keys_ = nullptr;
  fs::path dir_, home_, speech_;
  std::unique_ptr<localsvc::Child> svc_;
  std::unique_ptr<e2e::LineProcess> kelo_;
};

// What is typed after before, once it ends a sentence.
std::string typedAfter(testsupport::TestWindow& w, const std::string& before) {
  std::string text;
  for (int i = 0; i < 100; ++i) {
    text = w.EntryText();
    if (text.size() > before.size() && text.back() == '.') break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(text.rfind(before, 0), 0u) << "the words go on where the last ones ended: " << text;
  return text.size() > before.size() ? text.substr(before.size()) : "";
}

// The recogniser may mishear a whole sentence when the machine is busy: each
// way of dictating gets a second try at the words, never at the rest.
constexpr int kTries = 2;

TEST_F(WaylandDictation, HeldKeyAndKeloPttTypeTheSpokenSentence) {
  auto win = testsupport::TestWindow::Create("kelo-e2e-wayland");
  ASSERT_TRUE(win.has_value()) << win.error().message();
  auto& w = **win;
  ASSERT_TRUE(w.SetEntryText(""));
  ASSERT_TRUE(w.FocusEntry());

  kelo_ = std::make_unique<e2e::LineProcess>(KELO_PTT_DRIVER, std::vector<std::string>{svc_->URL()},
                                             env(), (dir_ / "driver.err").string());
  const std::string oneSession = "status: recording\nstatus: transcribing\nstatus: idle\n";
  auto ended = [&] {
    ASSERT_TRUE(kelo_->WaitLine("status: idle", 60s)) << kelo_->printed() << err("driver.err");
    const std::string& p = kelo_->printed();
    EXPECT_EQ(p.substr(p.size() - std::min(p.size(), oneSession.size())), oneSession) << p;
  };

  // Held through sway's binding.
  std::string typed, part;
  for (int t = 0; t < kTries && heard(part, {"over", "lazy", "dog"}) < 2; ++t) {
    ASSERT_TRUE(pressUntil([&] { return kelo_->WaitLine("status: recording", 1s).has_value(); }))
        << keys_->LastReply() << "\n"
        << err("driver.err");
    ASSERT_TRUE(speak());
    ASSERT_TRUE(key("release Alt_R"));
    ASSERT_NO_FATAL_FAILURE(ended());
    part = typedAfter(w, typed);
    typed += part;
    ASSERT_FALSE(part.empty()) << err("driver.err");
  }
  EXPECT_GE(heard(part, {"over", "lazy", "dog"}), 2) << typed;
  // What accessibility reads from the focused entry is what the window holds.
  auto [value, ok] = ax::ReadValue();
  ASSERT_TRUE(ok);
  EXPECT_EQ(value, typed);

  // Hands-free through `kelo ptt` from another process: a tap starts, a
  // second tap ends.
  part.clear();
  for (int t = 0; t < kTries && heard(part, {"over", "lazy", "dog"}) < 2; ++t) {
    ASSERT_EQ(sh(KELO_BINARY " ptt toggle"), 0);
    ASSERT_TRUE(kelo_->WaitLine("status: recording", 10s)) << err("driver.err");
    ASSERT_TRUE(speak());
    ASSERT_EQ(sh(KELO_BINARY " ptt toggle"), 0);
    ASSERT_NO_FATAL_FAILURE(ended());
    part = typedAfter(w, typed);
    typed += part;
  }
  EXPECT_GE(heard(part, {"over", "lazy", "dog"}), 2) << typed;
}

TEST_F(WaylandDictation, DebugPrintsTheSentenceAndCtrlCRemovesTheBindings) {
  // A log file per session: it shows when a press has started one.
  std::ofstream(home_ / ".config" / "kelo" / ".debug") << "";
  const fs::path logs = home_ / ".config" / "kelo" / "debug";
  kelo_ = std::make_unique<e2e::LineProcess>(
      KELO_BINARY, std::vector<std::string>{"debug", "--url", svc_->URL()}, env(),
      (dir_ / "kelo.err").string());
  ASSERT_TRUE(kelo_->WaitLine("kelo debug — hold Right Alt to speak", 20s)) << err("kelo.err");
  auto recording = [&] {
    for (int i = 0; i < 20; ++i) {
      std::error_code ec;
      for (auto& e : fs::directory_iterator(logs, ec)) {
        if (slurp(e.path()).find("[kelo] recording audio") != std::string::npos) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  std::string injected;
  for (int t = 0; t < kTries && heard(injected, {"over", "lazy", "dog"}) < 2; ++t) {
    ASSERT_TRUE(pressUntil(recording)) << keys_->LastReply() << "\n" << err("kelo.err");
    ASSERT_TRUE(speak());
    ASSERT_TRUE(key("release Alt_R"));
    auto saved = kelo_->WaitLine("[debug] ", 60s);
    ASSERT_TRUE(saved) << kelo_->printed() << err("kelo.err");
    auto doc = nlohmann::json::parse(slurp(saved->substr(8)), nullptr, false);
    ASSERT_TRUE(doc.is_object());
    injected = doc.value("injected", "");
    // The next press must start a session of its own.
    for (auto& e : fs::directory_iterator(logs)) fs::rename(e.path(), dir_ / e.path().filename());
  }
  EXPECT_GE(heard(injected, {"over", "lazy", "dog"}), 2) << injected;

  // Ctrl-C: the key is the user's again. (sway refuses to remove a binding
  // it does not have.)
  kelo_->Stop();
  EXPECT_NE(sh("swaymsg -q 'unbindsym --release Alt_R'"), 0);
  EXPECT_NE(sh("swaymsg -q 'unbindsym --no-repeat Alt_R'"), 0);
}

}  // namespace
