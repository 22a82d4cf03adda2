/*
 * Tests the status derivation and the state holder against a fake clock, so a flash expires only
 * when a test advances time. The fixture queues log lines in a channel and collects display calls
 * in a vector. Updates after a flash run on timer threads, so tests wait for pending timers before
 * advancing and for log lines or display calls before comparing. Log lines are compared in full,
 * tray numbers included.
 */
#include "app/app_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using tray::Status;

class AppStateTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture, which outlives the AppState because each test holds that in
  // a local variable.
  std::unique_ptr<AppState> Make(AppLayers layers) {
    AppState::Options o;
    o.clock = &clock_;
    o.log = [this](const std::string& s) { ASSERT_TRUE(logs_.TrySend(s)); };
    o.alert = [this] { ++alerts_; };
    return std::make_unique<AppState>(
        layers,
        [this](Status s) {
          std::lock_guard<std::mutex> l(mu_);
          shown_.push_back(s);
        },
        o);
  }

  // The next log lines, in order.
  void Expect(const std::vector<std::string>& lines) {
    for (const auto& want : lines) {
      // Each line gets its own five seconds, so a missing one fails the test instead of hanging
      // it.
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
      auto got = logs_.Receive(ctx);
      ASSERT_TRUE(got.has_value()) << "no log line; wanted: " << want;
      EXPECT_EQ(*got, want);
    }
  }

  // Waits until the flash timers have started, so that Advance reaches them.
  void AwaitTimers(size_t n) {
    // Polls for about five seconds at most (500 × 10 ms). The equality check afterwards also fails
    // when more than n timers are pending.
    for (int i = 0; i < 500 && clock_.Pending() < n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(clock_.Pending(), n);
  }

  // The display calls, once there are n of them (a timer's update logs
  // before it shows).
  std::vector<Status> Shown(size_t n = 0) {
    // With n at 0 the first check ends the loop and the list is returned as it stands. If n calls
    // never come, the shorter list is returned after about five seconds and the caller's
    // comparison fails.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (shown_.size() >= n) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard<std::mutex> l(mu_);
    return shown_;
  }

  static AppLayers SignedIn() { return {false, AuthLayer::SignedIn, SessionLayer::Idle, {}}; }

  base::FakeClock clock_;
  base::Channel<std::string> logs_{256};
  std::atomic<int> alerts_{0};
  std::mutex mu_;
  std::vector<Status> shown_;  // guarded by mu_
};

TEST(AppLayersTest, StatusByPriority) {
  // At 10 s, an empty errorFlashUntil lies in the past, while `flashing`, at 11 s, is still ahead.
  const auto now = base::Clock::TimePoint(10s);
  const auto flashing = now + 1s;
  struct Case {
    AppLayers layers;
    Status want;
  } cases[] = {
      // Missing permissions win over everything, a flash and a sign-out included.
      {{true, AuthLayer::SignedOut, SessionLayer::Recording, flashing}, Status::NeedsPermissions},
      {{true, AuthLayer::SignedIn, SessionLayer::Idle, {}}, Status::NeedsPermissions},
      {{false, AuthLayer::SignedOut, SessionLayer::Recording, flashing}, Status::Unauthenticated},
      {{false, AuthLayer::NeedsReauth, SessionLayer::Polishing, flashing}, Status::NeedsReauth},
      {{false, AuthLayer::SignedIn, SessionLayer::Recording, flashing}, Status::Error},
      // The flash ends strictly at its time.
      {{false, AuthLayer::SignedIn, SessionLayer::Idle, now}, Status::Idle},
      {{false, AuthLayer::SignedIn, SessionLayer::Recording, {}}, Status::Recording},
      {{false, AuthLayer::SignedIn, SessionLayer::Transcribing, now}, Status::Transcribing},
      {{false, AuthLayer::SignedIn, SessionLayer::Polishing, {}}, Status::Polishing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.layers.TrayStatus(now), c.want) << tray::Name(c.want);
  }
}

TEST_F(AppStateTest, NewHolderDerivesWithoutShowing) {
  auto st = Make({false, AuthLayer::SignedOut, SessionLayer::Idle, {}});
  EXPECT_EQ(st->Snapshot(), Status::Unauthenticated);
  // Unchanged updates do not reach the display either.
  st->Update("sign-out", SetAuth(AuthLayer::SignedOut));
  // The session layer does change, but signed out outranks it, so the status stays
  // Unauthenticated, logged as 4.
  st->Update("session→recording", SetSession(SessionLayer::Recording));
  Expect({"[lifecycle] appState: sign-out (no tray change, stays 4)",
          "[lifecycle] appState: session→recording (no tray change, stays 4)"});
  EXPECT_TRUE(Shown().empty());
}

TEST_F(AppStateTest, ErrorFlashesThenExpires) {
  auto st = Make(SignedIn());
  st->OnSessionStatus("error");
  Expect({"[lifecycle] appState: session→error → tray=7"});
  EXPECT_EQ(alerts_, 1);
  AwaitTimers(1);
  // One millisecond short of the 1500 ms flash Error must still hold; the next one makes now equal
  // to the end, which counts as over.
  clock_.Advance(1499ms);
  EXPECT_EQ(st->Snapshot(), Status::Error);
  clock_.Advance(1ms);
  Expect({"[lifecycle] appState: session→error (flash expired) → tray=0"});
  EXPECT_EQ(Shown(2), (std::vector<Status>{Status::Error, Status::Idle}));
}

