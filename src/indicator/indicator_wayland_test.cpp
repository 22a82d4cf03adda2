// The indicator's layer surface on the headless sway desktop, seen in the
// compositor's own pixels (grim): on screen while a dictation runs, gone
// when idle, the focus untouched; and a compositor that dies or stops under
// it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "indicator/indicator.h"
#include "indicator/paint.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/private_sway.h"
#include "support/test_window.h"
#include "support/wl_key_player.h"

namespace indicator {
namespace {

using testsupport::Eventually;

// Runs cmd through the shell and returns what it wrote to standard output. The exit status is
// dropped, so callers judge a failure by the text: empty when popen fails or nothing was printed.
std::string output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// Parsed with exceptions off: text that is not JSON gives a discarded value instead of throwing.
nlohmann::json swaymsg(const std::string& type) {
  return nlohmann::json::parse(output("swaymsg -r -t " + type), nullptr, false);
}

// The focused output's rectangle in the layout.
Rect focusedOutput() {
  for (const auto& o : swaymsg("get_outputs")) {
    if (o.value("focused", false)) {
      const auto& r = o["rect"];
      return {r["x"], r["y"], r["width"], r["height"]};
    }
  }
  return {};
}

// The id of the first node marked focused, searched depth first with tiled children before
// floating ones. 0 stands for "none", which is how the recursion knows to go on to the next child.
int64_t focusedNode(const nlohmann::json& n) {
  if (n.value("focused", false)) return n["id"];
  for (const char* kids : {"nodes", "floating_nodes"}) {
    if (!n.contains(kids)) continue;
    for (const auto& c : n[kids]) {
      if (int64_t id = focusedNode(c); id != 0) return id;
    }
  }
  return 0;
}

// The screen's pixels in r as 0xffRRGGBB, empty when grim fails.
std::vector<uint32_t> grab(const Rect& r) {
  const std::string ppm =
      output("grim -t ppm -g '" + std::to_string(r.x) + "," + std::to_string(r.y) + " " +
             std::to_string(r.width) + "x" + std::to_string(r.height) + "' -");
  // "P6\n<w> <h>\n255\n" and then RGB triples.
  size_t pos = 0;
  // Each pass steps over one header field and the single separator behind it. For "P6\n300
  // 40\n255\n" pos goes 3, 7, 10, 14, and 14 is the first pixel byte.
  for (int fields = 0; fields < 4 && pos != std::string::npos; ++fields) {
    pos = ppm.find_first_of(" \n", pos);
    if (pos != std::string::npos) ++pos;
  }
  const size_t n = static_cast<size_t>(r.width) * static_cast<size_t>(r.height);
  // A cut-off image counts as a failure too; the loop below reads three bytes for each of the n
  // pixels.
  if (pos == std::string::npos || ppm.size() - pos < n * 3) return {};
  std::vector<uint32_t> px(n);
  for (size_t i = 0; i < n; ++i) {
    const auto* b = reinterpret_cast<const unsigned char*>(ppm.data() + pos + i * 3);
    // The picture has no alpha, so it is set to opaque to compare equal with the painter's pixels:
    // bytes 20 21 24 become 0xff202124.
    px[i] = 0xff000000u | uint32_t{b[0]} << 16 | uint32_t{b[1]} << 8 | b[2];
  }
  return px;
}

// Whether the indicator, as the painter draws it, is on screen at r.
bool onScreen(const Rect& r, State s, float level) {
  // The painter makes the expected frame in memory and the two must match pixel for pixel. One
  // differing level or state is enough for false, so callers poll it until the compositor has
  // shown the frame.
  const std::vector<uint32_t> got = grab(r);
  if (got.empty()) return false;
  std::vector<uint32_t> want(got.size());
  Paint({want.data(), r.width, r.height, r.width}, s, level);
  return got == want;
}

TEST(IndicatorWayland, ShowsAtTheBottomWhileADictationRunsAndNeverTakesTheFocus) {
  // A window is active only once the seat has a keyboard.
  auto keys = testsupport::WlKeyPlayer::Start(KELO_WLKEY);
  ASSERT_TRUE(keys) << keys.error().message();
  auto win = testsupport::TestWindow::Create();
  ASSERT_TRUE(win) << win.error().message();
  // Focus arrives some time after the window is made. Without the wait, the id kept below could be
  // 0 and the later comparisons would prove nothing.
  ASSERT_TRUE(Eventually<bool>([&] { return focusedNode(swaymsg("get_tree")) != 0; }, true));
  const int64_t focused = focusedNode(swaymsg("get_tree"));
  const Rect at = Place(focusedOutput());
  ASSERT_GT(at.width, 0);
  // Checked before anything is shown, so a broken grim is reported as such and not as a missing
  // indicator.
  ASSERT_FALSE(grab(at).empty()) << "grim cannot read the screen";

  Indicator ind(Mode::kAlways, NewWaylandSurface);
  ind.SetState(State::Recording);
  ind.SetLevel(0.5f);
  ind.Sync();
  EXPECT_TRUE(Eventually<bool>([&] { return onScreen(at, State::Recording, 0.5f); }, true))
      << "no indicator at the bottom centre";
  ind.SetLevel(1.0f);
  EXPECT_TRUE(Eventually<bool>([&] { return onScreen(at, State::Recording, 1.0f); }, true))
      << "the level bar does not follow";
  ind.SetState(State::Transcribing);
  // Only Recording has a level, so the other states are compared with -1.
  EXPECT_TRUE(Eventually<bool>([&] { return onScreen(at, State::Transcribing, -1); }, true));
  EXPECT_EQ(focusedNode(swaymsg("get_tree")), focused) << "the indicator took the focus";

  ind.SetState(State::Idle);
  ind.Sync();
  EXPECT_TRUE(Eventually<bool>([&] { return !onScreen(at, State::Transcribing, -1); }, true))
      << "still on screen while idle";
  // And back for the next dictation.
  ind.SetState(State::Polishing);
  EXPECT_TRUE(Eventually<bool>([&] { return onScreen(at, State::Polishing, -1); }, true));
  EXPECT_EQ(focusedNode(swaymsg("get_tree")), focused);
}

// Gives each test a sway of its own and points WAYLAND_DISPLAY at it, so that killing or stopping
// the compositor leaves the shared desktop alone.
class IndicatorWaylandCompositor : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("WAYLAND_DISPLAY");
    saved_ = old != nullptr ? old : "";
    sway_ = std::make_unique<testsupport::PrivateSway>();
    ASSERT_FALSE(sway_->Socket().empty());
    setenv("WAYLAND_DISPLAY", sway_->Socket().c_str(), 1);
  }
  void TearDown() override {
    sway_.reset();
    setenv("WAYLAND_DISPLAY", saved_.c_str(), 1);
  }
  std::string saved_;
  std::unique_ptr<testsupport::PrivateSway> sway_;
};

