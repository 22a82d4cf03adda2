// The push-to-talk controller with debug off on the headless desktop: Right
// Alt held through XTest while espeak-ng speaks into the virtual microphone,
// the local recognition service hearing it, and the words typed into a GTK
// entry, read back both through the window's own pipe and over AT-SPI.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ax/ax.h"
#include "e2e/line_process.h"
#include "support/localsvc_child.h"
#include "support/process.h"
#include "support/test_window.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int sh(const std::string& cmd) { return testsupport::Shell(cmd); }
std::string slurp(const fs::path& p) { return testsupport::ReadFile(p.string()); }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

TEST(PushToTalkTyping, SpokenSentenceIsTypedIntoTheFocusedEntry) {
  char tmpl[] = "/tmp/kelo-e2e-ptt-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  fs::path home = dir / "home";
  fs::create_directories(home);

  fs::path speech = dir / "speech.wav";
  ASSERT_EQ(sh("espeak-ng -v en-us+klatt -s 150 -w " + (dir / "raw.wav").string() +
               " 'the quick brown fox jumps over the lazy dog'"),
            0);
  // The recogniser errs on the opening words; the closing ones come through.
  // The user keeps holding the key for a second after the last word.
  ASSERT_EQ(sh("sox " + (dir / "raw.wav").string() + " " + speech.string() + " pad 0 1"), 0);

  auto win = testsupport::TestWindow::Create("kelo-e2e-target");
  ASSERT_TRUE(win.has_value()) << win.error().message();
  auto& w = **win;
  ASSERT_TRUE(w.SetEntryText(""));
  ASSERT_TRUE(w.FocusEntry());

  auto svc = localsvc::Child::Start(KELO_LOCALSVC, {"--port", "0"});
  ASSERT_TRUE(svc.has_value()) << svc.error().message();
  ASSERT_TRUE((*svc)->WaitRecogniser()) << "the recogniser never became ready";

  e2e::LineProcess driver(
      KELO_PTT_DRIVER, {(*svc)->URL()},
      {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / ".config").string()}},
      (dir / "driver.err").string());

  // The listener starts inside the controller: press until a session records.
  bool recording = false;
  for (int attempt = 0; attempt < 20 && !recording; ++attempt) {
    ASSERT_EQ(sh(KELO_XKEY " 108 press"), 0);
    recording = driver.WaitLine("status: recording", 1s).has_value();
    if (!recording) {
      ASSERT_EQ(sh(KELO_XKEY " 108 release"), 0);
    }
  }
  ASSERT_TRUE(recording) << slurp(dir / "driver.err");

  ASSERT_EQ(sh("paplay --latency-msec=20 --device=kelo_sink " + speech.string()), 0);
  ASSERT_EQ(sh(KELO_XKEY " 108 release"), 0);

  auto last = driver.WaitLine("status: idle", 60s);
  ASSERT_TRUE(last) << driver.printed() << slurp(dir / "driver.err");
  EXPECT_EQ(driver.printed(), "status: recording\nstatus: transcribing\nstatus: idle\n");

  // The keys have all been sent; the window may still be handling them.
  std::string typed;
  for (int i = 0; i < 100; ++i) {
    typed = w.EntryText();
    if (!typed.empty() && typed.back() == '.') break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(typed.empty()) << slurp(dir / "driver.err");
  EXPECT_EQ(typed.back(), '.') << "the closing full stop: " << typed;
  EXPECT_TRUE(std::isupper(static_cast<unsigned char>(typed.front()))) << typed;
  // The offline recogniser may mishear one word when the machine is slow (a
  // sanitizer build); two of three show the speech reached the window.
  int heard = 0;
  for (const char* word : {"over", "lazy", "dog"}) {
    if (lower(typed).find(word) != std::string::npos) ++heard;
  }
  EXPECT_GE(heard, 2) << typed;

  // What accessibility reads from the focused entry is what the window holds.
  auto [value, ok] = ax::ReadValue();
  ASSERT_TRUE(ok);
  EXPECT_EQ(value, typed);

  driver.Stop();
  testsupport::RemoveTree(dir);
}

}  // namespace