// Recording clears the flash's end at 500 ms but does not cancel its timer. At 1500 ms the timer
// fires, its empty update finds Recording still current, and so it logs "no tray change" and makes
// no third display call.
TEST_F(AppStateTest, RecordingEndsTheFlashAtOnce) {
  auto st = Make(SignedIn());
  st->OnSessionStatus("error");
  AwaitTimers(1);
  clock_.Advance(500ms);
  st->OnSessionStatus("recording");
  clock_.Advance(1s);
  Expect({"[lifecycle] appState: session→error → tray=7",
          "[lifecycle] appState: session→recording → tray=1",
          "[lifecycle] appState: session→error (flash expired) (no tray change, stays 1)"});
  EXPECT_EQ(Shown(), (std::vector<Status>{Status::Error, Status::Recording}));
}

// Counted from the first error, its flash would end at 1500 ms, but the second error at 1000 ms
// moves the end to 2500 ms. The first timer therefore fires while Error still holds, and the
// second one's update brings Idle. The "idle" word in between leaves errorFlashUntil alone.
TEST_F(AppStateTest, IdleAndASecondErrorKeepTheFlash) {
  auto st = Make(SignedIn());
  st->OnSessionStatus("error");
  AwaitTimers(1);
  st->OnSessionStatus("idle");
  clock_.Advance(1s);
  st->OnSessionStatus("error");  // moves the end of the flash on
  AwaitTimers(2);
  clock_.Advance(500ms);
  Expect({"[lifecycle] appState: session→error → tray=7",
          "[lifecycle] appState: session→idle (no tray change, stays 7)",
          "[lifecycle] appState: session→error (no tray change, stays 7)",
          "[lifecycle] appState: session→error (flash expired) (no tray change, stays 7)"});
  // Only after the first timer's line has been received: advancing sooner could let that update
  // find the flash already over and log the change itself.
  clock_.Advance(1s);
  Expect({"[lifecycle] appState: session→error (flash expired) → tray=0"});
  EXPECT_EQ(alerts_, 2);
  EXPECT_EQ(Shown(2), (std::vector<Status>{Status::Error, Status::Idle}));
}

TEST_F(AppStateTest, ErrorWhileSignedOutStillSounds) {
  auto st = Make({false, AuthLayer::SignedOut, SessionLayer::Idle, {}});
  st->OnSessionStatus("error");
  // A line logged for this word would land between the two expected ones and fail the comparison.
  st->OnSessionStatus("listening");  // not a status word: nothing
  AwaitTimers(1);
  clock_.Advance(kErrorFlashDuration);
  Expect({"[lifecycle] appState: session→error (no tray change, stays 4)",
          "[lifecycle] appState: session→error (flash expired) (no tray change, stays 4)"});
  EXPECT_EQ(alerts_, 1);
  EXPECT_TRUE(Shown().empty());
}

TEST_F(AppStateTest, PendingFlashTimerEndsWithTheState) {
  auto st = Make(SignedIn());
  st->OnSessionStatus("error");
  AwaitTimers(1);
  // The clock does not move here, so the timer thread can wake only through the stop signal. It
  // then skips its update, which leaves the single Error call.
  st.reset();  // must not wait for the flash, nor show anything after
  EXPECT_EQ(Shown(), (std::vector<Status>{Status::Error}));
}

TEST_F(AppStateTest, DisplayBuiltFromAnOlderSnapshotCatchesUp) {
  auto st = Make(SignedIn());
  st->Update("perms missing", SetPermsMissing(true));
  // The update has already shown NeedsPermissions. Claiming Idle makes show() call the display
  // again, while the next call reports the current status and adds nothing, which leaves two
  // entries.
  st->DisplayBuilt(Status::Idle);  // the menu was built from the first snapshot
  st->DisplayBuilt(Status::NeedsPermissions);
  EXPECT_EQ(Shown(), (std::vector<Status>{Status::NeedsPermissions, Status::NeedsPermissions}));
}

// Updates from many threads: whatever order their display calls would take,
// the display ends showing the status last derived.
TEST_F(AppStateTest, RacingUpdatesEndShowingCurrent) {
  for (int round = 0; round < 20; ++round) {
    std::vector<Status> shown;
    std::mutex mu;
    AppState::Options o;
    o.clock = &clock_;
    o.log = [](const std::string&) {};
    AppState st(
        SignedIn(),
        [&](Status s) {
          // Gives the other threads a chance to update the state while this display call is in
          // progress.
          std::this_thread::yield();
          std::lock_guard<std::mutex> l(mu);
          shown.push_back(s);
        },
        o);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&st, t, round] {
        // Fixed seeds give each thread the same sequence of updates on every run; only the
        // interleaving varies.
        std::minstd_rand rng(t * 100 + round);
        for (int i = 0; i < 200; ++i) {
          // The remainder, 0 to 3, covers the four SessionLayer values.
          st.Update("race", SetSession(static_cast<SessionLayer>(rng() % 4)));
        }
      });
    }
    for (auto& t : threads) t.join();
    std::lock_guard<std::mutex> l(mu);
    // An empty list means the display was never called, so the Idle status the state began with
    // must still hold. The threads are joined by now, so no show() is still under way.
    Status last = shown.empty() ? Status::Idle : shown.back();
    ASSERT_EQ(last, st.Snapshot()) << "round " << round;
  }
}

}  // namespace
}  // namespace app
