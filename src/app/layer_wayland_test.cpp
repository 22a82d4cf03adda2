// `kelo debug` on the headless sway desktop chooses the Wayland layer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "e2e/line_process.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

TEST(DesktopLayer, DebugOnSwayUsesTheWaylandLayer) {
  char tmpl[] = "/tmp/kelo-layer-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  fs::create_directories(dir / "home" / ".config" / "kelo");
  {
    e2e::LineProcess kelo(KELO_BINARY, {"debug", "--url", "ws://127.0.0.1:1/v2"},
                          {{"HOME", (dir / "home").string()},
                           {"XDG_CONFIG_HOME", (dir / "home" / ".config").string()},
                           {"TALVERN_API_KEY", "k"}},
                          (dir / "kelo.err").string());
    EXPECT_TRUE(kelo.WaitLine("desktop layer: Wayland (wlroots)", std::chrono::seconds(20)))
        << kelo.printed() << testsupport::ReadFile((dir / "kelo.err").string());
    kelo.Stop();
  }
  fs::remove_all(dir);
}

}  // namespace