TEST_F(IndicatorWaylandCompositor, GoneIsLoggedAndTheNextDictationTriesAgain) {
  testsupport::LogCapture log;
  Indicator ind(Mode::kAlways, NewWaylandSurface);
  ind.SetState(State::Recording);
  ind.Sync();
  // SIGKILL closes the socket without any protocol goodbye, so the loss shows only as a failing
  // connection.
  kill(sway_->Pid(), SIGKILL);
  const std::string gone = "indicator: the display connection is gone";
  EXPECT_TRUE(Eventually<bool>([&] { return log.Has(gone); }, true)) << log.Text();
  ind.SetLevel(0.3f);
  ind.SetState(State::Idle);
  // A new dictation after the loss: connecting to the killed compositor fails, and that error has
  // to reach the log.
  ind.SetState(State::Recording);
  ind.Sync();
  EXPECT_TRUE(log.Has("indicator: cannot be shown: cannot connect to the Wayland compositor"))
      << log.Text();
}

TEST_F(IndicatorWaylandCompositor, StoppedHangsNothing) {
  {
    Indicator ind(Mode::kAlways, NewWaylandSurface);
    ind.SetState(State::Recording);
    ind.Sync();
    // Unlike a kill, a stop leaves the socket open: no error is reported, there is just no answer.
    kill(sway_->Pid(), SIGSTOP);
    // Frames the compositor never hands back, and state changes behind them.
    for (int i = 0; i < 300; ++i) ind.SetLevel(static_cast<float>(i % 100) / 100);
    ind.SetState(State::Transcribing);
    ind.SetState(State::Idle);
    ind.Sync();
  }
  // The kernel can still complete the connect for a stopped process, so it is the round trip in
  // Create that runs out of time. The indicator above must have been destroyed by now without
  // waiting for the compositor.
  auto made = NewWaylandSurface();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "the Wayland compositor did not answer within 2000 ms");
}

}  // namespace
}  // namespace indicator
