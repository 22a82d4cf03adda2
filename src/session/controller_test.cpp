#include "session/controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace session {
namespace {

using namespace std::chrono_literals;

// A session that runs until the test finishes it, and remembers how the
// controller left it.
struct FakeSession {
  explicit FakeSession(base::Context c, std::atomic<bool>* d) : ctx(c), driftCancelled(d) {}
  base::Context ctx;
  std::atomic<bool>* driftCancelled;
  base::Event finish;
  base::Event returned;
};

enum class Op { Press, Release, Key, Drift, Finish };

struct Step {
  Op op;
  std::vector<std::string> lines;  // the log lines this step must produce, in order
  int arg = 0;                     // ms held before a Release; keycode|type for Key; kind for Drift
  int arg2 = 0;
};

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deps_.startHotkeys = [this]() -> base::Result<base::Channel<HotkeyEvent>*> {
      return &hotkeys_;
    };
    deps_.startDrift = [this]() -> base::Result<base::Channel<DriftEvent>*> { return &drifts_; };
    deps_.clock = &clock_;
    deps_.log = [this](const std::string& s) { ASSERT_TRUE(logs_.TrySend(s)); };
    deps_.runSession = [this](const base::Context& ctx, Classifier& c, std::atomic<bool>& drift,
                              const Config& cfg) {
      auto s = std::make_shared<FakeSession>(ctx, &drift);
      classifiers_.push_back(&c);
      EXPECT_EQ(cfg.Language, "en");
      started_.TrySend(s);
      s->finish.WaitFor(10s);
      s->returned.Close();
    };
    cfg_.Language = "en";
  }

  void TearDown() override {
    for (auto& s : sessions_) s->finish.Close();
    if (runner_.joinable()) {
      hotkeys_.Close();
      runner_.join();
    }
    // A controller that returns leaves its session running; let it end
    // before the test's state goes.
    for (auto& s : sessions_) EXPECT_TRUE(s->returned.WaitFor(10s));
  }

  void Start() {
    runner_ = std::thread([this] { result_ = RunWith(cfg_, deps_); });
    Expect({"[lifecycle] hotkey listener started — hold Right Alt (alt) to speak",
            "[lifecycle] drift detector started"});
  }

  void Expect(const std::vector<std::string>& lines) {
    for (const auto& want : lines) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
      auto got = logs_.Receive(ctx);
      cancel();
      ASSERT_TRUE(got.has_value()) << "missing log line: " << want;
      EXPECT_EQ(*got, want);
    }
  }

  void Play(const std::vector<Step>& steps) {
    for (const auto& st : steps) {
      switch (st.op) {
        case Op::Press:
          hotkeys_.TrySend({kHotkeyCode, kKeyDown});
          break;
        case Op::Release:
          clock_.Advance(std::chrono::milliseconds(st.arg));
          hotkeys_.TrySend({kHotkeyCode, kKeyUp});
          break;
        case Op::Key:
          hotkeys_.TrySend({st.arg, st.arg2});
          break;
        case Op::Drift:
          drifts_.TrySend({static_cast<drift::Kind>(st.arg)});
          if (st.lines.empty()) {
            // Nothing is logged for a drift with no session: wait until it is taken
            // so that it cannot overtake the next step.
            auto until = std::chrono::steady_clock::now() + 5s;
            while (drifts_.Size() > 0 && std::chrono::steady_clock::now() < until) {
              std::this_thread::yield();
            }
            ASSERT_EQ(drifts_.Size(), 0u);
          }
          break;
        case Op::Finish:
          ASSERT_FALSE(sessions_.empty());
          sessions_.back()->finish.Close();
          break;
      }
      Expect(st.lines);
      if (st.op == Op::Press && st.lines == Spawn()) {
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
        auto s = started_.Receive(ctx);
        cancel();
        ASSERT_TRUE(s.has_value()) << "no session started";
        sessions_.push_back(*s);
      }
    }
  }

  // The line of a press the controller acts on.
  static std::vector<std::string> Spawn() {
    return {"[lifecycle] hotkey: KeyDown (toggleMode=false inSession=false)",
            "[lifecycle] hotkey: spawning session goroutine"};
  }

  base::Channel<HotkeyEvent> hotkeys_{64};
  base::Channel<DriftEvent> drifts_{1};
  base::Channel<std::string> logs_{1024};
  base::Channel<std::shared_ptr<FakeSession>> started_{16};
  std::vector<std::shared_ptr<FakeSession>> sessions_;
  std::vector<Classifier*> classifiers_;
  base::FakeClock clock_;
  ControllerDeps deps_;
  Config cfg_;
  std::thread runner_;
  base::Status result_;
};

