// A push-to-talk key chosen during a dictation takes over once it ends,
// without a restart: the old key then starts nothing, the new one dictates.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/line_process.h"
#include "support/localsvc_child.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Shell;

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int sh(const std::string& cmd) { return Shell(cmd); }

// X keycodes of the evdev keymap.
constexpr int kRightAlt = 108, kF13 = 191;

TEST(HotkeySwitch, AKeyChosenDuringADictationDictatesAfterItWithoutARestart) {
  char tmpl[] = "/tmp/kelo-e2e-switch-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  fs::path home = dir / "home";
  fs::create_directories(home);
  auto svc = localsvc::Child::Start(KELO_LOCALSVC, {"--port", "0"});
  ASSERT_TRUE(svc.has_value()) << svc.error().message();
  const fs::path err = dir / "driver.err";
  e2e::LineProcess driver(
      KELO_PTT_DRIVER, {(*svc)->URL(), "--then-hotkey", "F13"},
      {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / ".config").string()}}, err.string());
  auto xkey = [](int code, const char* what) {
    return sh(std::string(KELO_XKEY) + " " + std::to_string(code) + " " + what);
  };

  // The listener starts inside the controller: press until a session records.
  bool recording = false;
  for (int attempt = 0; attempt < 20 && !recording; ++attempt) {
    ASSERT_EQ(xkey(kRightAlt, "press"), 0);
    recording = driver.WaitLine("status: recording", 1s).has_value();
    if (!recording) {
      ASSERT_EQ(xkey(kRightAlt, "release"), 0);
    }
  }
  ASSERT_TRUE(recording) << slurp(err);
  std::this_thread::sleep_for(400ms);  // a hold, not a tap
  ASSERT_EQ(xkey(kRightAlt, "release"), 0);
  ASSERT_TRUE(driver.WaitLine("status: idle", 60s)) << driver.printed() << slurp(err);

  bool switched = false;
  for (int i = 0; i < 200 && !switched; ++i) {
    switched = slurp(err).find("push-to-talk key is now F13") != std::string::npos;
    if (!switched) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(switched) << slurp(err);

  // Right Alt is an ordinary key now; F13 dictates.
  ASSERT_EQ(xkey(kRightAlt, "press"), 0);
  ASSERT_EQ(xkey(kRightAlt, "release"), 0);
  ASSERT_EQ(xkey(kF13, "press"), 0);
  ASSERT_TRUE(driver.WaitLine("status: recording", 10s)) << driver.printed() << slurp(err);
  std::this_thread::sleep_for(400ms);
  ASSERT_EQ(xkey(kF13, "release"), 0);
  ASSERT_TRUE(driver.WaitLine("status: idle", 60s)) << driver.printed() << slurp(err);
  EXPECT_EQ(driver.printed(),
            "status: recording\nstatus: transcribing\nstatus: idle\n"
            "status: recording\nstatus: transcribing\nstatus: idle\n")
      << "the Right Alt press after the switch started nothing";
  driver.Stop();
  testsupport::RemoveTree(dir);
}

}  // namespace
