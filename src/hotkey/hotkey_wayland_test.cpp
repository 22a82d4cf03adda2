// The push-to-talk key through real sway bindings on the headless sway
// desktop, pressed by a virtual keyboard the way a user presses it.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/channel.h"
#include "base/context.h"
#include "hotkey/hotkey_sway.h"
#include "support/process.h"
#include "support/wl_key_player.h"

namespace hotkey {
namespace {

using namespace std::chrono_literals;

class SwayKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto p = testsupport::WlKeyPlayer::Start(KELO_WLKEY);
    ASSERT_TRUE(p) << p.error().message();
    keys_ = p->release();
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(keys_);
    ASSERT_NE(std::getenv("SWAYSOCK"), nullptr);
    char tmpl[] = "/tmp/kelo-sway-keys.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<SwayBindings> bind() {
    auto b =
        SwayBindings::Create({.socket = "", .hotkey = DefaultKey(), .state_file = dir_ + "/bound"},
                             [this](const Event& e) { events_.TrySend(e); });
    EXPECT_TRUE(b) << b.error().message();
    return b ? std::move(*b) : nullptr;
  }
  // Plays "press Alt_R" and the like, each seen by the compositor on return.
  static void play(std::initializer_list<const char*> steps) {
    for (const char* s : steps) {
      ASSERT_TRUE(keys_->Step(s)) << s << ": " << keys_->LastReply();
    }
  }
  std::optional<Event> next(std::chrono::milliseconds wait = 10s) {
    return events_.ReceiveFor(wait);
  }

  void expectNoBinding();

  static inline testsupport::WlKeyPlayer* keys_ = nullptr;
  std::string dir_;
  base::Channel<Event> events_{64};
};

const Event kDown{61, kKeyDown, true}, kUp{61, kKeyUp, true};

TEST_F(SwayKeys, HoldAndTapArriveInOrder) {
  auto b = bind();
  ASSERT_TRUE(b);
  play({"press Alt_R"});
  EXPECT_EQ(next(), kDown);
  play({"release Alt_R", "tap Alt_R", "tap a"});
  for (const Event& want : {kUp, kDown, kUp}) EXPECT_EQ(next(), want);

  // Another key inside the hold: sway sends no release. The next press and
  // release of the key come through whole, and the controller ends the
  // session at that release (the press is ignored as busy).
  play({"press Alt_R", "tap a", "release Alt_R", "tap Alt_R"});
  for (const Event& want : {kDown, kDown, kUp}) EXPECT_EQ(next(), want);
  EXPECT_FALSE(next(50ms));
}

TEST_F(SwayKeys, RightAltIsHeardWhereTheLayoutMakesItAltGr) {
  auto b = bind();
  ASSERT_TRUE(b);
  // Right Alt's place, which gives ISO_Level3_Shift there.
  ASSERT_EQ(testsupport::RunCommand({KELO_WLKEY, "--layout", "de", "tap", "code:108"}), 0);
  EXPECT_EQ(next(), kDown);
  EXPECT_EQ(next(), kUp);
}

// Pressing the key, then a key bound to a marker of the test's own: none of
// the binding events before the marker may be ours.
void SwayKeys::expectNoBinding() {
  auto events = ConnectUnix(std::getenv("SWAYSOCK"));
  ASSERT_TRUE(events);
  auto sub = swayipc::Frame(swayipc::kSubscribe, R"(["binding"])");
  ASSERT_TRUE(WriteAll(events->get(), sub, After(5s)));
  ASSERT_TRUE(swayipc::Read(events->get(), After(5s), 5s));
  ASSERT_EQ(std::system("swaymsg -q 'bindsym --no-warn F12 nop kelo-test-end'"), 0);
  play({"tap Alt_R", "tap F12"});
  for (;;) {
    auto m = swayipc::Read(events->get(), After(10s), 5s);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(swayipc::BindingEventType(m->payload), std::nullopt) << m->payload;
    if (m->payload.find("kelo-test-end") != std::string::npos) break;
  }
  EXPECT_EQ(std::system("swaymsg -q 'unbindsym F12'"), 0);
}

TEST_F(SwayKeys, BindingsAreGoneOnceStopped) {
  bind().reset();
  expectNoBinding();
  EXPECT_FALSE(next(50ms));
}

TEST_F(SwayKeys, BindingsAreGoneWhenTheProcessIsKilled) {
  // The process that bound them is killed outright; what it leaves behind
  // ends in this test's hands.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto b = SwayBindings::Create({.socket = "", .hotkey = DefaultKey(), .state_file = ""},
                                  [](const Event&) {});
    (void)!write(ready[1], b ? "y" : "n", 1);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, 'y');
  // The one that cleans up after it, a child of its own.
  std::string children = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/task/" +
                                               std::to_string(pid) + "/children");
  ASSERT_FALSE(children.empty());
  const pid_t watchdog = std::stoi(children);
  kill(pid, SIGKILL);
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (pid_t p : {pid, watchdog}) {
    while (waitpid(p, nullptr, WNOHANG) == 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "process " << p << " did not end";
      std::this_thread::sleep_for(20ms);
    }
  }
  expectNoBinding();
}

}  // namespace
}  // namespace hotkey