const std::string kBusy = "[lifecycle] hotkey: KeyDown ignored (busy)";

TEST_F(ControllerTest, HoldOf300msEndsAtRelease) {
  Start();
  Play({
      {Op::Press, Spawn()},
      {Op::Release,
       {"[lifecycle] hotkey: KeyUp (toggleMode=false inSession=true held=300ms)",
        "[lifecycle] session ended via key release"},
       300},
  });
  EXPECT_TRUE(sessions_[0]->ctx.WaitFor(5s));
  Play({{Op::Finish, {"[lifecycle] sessionDone fired (toggleMode=false)"}}});
}

TEST_F(ControllerTest, TapOf299msIsHandsFreeUntilSecondTap) {
  Start();
  Play({
      {Op::Press, Spawn()},
      {Op::Release,
       {"[lifecycle] hotkey: KeyUp (toggleMode=false inSession=true held=299ms)",
        "[lifecycle] hands-free mode on (tap)"},
       299},
  });
  EXPECT_FALSE(sessions_[0]->ctx.Done()) << "hands-free keeps recording";
  Play({
      {Op::Press, {"[lifecycle] hotkey: KeyDown (toggleMode=true inSession=true)", kBusy}},
      {Op::Release,
       {"[lifecycle] hotkey: KeyUp (toggleMode=true inSession=true held=399ms)",
        "[lifecycle] hands-free mode off"},
       100},
  });
  EXPECT_TRUE(sessions_[0]->ctx.WaitFor(5s));
  Play({
      {Op::Finish, {"[lifecycle] sessionDone fired (toggleMode=false)"}},
      {Op::Press, Spawn()},
  });
  EXPECT_EQ(sessions_.size(), 2u);
}

TEST_F(ControllerTest, PressWhileFinishingIsIgnoredAndItsTapEndsWithTheSession) {
  Start();
  Play({
      {Op::Press, Spawn()},
      {Op::Release,
       {"[lifecycle] hotkey: KeyUp (toggleMode=false inSession=true held=1s)",
        "[lifecycle] session ended via key release"},
       1000},
      {Op::Press, {"[lifecycle] hotkey: KeyDown (toggleMode=false inSession=true)", kBusy}},
      // held counts from the session's own press, so a long tail reads as a hold
      {Op::Release,
       {"[lifecycle] hotkey: KeyUp (toggleMode=false inSession=true held=2s)",
        "[lifecycle] session ended via key release"},
       1000},
      {Op::Finish, {"[lifecycle] sessionDone fired (toggleMode=false)"}},
      // a release with no session only logs
      {Op::Release,
       {"[lifecycle] hotkey: KeyUp (toggleMode=false inSession=false held=2.05s)"},
       50},
      {Op::Press, Spawn()},
      {Op::Release,
       {"[lifecycle] hotkey: KeyUp (toggleMode=false inSession=true held=2s)",
        "[lifecycle] session ended via key release"},
       2000},
      {Op::Press, {"[lifecycle] hotkey: KeyDown (toggleMode=false inSession=true)", kBusy}},
  });
  EXPECT_EQ(sessions_.size(), 2u);
}

