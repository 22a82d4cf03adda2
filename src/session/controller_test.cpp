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
  FakeSession(base::Context c, std::atomic<bool>* d, ChordGate* g)
      : ctx(std::move(c)), driftCancelled(d), chord(g) {}
  base::Context ctx;
  std::atomic<bool>* driftCancelled;
  ChordGate* chord;
  base::Event finish;
  base::Event returned;
};

enum class Op { Press, Release, Key, Drift, Finish };

struct Step {
  Op op;
  std::vector<std::string> lines;  // the log lines this step must produce, in order
  int arg = 0;                     // ms held before a Release; keycode|type for Key; kind for Drift
  int arg2 = 0;
  bool modifier = false;  // for Key
};

constexpr int kQ = 12;  // the virtual keycode of the key right of Tab

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deps_.StartHotkeys = [this]() -> base::Result<base::Channel<HotkeyEvent>*> {
      return &hotkeys_;
    };
    deps_.StartDrift = [this]() -> base::Result<base::Channel<DriftEvent>*> { return &drifts_; };
    deps_.Clock = &clock_;
    deps_.Log = [this](const std::string& s) { ASSERT_TRUE(logs_.TrySend(s)); };
    deps_.RunSession = [this](const base::Context& ctx, Classifier& c, std::atomic<bool>& drift,
                              ChordGate& chord, const Config& cfg) {
      auto s = std::make_shared<FakeSession>(ctx, &drift, &chord);
      classifiers_.push_back(&c);
      EXPECT_EQ(cfg.Language(), "en");
      started_.TrySend(s);
      s->finish.WaitFor(10s);
      s->returned.Close();
    };
    cfg_.Language = [] { return std::string("en"); };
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

  void Start(const std::string& spoken = "Right Alt (alt)") {
    runner_ = std::thread([this] { result_ = RunWith(cfg_, deps_); });
    Expect({"[lifecycle] hotkey listener started — hold " + spoken + " to speak",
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
          hotkeys_.TrySend({cfg_.Hotkey.Keycode(), kKeyDown, true});
          break;
        case Op::Release:
          clock_.Advance(std::chrono::milliseconds(st.arg));
          hotkeys_.TrySend({cfg_.Hotkey.Keycode(), kKeyUp, true});
          break;
        case Op::Key:
          hotkeys_.TrySend({st.arg, st.arg2, st.modifier});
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
  base::Result<void> result_;
};

const std::string kBusy = "[lifecycle] hotkey: KeyDown ignored (busy)";
const std::string kChord =
    "[lifecycle] hotkey: Right Alt held with another key before any text was typed — typing a "
    "character, not dictating; session ended quietly";
const int kHotkeyCode = hotkey::kRightAlt;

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

// A press while the session winds down tells it to stop typing (its polish
// answer); one that ends hands-free recording, or a chord, does not.
TEST_F(ControllerTest, PressWhileFinishingInterruptsTheSession) {
  Start();
  Play({{Op::Press, Spawn()},
        {Op::Release,
         {"[lifecycle] hotkey: KeyUp (toggleMode=false inSession=true held=100ms)",
          "[lifecycle] hands-free mode on (tap)"},
         100},
        {Op::Press, {"[lifecycle] hotkey: KeyDown (toggleMode=true inSession=true)", kBusy}}});
  ASSERT_EQ(sessions_.size(), 1u);
  EXPECT_FALSE(sessions_[0]->chord->Interrupted()) << "the press that ends hands-free mode";
  Play({{Op::Release,
         {"[lifecycle] hotkey: KeyUp (toggleMode=true inSession=true held=1s)",
          "[lifecycle] hands-free mode off"},
         900}});
  EXPECT_FALSE(sessions_[0]->chord->Interrupted());
  Play({{Op::Press, {"[lifecycle] hotkey: KeyDown (toggleMode=false inSession=true)", kBusy}}});
  EXPECT_TRUE(sessions_[0]->chord->Interrupted());
}

TEST_F(ControllerTest, ShortTapDuringFinishingTurnsHandsFreeUntilDone) {
  Start();
  // Hands-free is entered on the release of a tap that comes soon enough
  // after the start press; sessionDone then leaves it.
  Play({
      {Op::Press, Spawn()},
      {Op::Drift, {"[lifecycle] drift detected (mouse) — cancelling session"}, drift::KindMouse},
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

// AltGr+Q types @ on a German keyboard: a key inside the held hotkey before
// anything was typed ends the session quietly, and the quick release that
// follows is neither a tap (hands-free) nor a hold. The chord's key reaches
// the controller twice, from the hotkey listener and as drift, in either order.
TEST_F(ControllerTest, ChordBeforeAnyTextEndsQuietlyAndIsNeitherTapNorHold) {
  Start();
  for (bool driftFirst : {false, true}) {
    SCOPED_TRACE(driftFirst ? "drift first" : "key first");
    std::vector<Step> chord = {{Op::Key, {kChord}, kQ, kKeyDown}, {Op::Drift, {}, drift::KindKey}};
    if (driftFirst) chord = {{Op::Drift, {kChord}, drift::KindKey}, {Op::Key, {}, kQ, kKeyDown}};
    Play({{Op::Press, Spawn()}});
    Play(chord);
    Play({
        {Op::Key, {}, kQ, kKeyUp},
        {Op::Key, {}, kQ, kKeyDown},  // @@: the session is already ending
        {Op::Drift, {}, drift::KindKey},
    });
    auto& s = sessions_.back();
    EXPECT_TRUE(s->ctx.WaitFor(5s));
    EXPECT_TRUE(s->chord->Chord());
    EXPECT_FALSE(s->driftCancelled->load()) << "no error for a chord";
    EXPECT_FALSE(s->chord->Output()) << "nothing may be typed after it";
    Play({
        {Op::Release,
         {"[lifecycle] hotkey: KeyUp (toggleMode=false inSession=true held=80ms)"},
         80},
        {Op::Finish, {"[lifecycle] sessionDone fired (toggleMode=false)"}},
    });
  }
  Play({{Op::Press, Spawn()}});  // the next press dictates as usual
  EXPECT_FALSE(sessions_.back()->chord->Chord());
}

TEST_F(ControllerTest, KeysThatAreNoChord) {
  Start();
  Play({
      // a plain key with no hotkey held
      {Op::Key, {}, kQ, kKeyDown},
      {Op::Press, Spawn()},
      // a modifier inside the hotkey (Shift): still a dictation
      {Op::Key, {}, 56, kKeyDown, true},
      {Op::Key, {}, 56, kKeyUp, true},
      {Op::Release,
       {"[lifecycle] hotkey: KeyUp (toggleMode=false inSession=true held=50ms)",
        "[lifecycle] hands-free mode on (tap)"},
       50},
      // hands-free, key up: typing elsewhere is drift
      {Op::Key, {}, kQ, kKeyDown},
      {Op::Drift, {"[lifecycle] drift detected (key) — cancelling session"}, drift::KindKey},
  });
  EXPECT_TRUE(sessions_[0]->ctx.WaitFor(5s));
  EXPECT_FALSE(sessions_[0]->chord->Chord());
  EXPECT_TRUE(sessions_[0]->driftCancelled->load());
  Play({
      {Op::Finish, {"[lifecycle] sessionDone fired (toggleMode=false)"}},
      {Op::Press, Spawn()},
  });
  // Once text is out, a key inside the hotkey is drift as any other.
  ASSERT_TRUE(sessions_[1]->chord->Output());
  Play({
      {Op::Key, {}, kQ, kKeyDown},
      {Op::Drift, {"[lifecycle] drift detected (key) — cancelling session"}, drift::KindKey},
      {Op::Release,
       {"[lifecycle] hotkey: KeyUp (toggleMode=false inSession=true held=60ms)",
        "[lifecycle] hands-free mode on (tap)"},
       60},
  });
  EXPECT_TRUE(sessions_[1]->ctx.WaitFor(5s));
  EXPECT_FALSE(sessions_[1]->chord->Chord());
  EXPECT_TRUE(sessions_[1]->driftCancelled->load());
}

// The press that ends hands-free mode, with a key inside it before anything
// was typed, is a chord too: the session ends quietly at once.
TEST_F(ControllerTest, ChordOnTheHandsFreeSecondPress) {
  Start();
  Play({
      {Op::Press, Spawn()},
      {Op::Release,
       {"[lifecycle] hotkey: KeyUp (toggleMode=false inSession=true held=40ms)",
        "[lifecycle] hands-free mode on (tap)"},
       40},
      {Op::Press, {"[lifecycle] hotkey: KeyDown (toggleMode=true inSession=true)", kBusy}},
      {Op::Key, {kChord}, kQ, kKeyDown},
      {Op::Release, {"[lifecycle] hotkey: KeyUp (toggleMode=false inSession=true held=90ms)"}, 50},
  });
  EXPECT_TRUE(sessions_[0]->ctx.WaitFor(5s));
  EXPECT_TRUE(sessions_[0]->chord->Chord());  // read while the controller still holds it
  Play({{Op::Finish, {"[lifecycle] sessionDone fired (toggleMode=false)"}}});
}

TEST_F(ControllerTest, TheChosenHotkeyIsTheOneThatCounts) {
  auto f13 = hotkey::FindKey("F13");
  ASSERT_TRUE(f13);
  cfg_.Hotkey = *f13;
  Start("F13");
  Play({
      {Op::Key, {}, kHotkeyCode, kKeyDown, true},  // Right Alt is just a modifier now
      {Op::Key, {}, kHotkeyCode, kKeyUp, true},
      {Op::Press, Spawn()},
      {Op::Key, {}, kHotkeyCode, kKeyDown, true},  // AltGr held with F13: no chord
      {Op::Key,
       {"[lifecycle] hotkey: F13 held with another key before any text was typed — typing a "
        "character, not dictating; session ended quietly"},
       kQ,
       kKeyDown},
      {Op::Release, {"[lifecycle] hotkey: KeyUp (toggleMode=false inSession=true held=30ms)"}, 30},
  });
  EXPECT_EQ(sessions_.size(), 1u);
}

// A key chosen while a dictation runs waits for its end; from then on the new
// key dictates and the old one is just a modifier.
TEST_F(ControllerTest, AKeyChosenDuringADictationTakesOverAfterIt) {
  auto f13 = hotkey::FindKey("F13");
  ASSERT_TRUE(f13);
  auto choices = std::make_shared<base::Channel<hotkey::Key>>(4);
  base::Channel<std::string> switched(4), told(4);
  cfg_.HotkeyChoices = choices;
  cfg_.OnHotkeySwitch = [&](const hotkey::Key& k) { told.TrySend(std::string(k.Name)); };
  deps_.SwitchHotkey = [&](const hotkey::Key& k) -> base::Result<void> {
    switched.TrySend(std::string(k.Name));
    return base::Ok();
  };
  Start();
  Play({{Op::Press, Spawn()}});
  ASSERT_TRUE(choices->TrySend(*f13));
  Expect({"[lifecycle] hotkey: F13 chosen — it takes over once this dictation is over"});
  Play({
      {Op::Release,
       {"[lifecycle] hotkey: KeyUp (toggleMode=false inSession=true held=1s)",
        "[lifecycle] session ended via key release"},
       1000},
      {Op::Finish,
       {"[lifecycle] sessionDone fired (toggleMode=false)",
        "[lifecycle] hotkey: push-to-talk key is now F13 — hold F13 to speak"}},
  });
  EXPECT_EQ(switched.TryReceive().value, std::optional<std::string>("F13"));
  EXPECT_EQ(told.TryReceive().value, std::optional<std::string>("F13"));
  EXPECT_EQ(switched.Size(), 0u) << "switched once, after the dictation";

  cfg_.Hotkey = *f13;  // what Play presses from now on
  Play({
      {Op::Key, {}, kHotkeyCode, kKeyDown, true},
      {Op::Key, {}, kHotkeyCode, kKeyUp, true},
      {Op::Press, Spawn()},
  });
  EXPECT_EQ(sessions_.size(), 2u);
}

// Switching may fail (sway refuses the binding): the old key stays, and says so.
TEST_F(ControllerTest, AKeyThatCannotBeBoundLeavesTheOldOne) {
  auto pause = hotkey::FindKey("Pause");
  ASSERT_TRUE(pause);
  auto choices = std::make_shared<base::Channel<hotkey::Key>>(4);
  cfg_.HotkeyChoices = choices;
  deps_.SwitchHotkey = [](const hotkey::Key&) -> base::Result<void> {
    return base::Fail("sway refused");
  };
  Start();
  ASSERT_TRUE(choices->TrySend(*pause));
  Expect({"[lifecycle] hotkey: switching to Pause failed — sway refused; Right Alt stays the key"});
  Play({{Op::Press, Spawn()}});
}

// The session's first output and the controller's chord race on two threads:
// one of them wins, never both, and the loser sees it.
TEST(ChordGate, EitherTextOrChordNeverBoth) {
  for (int i = 0; i < 200; ++i) {
    ChordGate gate;
    std::atomic<bool> typed{false}, chord{false};
    std::thread session([&] { typed = gate.Output() && gate.Output(); });
    std::thread controller([&] { chord = gate.EndAsChord(); });
    session.join();
    controller.join();
    ASSERT_NE(typed.load(), chord.load()) << "round " << i;
    EXPECT_EQ(gate.Chord(), chord.load());
  }
}

TEST(Controller, ListenerFailuresAreReturnedUnchanged) {
  ControllerDeps deps;
  std::vector<std::string> lines;
  deps.Log = [&](const std::string& s) { lines.push_back(s); };
  base::Channel<HotkeyEvent> hotkeys(64);
  deps.StartHotkeys = []() -> base::Result<base::Channel<HotkeyEvent>*> {
    return base::Fail("hotkey: no XInput2");
  };
  deps.StartDrift = []() -> base::Result<base::Channel<DriftEvent>*> {
    return base::Fail("drift: no XInput2");
  };
  auto r = RunWith(Config{}, deps);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "hotkey: no XInput2");
  EXPECT_TRUE(lines.empty());

  deps.StartHotkeys = [&]() -> base::Result<base::Channel<HotkeyEvent>*> { return &hotkeys; };
  r = RunWith(Config{}, deps);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "drift: no XInput2");
  EXPECT_EQ(lines.size(), 1u);
}

// Typing a dictation again waits for no one and no one waits for it: it is
// refused while a dictation runs, presses are ignored while it types, and
// drift stops it.
TEST_F(ControllerTest, TypingADictationAgainTakesTheControllerOnlyWhenIdle) {
  base::Channel<TypeRequest> requests(1);
  base::Channel<std::string> typed(4);
  base::Event release;
  std::atomic<bool>* typingDrift = nullptr;
  deps_.TypeRequests = &requests;
  deps_.TypeText = [&](std::atomic<bool>& drift, const std::string& text) {
    typingDrift = &drift;
    typed.TrySend(text);
    release.WaitFor(10s);
  };
  auto ask = [&](std::string text) {
    auto reply = std::make_shared<base::Channel<std::string>>(1);
    EXPECT_TRUE(requests.Send(base::Context::Background(), TypeRequest{std::move(text), reply}));
    return reply->ReceiveFor(10s).value_or("no reply");
  };
  Start();
  Play({{Op::Press, Spawn()}});
  EXPECT_EQ(ask("again"), "a dictation is running; try again when it ends");
  Play({{Op::Release,
         {"[lifecycle] hotkey: KeyUp (toggleMode=false inSession=true held=300ms)",
          "[lifecycle] session ended via key release"},
         300},
        {Op::Finish, {"[lifecycle] sessionDone fired (toggleMode=false)"}}});

  EXPECT_EQ(ask("again"), "");
  Expect({"[lifecycle] history: typing a dictation again"});
  EXPECT_EQ(typed.ReceiveFor(10s), "again");
  Play({{Op::Press, {"[lifecycle] hotkey: KeyDown (toggleMode=false inSession=true)", kBusy}}});
  ASSERT_TRUE(drifts_.TrySend(DriftEvent{drift::KindMouse}));
  Expect({"[lifecycle] drift detected (mouse) — cancelling session"});
  EXPECT_TRUE(typingDrift && typingDrift->load());
  release.Close();
  Expect({"[lifecycle] sessionDone fired (toggleMode=false)"});
  // The controller waits on this test's queue: it ends before the queue goes.
  hotkeys_.Close();
  runner_.join();
}

}  // namespace
}  // namespace session
