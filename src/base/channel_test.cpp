/*
 * Exercises the bounded channel, cancellation contexts and Select, some of it on one thread and
 * some with helpers that send, close or cancel. Where a helper cancels or closes, the expected
 * result is the same whether it acts before or after the main thread starts waiting. Helpers use
 * the test's locals by reference, so they are joined before those go out of scope.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/context.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Channel, TrySendDropsWhenFullAndCloseDrains) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3)) << "full";
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close()) << "second close is a no-op";
  EXPECT_FALSE(ch.TrySend(4)) << "closed";
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  // Returns at once instead of waiting, because the channel is both closed and drained.
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(Channel, ReceiveGivesUpWhenContextEnds) {
  Channel<int> ch(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The init-capture copies the cancel function; C++17 does not let a lambda capture a structured
  // binding by name.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  // Receive registers its waiter with the context as well as the channel, so the cancel wakes it
  // though no value ever comes.
  EXPECT_EQ(ch.Receive(ctx), std::nullopt);
  t.join();
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(Is(*ctx.Err(), ErrCanceled));
  EXPECT_EQ(ctx.Err()->message(), "context canceled");
  // A value already there still wins over a done context.
  ch.TrySend(7);
  EXPECT_EQ(ch.Receive(ctx), 7);
}

TEST(Channel, SendBlocksUntilRoomOrContext) {
  Channel<int> ch(1);
  ch.TrySend(1);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  // A Send that gives up leaves the queue as it was, so 1 is still at the head for the thread
  // below.
  EXPECT_FALSE(ch.Send(ctx, 2)) << "no room before the deadline";
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  cancel();
  std::thread t([&] { EXPECT_EQ(ch.Receive(), 1); });
  // Waits until t has made room. t cannot take the 2 by mistake, since 1 is ahead of it in the
  // queue.
  EXPECT_TRUE(ch.Send(Context::Background(), 2));
  t.join();
  EXPECT_EQ(ch.Receive(), 2);
}

TEST(Channel, ManyProducersOneConsumerLoseNothing) {
  Channel<int> ch(8);
  constexpr int kProducers = 4, kEach = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(ch.Send(1));
    });
  }
  // Close must follow the last Send, or a producer would get false. The joins need a thread of
  // their own: with room for only 8 values, producers stall unless this one keeps receiving.
  std::thread closer([&] {
    for (auto& t : producers) t.join();
    ch.Close();
  });
  long sum = 0;
  while (auto v = ch.Receive()) sum += *v;
  closer.join();
  // Each value is 1, so the sum counts deliveries: 4 * 5000 = 20000.
  EXPECT_EQ(sum, kProducers * kEach);
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  // The hour is far beyond the test's run time, so only the cancel from above can end this
  // context.
  auto [grandchild, cancelGrand] = WithTimeout(child, 1h);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  cancelParent();
  cancelParent();  // idempotent
  EXPECT_TRUE(parent.Done());
  // A child of a done parent is born done.
  auto [late, cancelLate] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
  cancelLate();
  cancelGrand();
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, ParentDeadlineReachesChild) {
  auto [parent, cancelParent] = WithTimeout(Context::Background(), 15ms);
  auto [child, cancelChild] = WithCancel(parent);
  // The child has no deadline of its own and ends through the parent's 15ms; the 5s merely bounds
  // a failing run.
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded));
  cancelChild();
  cancelParent();
}

TEST(Select, RunsExactlyOneReadyCase) {
  Channel<int> a(1), b(1);
  b.TrySend(5);
  int got = 0;
  bool aFired = false;
  // The random starting case does not matter: a is open and empty, so its poll is not ready and
  // only b can fire.
  Select()
      .Receive(a, [&](std::optional<int>) { aFired = true; })
      .Receive(b, [&](std::optional<int> v) { got = *v; })
      .Wait();
  EXPECT_EQ(got, 5);
  EXPECT_FALSE(aFired);

  // A closed channel is ready with an empty value.
  a.Close();
  bool closedSeen = false;
  Select().Receive(a, [&](std::optional<int> v) { closedSeen = !v; }).Wait();
  EXPECT_TRUE(closedSeen);
}

TEST(Select, WakesOnContextEventAndTimeout) {
  Channel<int> never(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(5ms);
    c();
  });
  // Each handler stores its own number; 1 would mean the empty channel fired.
  int which = 0;
  Select()
      .Receive(never, [&](std::optional<int>) { which = 1; })
      .Done(ctx, [&] { which = 2; })
      .Wait();
  t.join();
  EXPECT_EQ(which, 2);

  Event ev;
  // The close may come before or during the wait; an event stays closed, so neither order loses
  // it.
  std::thread t2([&] { ev.Close(); });
  Select()
      .Receive(never, [&](std::optional<int>) { which = 1; })
      .Closed(ev, [&] { which = 3; })
      .Wait();
  t2.join();
  EXPECT_EQ(which, 3);
  EXPECT_TRUE(ev.WaitFor(0ms));

  // After has nothing to notify the waiter; its time point becomes the deadline of the wait, and
  // the next poll finds it passed.
  Select()
      .Receive(never, [&](std::optional<int>) { which = 1; })
      .After(5ms, [&] { which = 4; })
      .Wait();
  EXPECT_EQ(which, 4);
}

TEST(Select, ConcurrentSendersAllDelivered) {
  Channel<int> a(4), b(4);
  auto [ctx, cancel] = WithCancel(Context::Background());
  constexpr int kEach = 3000;
  std::thread ta([&] {
    for (int i = 0; i < kEach; ++i) a.Send(1);
  });
  std::thread tb([&] {
    for (int i = 0; i < kEach; ++i) b.Send(2);
  });
  int na = 0, nb = 0;
  // The channels are never closed, so the loop ends by count, at 2 * 3000 values. ctx stays live
  // throughout, and its case only adds a source that is never ready.
  while (na + nb < 2 * kEach) {
    Select()
        .Receive(a, [&](std::optional<int> v) { na += v ? 1 : 0; })
        .Receive(b, [&](std::optional<int> v) { nb += v ? 1 : 0; })
        .Done(ctx, [] {})
        .Wait();
  }
  // Joining before the loop would hang: each channel holds 4 values, and the senders need the
  // receiver to make room.
  ta.join();
  tb.join();
  cancel();
  EXPECT_EQ(na, kEach);
  EXPECT_EQ(nb, kEach);
}

}  // namespace
}  // namespace base
