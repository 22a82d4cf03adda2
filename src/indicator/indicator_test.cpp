#include "indicator/indicator.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace indicator {
namespace {

// What the surfaces of one indicator were asked, in order.
struct Record {
  std::mutex mu;
  std::vector<std::string> ops;  // guarded by mu
  int made = 0;                  // guarded by mu
  bool failMake = false;         // guarded by mu
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::atomic<bool> alive{true};
  ~Record() { close(fd); }

  void add(std::string op) {
    std::lock_guard l(mu);
    ops.push_back(std::move(op));
  }
  int madeSoFar() {
    std::lock_guard l(mu);
    return made;
  }
  std::vector<std::string> take() {
    std::lock_guard l(mu);
    return std::exchange(ops, {});
  }
};

class FakeSurface : public Surface {
 public:
  explicit FakeSurface(Record& r) : r_(r) {}
  ~FakeSurface() override { r_.add("gone"); }
  int Fd() const override { return r_.fd; }
  bool Dispatch() override {
    eventfd_t v;
    (void)eventfd_read(r_.fd, &v);
    return r_.alive.load();
  }
  void Show(State s, float level) override {
    r_.add(std::string(Label(s)) + (level >= 0 ? " " + std::to_string(int(level * 100)) : ""));
  }
  void Hide() override { r_.add("hide"); }

 private:
  Record& r_;
};

SurfaceFactory factory(Record& r) {
  return [&r]() -> base::Result<std::unique_ptr<Surface>> {
    std::lock_guard l(r.mu);
    ++r.made;
    if (r.failMake) return base::Fail("no display");
    return std::unique_ptr<Surface>(new FakeSurface(r));
  };
}

TEST(IndicatorTest, ShowsOnlyWhenTheModeAndTheHostCallForIt) {
  enum Host { Unknown, Absent, Present };
  struct Case {
    Mode mode;
    Host host;
    bool shown;
  } cases[] = {
      {Mode::kAuto, Unknown, false},  {Mode::kAuto, Absent, true},    {Mode::kAuto, Present, false},
      {Mode::kAlways, Unknown, true}, {Mode::kAlways, Present, true}, {Mode::kNever, Absent, false},
      {Mode::kNever, Present, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " host " << c.host);
    Record r;
    {
      Indicator ind(c.mode, factory(r));
      if (c.host != Unknown) ind.SetHost(c.host == Present);
      ind.SetState(State::Recording);
      ind.Sync();
      std::vector<std::string> want;
      if (c.shown) want = {"Recording"};
      EXPECT_EQ(r.take(), want);
    }
    std::lock_guard l(r.mu);
    // Nothing of the display is opened where the indicator cannot show.
    EXPECT_EQ(r.made, c.shown ? 1 : 0);
  }
}

TEST(IndicatorTest, FollowsTheDictationAndHidesWhenIdle) {
  Record r;
  Indicator ind(Mode::kAlways, factory(r));
  ind.SetLevel(0.5f);  // not recording: nothing to show
  ind.SetState(State::Recording);
  ind.Sync();
  ind.SetLevel(0.25f);
  ind.Sync();
  ind.SetLevel(7.0f);  // clipped
  ind.Sync();
  ind.SetState(State::Transcribing);
  ind.Sync();
  ind.SetState(State::Polishing);
  ind.Sync();
  ind.SetState(State::Idle);
  ind.Sync();
  ind.SetState(State::Error);
  ind.Sync();
  ind.SetState(State::Idle);
  ind.Sync();
  EXPECT_EQ(r.take(),
            (std::vector<std::string>{"Recording", "Recording 25", "Recording 100", "Transcribing",
                                      "Polishing", "hide", "Dictation failed", "hide"}));
}

TEST(IndicatorTest, AHostThatComesAndGoesTakesItAwayAndBack) {
  Record r;
  Indicator ind(Mode::kAuto, factory(r));
  ind.SetState(State::Recording);
  ind.SetHost(false);
  ind.Sync();
  ind.SetHost(true);
  ind.Sync();
  ind.SetHost(false);
  ind.Sync();
  EXPECT_EQ(r.take(), (std::vector<std::string>{"Recording", "hide", "Recording"}));
}

TEST(IndicatorTest, ALostConnectionIsMadeAgainForTheNextShow) {
  Record r;
  Indicator ind(Mode::kAlways, factory(r));
  ind.SetState(State::Recording);
  ind.Sync();
  r.alive = false;
  (void)eventfd_write(r.fd, 1);
  // The lost surface is dropped on its own thread; a status change after it
  // must find a fresh one.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard l(r.mu);
      if (std::find(r.ops.begin(), r.ops.end(), "gone") != r.ops.end()) break;
    }
    usleep(1000);
  }
  ind.SetState(State::Transcribing);
  ind.Sync();
  // Made again at once for what is still on show.
  EXPECT_EQ(r.take(), (std::vector<std::string>{"Recording", "gone", "Recording", "Transcribing"}));
}

TEST(IndicatorTest, ASurfaceThatCannotBeMadeIsTriedAgainAtTheNextDictation) {
  Record r;
  {
    std::lock_guard l(r.mu);
    r.failMake = true;
  }
  Indicator ind(Mode::kAlways, factory(r));
  // Made ahead of the first dictation, and failed.
  for (int i = 0; i < 5000 && r.madeSoFar() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ind.SetState(State::Recording);
  ind.Sync();
  ind.SetState(State::Transcribing);  // the same dictation: not tried again
  ind.Sync();
  {
    std::lock_guard l(r.mu);
    EXPECT_EQ(r.made, 2);
    r.failMake = false;
  }
  ind.SetState(State::Idle);
  ind.SetState(State::Recording);
  ind.Sync();
  EXPECT_EQ(r.take(), std::vector<std::string>{"Recording"});
}

TEST(IndicatorTest, ParseModeTakesTheThreeWords) {
  EXPECT_EQ(ParseMode("auto").value(), Mode::kAuto);
  EXPECT_EQ(ParseMode("always").value(), Mode::kAlways);
  EXPECT_EQ(ParseMode("never").value(), Mode::kNever);
  auto bad = ParseMode("Always");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "indicator must be \"auto\", \"always\" or \"never\", not \"Always\"");
}

TEST(IndicatorTest, PlaceCentresNearTheBottomAndFitsSmallScreens) {
  struct Case {
    Rect screen, want;
  } cases[] = {
      {{0, 0, 1920, 1080}, {870, 976, kWidth, kHeight}},
      // A second monitor to the right, and one above the first.
      {{1920, 0, 1280, 1024}, {2470, 920, kWidth, kHeight}},
      {{0, -768, 1024, 768}, {422, -104, kWidth, kHeight}},
      // Shorter than the gap: the gap shrinks; smaller than the indicator: it shrinks.
      {{0, 0, 800, 70}, {310, 0, kWidth, kHeight}},
      {{0, 0, 100, 30}, {0, 0, 100, 30}},
      {{0, 0, 0, 0}, {}},
      {{0, 0, -5, 100}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.screen.width << "x" << c.screen.height);
    EXPECT_EQ(Place(c.screen), c.want);
  }
}

}  // namespace
}  // namespace indicator
