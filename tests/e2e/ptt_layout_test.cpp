// The push-to-talk controller with debug off on a German keyboard, where
// Right Alt is AltGr: characters typed with it are no dictation, and its
// second tap ends hands-free mode instead of counting as a typed key.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "e2e/line_process.h"
#include "support/layout.h"
#include "support/localsvc_child.h"
#include "support/process.h"
#include "support/test_window.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the key helper directly with an argument list, without a shell, and returns its result,
// which callers compare with 0. A "press" leaves the key down, so it needs a matching "release"; a
// "tap" needs none.
int xkey(int keycode, const char* action) {
  return testsupport::RunCommand({KELO_XKEY, std::to_string(keycode), action});
}

class PushToTalkLayout : public ::testing::Test {
 protected:
  // A failed assertion here ends the setup and skips the test body, but TearDown still runs. The
  // service must be up before the driver, which gets its URL as an argument.
  void SetUp() override {
    char tmpl[] = "/tmp/kelo-e2e-layout-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ / "home");
    auto svc = localsvc::Child::Start(KELO_LOCALSVC, {"--port", "0"});
    ASSERT_TRUE(svc.has_value()) << svc.error().message();
    svc_ = std::move(*svc);
    ASSERT_TRUE(svc_->WaitRecogniser()) << "the recogniser never became ready";
    driver_ = std::make_unique<e2e::LineProcess>(
        KELO_PTT_DRIVER, std::vector<std::string>{svc_->URL()},
        std::vector<std::pair<std::string, std::string>>{{"HOME", (dir_ / "home").string()}},
        (dir_ / "driver.err").string());
    // The listeners start inside the controller: press until a session records,
    // then end it with a hold.
    bool recording = false;
    // Up to 20 tries of one second each. An unheard press is released so that the next one is a
    // fresh press; the press that is heard leaves the key down for the hold below.
    for (int attempt = 0; attempt < 20 && !recording; ++attempt) {
      ASSERT_EQ(xkey(108, "press"), 0);
      recording = driver_->WaitLine("status: recording", 1s).has_value();
      if (!recording) {
        ASSERT_EQ(xkey(108, "release"), 0);
      }
    }
    ASSERT_TRUE(recording) << Log();
    // Long enough to count as a hold. A tap would switch to hands-free mode, and the release would
    // not bring the session back to idle.
    std::this_thread::sleep_for(400ms);
    ASSERT_EQ(xkey(108, "release"), 0);
    ASSERT_TRUE(driver_->WaitLine("status: idle", 30s)) << Log();
    // Leaves the warm-up session out of what NewStatuses returns.
    seen_ = driver_->printed().size();
  }
  // The driver goes before the service it talks to, and the directory last, since the driver's
  // error log is in it.
  void TearDown() override {
    driver_.reset();
    svc_.reset();
    testsupport::RemoveTree(dir_);
  }
  std::string Log() { return testsupport::ReadFile((dir_ / "driver.err").string()); }
  // The statuses printed since the last call.
  std::string NewStatuses() {
    // Wait for the closing status before calling this, or the tail may be incomplete. With nothing
    // new the offset equals the length and the result is empty.
    std::string s = driver_->printed().substr(seen_);
    seen_ = driver_->printed().size();
    return s;
  }

  fs::path dir_;
  std::unique_ptr<localsvc::Child> svc_;
  std::unique_ptr<e2e::LineProcess> driver_;
  // Byte offset into printed(): "status: recording\nstatus: idle\n" moves it on by 31.
  size_t seen_ = 0;
};

TEST_F(PushToTalkLayout, AltGrCharacterIsNoDictationOnGerman) {
  auto win = testsupport::TestWindow::Create("kelo-e2e-layout");
  ASSERT_TRUE(win.has_value()) << win.error().message();
  ASSERT_TRUE((*win)->SetEntryText(""));
  ASSERT_TRUE((*win)->FocusEntry());
  // The driver is already running under the previous layout when this one is set.
  testsupport::ScopedLayout de("de");
  ASSERT_TRUE(de.ok());

  // a@b: AltGr+Q is @ on a German keyboard.
  ASSERT_EQ(xkey(38, "tap"), 0);
  ASSERT_EQ(xkey(108, "press"), 0);
  ASSERT_EQ(xkey(24, "tap"), 0);
  ASSERT_EQ(xkey(108, "release"), 0);
  ASSERT_EQ(xkey(56, "tap"), 0);
  EXPECT_EQ((*win)->WaitEntryText("a@b"), "a@b") << "the keys keep their meaning";
  ASSERT_TRUE(driver_->WaitLine("status: idle", 10s)) << Log();
  EXPECT_EQ(NewStatuses(), "status: recording\nstatus: idle\n") << "no error, no alert";

  std::string log = Log();
  EXPECT_NE(log.find("[lifecycle] hotkey: Right Alt held with another key before any text was "
                     "typed — typing a character, not dictating; session ended quietly"),
            std::string::npos)
      << log;
  // Log() is not cut at seen_, so this covers the warm-up session too.
  EXPECT_EQ(log.find("hands-free mode on"), std::string::npos) << log;
  EXPECT_EQ(log.find("drift detected"), std::string::npos) << log;
}

TEST_F(PushToTalkLayout, SecondAltGrTapEndsHandsFreeOnGerman) {
  testsupport::ScopedLayout de("de");
  ASSERT_TRUE(de.ok());
  ASSERT_EQ(xkey(108, "tap"), 0);
  ASSERT_TRUE(driver_->WaitLine("status: recording", 10s)) << Log();
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(xkey(108, "tap"), 0);
  // No key is down by now, so it is the second tap that brings the session to idle, by way of
  // transcribing.
  ASSERT_TRUE(driver_->WaitLine("status: idle", 30s)) << Log();
  EXPECT_EQ(NewStatuses(), "status: recording\nstatus: transcribing\nstatus: idle\n");
  std::string log = Log();
  EXPECT_NE(log.find("[lifecycle] hands-free mode on (tap)"), std::string::npos) << log;
  EXPECT_NE(log.find("[lifecycle] hands-free mode off\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("drift detected"), std::string::npos) << log;
}

}  // namespace
