// kelo on the headless sway desktop: the Wayland layer is chosen, and input
// control is what the compositor offers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "e2e/line_process.h"
#include "support/child_process.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the kelo binary on the desktop session the test process inherits and judges it by the
// lines it prints. SetUp makes a fresh temporary home, and both tests point HOME and
// XDG_CONFIG_HOME into it, so the settings of whoever runs them play no part. TearDown deletes the
// tree, error log and fake browser included.
class DesktopLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelo-layer-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(home() / ".config" / "kelo");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path home() const { return dir_ / "home"; }

  fs::path dir_;
};

TEST_F(DesktopLayer, DebugOnSwayUsesTheWaylandLayer) {
  // The key comes from the environment, so the empty home needs no key file. The URL names this
  // machine, so the run does not depend on a recognition service.
  e2e::LineProcess kelo(KELO_BINARY, {"debug", "--url", "ws://127.0.0.1:1/v2"},
                        {{"HOME", home().string()},
                         {"XDG_CONFIG_HOME", (home() / ".config").string()},
                         {"TALVERN_API_KEY", "k"}},
                        (dir_ / "kelo.err").string());
  EXPECT_TRUE(kelo.WaitLine("desktop layer: Wayland (wlroots)", 20s))
      << kelo.printed() << testsupport::ReadFile((dir_ / "kelo.err").string());
  kelo.Stop();
}

TEST_F(DesktopLayer, TrayModeOnSwayHasInputControl) {
  // A browser whose user declines: the first start's sign-in ends at once,
  // and the tray goes on to check what it needs from the desktop.
  fs::create_directories(dir_ / "bin");
  std::ofstream(dir_ / "bin" / "xdg-open")
      << "#!/bin/sh\nexec python3 -c 'import sys, urllib.parse as p, urllib.request as r\n"
         "q = p.parse_qs(p.urlparse(sys.argv[1]).query)\n"
         "back = {\"error\": \"access_denied\", \"state\": q.get(\"state\", [\"\"])[0]}\n"
         "try: r.urlopen(q[\"redirect_uri\"][0] + \"?\" + p.urlencode(back), timeout=20)\n"
         "except Exception: pass' \"$1\"\n";
  // A stream creates the file without execute permission, and a program looked up through PATH
  // needs it.
  fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  testsupport::ChildProcess::Options o;
  // The fake folder comes first in PATH so its xdg-open wins; the rest stays because the script
  // needs python3.
  o.env = {{"HOME", home().string()},
           {"XDG_CONFIG_HOME", (home() / ".config").string()},
           {"PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
           {"KELO_APP_ID", "dev.kelo.Test.LayerWayland"}};
  o.out = testsupport::ChildProcess::Stream::Null;
  o.err = testsupport::ChildProcess::Stream::Lines;
  auto kelo = testsupport::ChildProcess::Spawn({KELO_BINARY, "start"}, o);
  ASSERT_TRUE(kelo.has_value()) << kelo.error().message();
  EXPECT_TRUE((*kelo)->WaitErrLine("[lifecycle] desktop layer: Wayland (wlroots)", 20s));
  auto perms = (*kelo)->WaitErrLine("[lifecycle] waitForPermissions:", 30s);
  ASSERT_TRUE(perms.has_value()) << "the tray never checked what it needs";
  // The test passes on a missing text, so the assertion above has to prove first that the line was
  // printed.
  EXPECT_EQ(perms->find("needsAccessibility=true"), std::string::npos) << *perms;
  (*kelo)->Stop(SIGTERM, 10s);
}

}  // namespace