TEST_F(ControllerTest, ShortTapDuringFinishingTurnsHandsFreeUntilDone) {
  Start();
  // Hands-free is entered on the release of a tap that comes soon enough
  // after the start press; sessionDone then leaves it.
  Play({
      {Op::Press, Spawn()},
      {Op::Drift, {"[lifecycle] drift detected (key) — cancelling session"}, drift::KindKey},
      {Op::Release,
       {"[lifecycle] hotkey: KeyUp (toggleMode=false inSession=true held=100ms)",
        "[lifecycle] hands-free mode on (tap)"},
       100},
      {Op::Finish,
       {"[lifecycle] sessionDone fired (toggleMode=true)",
        "[lifecycle] hands-free mode off (session ended)"}},
      {Op::Press, Spawn()},
  });
}

TEST_F(ControllerTest, DriftCancelsHandsFreeAtOnceAndNeverReachesTheNextSession) {
  Start();
  Play({
      {Op::Drift, {}, drift::KindMouse},  // no session: consumed
      {Op::Press, Spawn()},
      {Op::Release,
       {"[lifecycle] hotkey: KeyUp (toggleMode=false inSession=true held=50ms)",
        "[lifecycle] hands-free mode on (tap)"},
       50},
      {Op::Drift, {"[lifecycle] drift detected (focus) — cancelling session"}, drift::KindFocus},
  });
  EXPECT_TRUE(sessions_[0]->ctx.WaitFor(5s));
  EXPECT_TRUE(sessions_[0]->driftCancelled->load());
  Play({
      // hands-free is off, the session still counts as running until done
      {Op::Press, {"[lifecycle] hotkey: KeyDown (toggleMode=false inSession=true)", kBusy}},
      {Op::Drift, {"[lifecycle] drift detected (mouse) — cancelling session"}, drift::KindMouse},
      {Op::Finish, {"[lifecycle] sessionDone fired (toggleMode=false)"}},
      {Op::Press, Spawn()},
  });
  ASSERT_EQ(sessions_.size(), 2u);
  EXPECT_FALSE(sessions_[1]->driftCancelled->load());
  EXPECT_FALSE(sessions_[1]->ctx.Done());
  ASSERT_EQ(classifiers_.size(), 2u);
  EXPECT_EQ(classifiers_[0], classifiers_[1]) << "one classifier for the whole run";
}

TEST_F(ControllerTest, OtherKeysAndEventTypesChangeNothing) {
  Start();
  Play({
      {Op::Key, {}, 58, kKeyDown},     // Left Alt
      {Op::Key, {}, kHotkeyCode, 12},  // not a press or release
      {Op::Press, Spawn()},
      {Op::Key, {}, 58, kKeyUp},
      {Op::Key, {}, kHotkeyCode, 9},
      {Op::Release,
       {"[lifecycle] hotkey: KeyUp (toggleMode=false inSession=true held=400ms)",
        "[lifecycle] session ended via key release"},
       400},
  });
  EXPECT_EQ(sessions_.size(), 1u);
}

TEST_F(ControllerTest, ClosedHotkeyQueueCancelsTheSessionAndReturns) {
  Start();
  Play({{Op::Press, Spawn()}});
  hotkeys_.Close();
  Expect({"[lifecycle] hotkey channel closed, exiting run loop"});
  runner_.join();
  EXPECT_TRUE(result_.has_value());
  EXPECT_TRUE(sessions_[0]->ctx.WaitFor(5s));
  EXPECT_EQ(logs_.Size(), 0u);
}

TEST(Controller, ListenerFailuresAreReturnedUnchanged) {
  ControllerDeps deps;
  std::vector<std::string> lines;
  deps.log = [&](const std::string& s) { lines.push_back(s); };
  base::Channel<HotkeyEvent> hotkeys(64);
  deps.startHotkeys = []() -> base::Result<base::Channel<HotkeyEvent>*> {
    return base::Fail("hotkey: no XInput2");
  };
  deps.startDrift = []() -> base::Result<base::Channel<DriftEvent>*> {
    return base::Fail("drift: no XInput2");
  };
  auto r = RunWith(Config{}, deps);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "hotkey: no XInput2");
  EXPECT_TRUE(lines.empty());

  deps.startHotkeys = [&]() -> base::Result<base::Channel<HotkeyEvent>*> { return &hotkeys; };
  r = RunWith(Config{}, deps);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "drift: no XInput2");
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace session
