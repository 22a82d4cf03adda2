// Run over a real channel fed from another thread, as the session does it.
#include "kelo/run.h"

#include <gtest/gtest.h>

#include <thread>

#include "kelo/test_util.h"

namespace kelo {
namespace {

using namespace testing;

TEST(Run, TakesTokensUntilTheChannelClosesAndDrains) {
  // A channel smaller than the transcript, so the producer waits for the run.
  base::Channel<transcript::RawToken> ch(2);
  const std::vector<transcript::RawToken> tokens = {
      w("hello", 0.1),  comma(0.4),   w("world", 0.5), eos(".", 0.9),   w("kelo", 1.2),
      w("polish", 1.5), w("make", 2), w("it", 2.1),    w("formal", 2.3)};
  std::jthread producer([&] {
    for (const auto& t : tokens) ASSERT_TRUE(ch.Send(t));
    ch.Close();
  });
  RecordingInjector inj;
  std::vector<std::string> log;
  RunOptions opts;
  opts.Logf = [&](const std::string& line) { log.push_back(line); };
  auto r = kelo::Run(ch, inj, opts);
  ASSERT_TRUE(r);
  EXPECT_EQ(inj.calls, (std::vector<std::string>{"Hello", ",", " world", "."}));
  EXPECT_TRUE(r->polishRequested);
  EXPECT_EQ(r->polishInstruction, "make it formal");
  EXPECT_EQ(r->finalMode, ModeNormal);
  EXPECT_EQ(log, (std::vector<std::string>{"kelo: wake word detected",
                                           "kelo: polish command registered"}));
  EXPECT_TRUE(ch.Closed());
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(Run, EachRunStartsFresh) {
  base::Channel<transcript::RawToken> first(8), second(8);
  for (const auto& t :
       {w("kelo"), w("caps"), w("on"), w("kelo"), w("legal"), w("mode"), w("pizza")}) {
    ASSERT_TRUE(first.TrySend(t));
  }
  first.Close();
  RecordingInjector a;
  std::vector<Mode> changes;
  RunOptions opts;
  opts.OnModeChange = [&](Mode m) { changes.push_back(m); };
  auto r1 = kelo::Run(first, a, opts);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->finalMode, ModeLegal);
  EXPECT_EQ(changes, std::vector<Mode>{ModeLegal});

  // Caps lock, mode and the word history do not carry over.
  for (const auto& t : {w("emoji"), w("hi")}) ASSERT_TRUE(second.TrySend(t));
  second.Close();
  RecordingInjector b;
  auto r2 = kelo::Run(second, b, opts);
  ASSERT_TRUE(r2);
  EXPECT_EQ(b.calls, (std::vector<std::string>{"Emoji", " hi", "."}));
  EXPECT_EQ(r2->finalMode, ModeNormal);
  EXPECT_FALSE(r2->polishRequested);
}

}  // namespace
}  // namespace kelo
