// sway's IPC as outside input: hostile frames, and the bindings' whole life
// against a fake sway on a socket of the test's own.
#include "hotkey/hotkey_sway.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "support/log_capture.h"

namespace hotkey {
namespace {

using namespace std::chrono_literals;

// Feeds hand-built frames to swayipc::Read, then runs SwayBindings against a fake compositor. The
// frame builder puts length and type after a six-byte magic, 14 bytes in all, and checks nothing,
// so a test can lie in any field. One thread in the fake answers requests and records commands in
// a channel, which tests read back in order. It keeps the subscribed connection under a mutex, and
// tests send events on it. What the listener makes of them reaches the fixture's own channel
// through the sink.
std::string header(std::string_view magic, uint32_t len, uint32_t type) {
  std::string h(magic);
  h.append(reinterpret_cast<const char*>(&len), 4);
  h.append(reinterpret_cast<const char*>(&type), 4);
  return h;
}

TEST(SwayIpcRead, RefusesHostileFramesWithoutWaitingForever) {
  struct Case {
    const char* name;
    std::string bytes;
    bool close_after;  // the peer closes; otherwise it stalls
    const char* want;  // part of the error, or "" for a good message
  };
  // 300 does not fit in one byte, so the round trip also covers the higher bytes of the length
  // field.
  const std::string big(300, 'x');
  // Cutting a header at 9 bytes leaves the magic and 3 of the 4 length bytes. 0xFFFFFFF0 would be
  // -16 as a signed integer and so pass a signed comparison with the limit. The two oversized
  // cases keep the peer open and send no payload: the length must be refused before waiting for
  // it, or the error would be "in time".
  const Case cases[] = {
      {"whole", swayipc::Frame(swayipc::kBindingEvent, big), true, ""},
      {"empty payload", swayipc::Frame(swayipc::kSubscribe, ""), true, ""},
      {"truncated header", header("i3-ipc", 5, 0).substr(0, 9), true, "closed"},
      {"truncated payload", header("i3-ipc", 10, 0) + "abc", true, "closed"},
      {"stalls in the payload", header("i3-ipc", 10, 0) + "abc", false, "in time"},
      {"stalls in the header", "i3-i", false, "in time"},
      {"wrong magic", header("i3-ipx", 2, 0) + "{}", true, "magic"},
      {"huge length", header("i3-ipc", 0xFFFFFFF0u, 0), false, "over the limit"},
      {"just over the limit", header("i3-ipc", swayipc::kMaxPayload + 1, 0), false,
       "over the limit"},
  };
  for (const auto& c : cases) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    Fd ours(sv[0]), theirs(sv[1]);
    ASSERT_EQ(write(theirs.get(), c.bytes.data(), c.bytes.size()),
              static_cast<ssize_t>(c.bytes.size()));
    // What was written stays readable after the close, so Read meets the end of the stream only
    // after c.bytes.
    if (c.close_after) theirs = Fd();
    // The bytes are already there, so a stalled case is ended by the 200ms for the rest of the
    // frame, not by the 5s for its first byte.
    auto m = swayipc::Read(ours.get(), After(5s), 200ms);
    if (*c.want == '\0') {
      ASSERT_TRUE(m) << c.name << ": " << m.error().message();
      // Framing the result again must give the same bytes, which checks type, length and payload
      // in one comparison.
      EXPECT_EQ(swayipc::Frame(m->type, m->payload), c.bytes) << c.name;
    } else {
      ASSERT_FALSE(m) << c.name;
      EXPECT_NE(m.error().message().find(c.want), std::string::npos)
          << c.name << ": " << m.error().message();
    }
  }
}

TEST(SwayIpcRead, StopsWhenAskedWhileWaiting) {
  int sv[2], stop[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(pipe(stop), 0);
  Fd a(sv[0]), b(sv[1]), r(stop[0]), w(stop[1]);
  // The byte stays in the pipe until read, so the test holds whether the thread writes before or
  // after Read begins to wait. With kNever, a silent peer and b still open, only the stop
  // descriptor can end the call.
  std::thread t([&] { (void)write(w.get(), "x", 1); });
  auto m = swayipc::Read(a.get(), kNever, 1s, r.get());
  // Joined before the assertions, because a failing ASSERT returns at once and destroying a
  // joinable std::thread terminates the process.
  t.join();
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), ErrStopped));
}

TEST(SwayIpc, OnlyOurMarkersAreKeyEvents) {
  const struct {
    const char* payload;
    std::optional<int> want;
  } cases[] = {
      {R"({"change":"run","binding":{"command":"nop kelo-ptt-down","symbol":"Alt_R"}})", kKeyDown},
      {R"({"change":"run","binding":{"command":"nop kelo-ptt-up"}})", kKeyUp},
      {R"({"change":"run","binding":{"command":"nop kelo-ptt-downx"}})", std::nullopt},
      {R"({"change":"run","binding":{"command":"exec foot"}})", std::nullopt},
      {R"({"change":"other","binding":{"command":"nop kelo-ptt-down"}})", std::nullopt},
      {R"({"change":"run","binding":"nop kelo-ptt-down"})", std::nullopt},
      {R"({"change":"run","binding":{"command":7}})", std::nullopt},
      {R"({"change":"run","binding":{"command":"nop kelo-ptt-down")", std::nullopt},
      {R"(["nop kelo-ptt-down"])", std::nullopt},
      {"", std::nullopt},
  };
  // The marker must match as a whole ("downx" is no key event), and JSON that lacks its closing
  // braces gives nothing although the marker is in it.
  for (const auto& c : cases) EXPECT_EQ(swayipc::BindingEventType(c.payload), c.want) << c.payload;
}

// A sway that answers subscriptions and commands, records the commands and
// sends binding events on the subscribed connection when told.
class FakeSway {
 public:
  explicit FakeSway(std::string path) : path_(std::move(path)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the array, so the zeroed addr keeps its terminator. The
    // fixture's path has 36 characters, well below Linux's 108.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    listener_ = Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_.get(), 8), 0);
    // Started last, when the socket already listens: a client can connect as soon as the
    // constructor returns, and its connection waits in the backlog.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeSway() {
    // Wakes the thread out of accept4, which then fails and ends serve. Without it the join would
    // wait forever. The path is unlinked so that another fake can bind to it.
    shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    unlink(path_.c_str());
  }

  // Answer the next commands as refused, or not at all.
  std::atomic<bool> refuse{false};
  std::atomic<bool> silent{false};
  base::Channel<std::string> commands{64};

  // Needs a finished subscription. Connections are served one at a time, so a command recorded
  // after the subscribe request shows that events_ is set; tests wait for the bind command first.
  void SendEvent(const std::string& payload) {
    std::lock_guard l(mu_);
    auto f = swayipc::Frame(swayipc::kBindingEvent, payload);
    ASSERT_EQ(write(events_.get(), f.data(), f.size()), static_cast<ssize_t>(f.size()));
  }
  void SendRaw(const std::string& bytes) {
    std::lock_guard l(mu_);
    ASSERT_EQ(write(events_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  bool Subscribed() {
    std::lock_guard l(mu_);
    return static_cast<bool>(events_);
  }

 private:
  // Takes one message per connection. A command's connection closes when c leaves scope at the end
  // of the round.
  void serve() {
    for (;;) {
      Fd c(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) return;
      auto m = swayipc::Read(c.get(), After(5s), 5s);
      if (!m) continue;
      if (silent) {
        // Kept open on purpose: dropping it would show the client a closed peer instead of a
        // missing reply.
        held_.push_back(std::move(c));
        continue;
      }
      std::string reply;
      if (m->type == swayipc::kSubscribe) {
        reply = swayipc::Frame(m->type, R"({"success":true})");
      } else {
        // Recorded before the reply and even when refused, so tests can check which commands a
        // failed bind sent.
        commands.TrySend(m->payload);
        reply = swayipc::Frame(m->type, refuse ? R"([{"success":false,"error":"no such key"}])"
                                               : R"([{"success":true},{"success":true}])");
      }
      (void)write(c.get(), reply.data(), reply.size());
      if (m->type == swayipc::kSubscribe) {
        std::lock_guard l(mu_);
        // Handed over only after the reply is written, so no event can come ahead of the
        // subscription's answer.
        events_ = std::move(c);
      }
    }
  }

  std::string path_;
  Fd listener_;
  std::mutex mu_;
  Fd events_;
  std::vector<Fd> held_;  // connections it never answers
  std::thread thread_;
};

class SwayBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/kelo-sway-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    sway_ = std::make_unique<FakeSway>(dir_ + "/sway.sock");
  }
  void TearDown() override {
    // Ends the server thread and unlinks its socket before the directory goes.
    sway_.reset();
    std::filesystem::remove_all(dir_);
  }
  SwayBindings::Options options() {
    return {.socket = dir_ + "/sway.sock",
            .hotkey = DefaultKey(),
            .state_file = dir_ + "/bound",
            .reply_wait = 1s};
  }
  base::Result<std::unique_ptr<SwayBindings>> create() {
    // The sink uses the fixture's channel, so a listener must end before the fixture does; as a
    // local of the test body it does.
    return SwayBindings::Create(options(), [this](const Event& e) { events_.TrySend(e); });
  }

  std::string dir_;
  std::unique_ptr<FakeSway> sway_;
  base::Channel<Event> events_{64};
};

TEST_F(SwayBindingsTest, BindsHearsTheMarkersAndUnbindsAtTheEnd) {
  auto b = create();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(sway_->commands.ReceiveFor(10s), SwayBindCommand("Alt_R"));
  auto run = [](const char* cmd) {
    // Doubled braces are fmt's escape for single ones: run("exec foot") gives
    // {"change":"run","binding":{"command":"exec foot"}}.
    return fmt::format(R"({{"change":"run","binding":{{"command":"{}"}}}})", cmd);
  };
  sway_->SendEvent(run("exec foot"));  // the user's own binding
  sway_->SendEvent("not json at all");
  sway_->SendEvent(run("nop kelo-ptt-down"));
  sway_->SendEvent(run("nop kelo-ptt-up"));
  // Events keep their order, so getting key down first also proves that the two payloads before it
  // produced nothing.
  EXPECT_EQ(events_.ReceiveFor(10s), (Event{61, kKeyDown, true}));
  EXPECT_EQ(events_.ReceiveFor(10s), (Event{61, kKeyUp, true}));
  // Resets the unique_ptr inside the Result, which runs the destructor: one unbind command, and
  // the state file is gone.
  b->reset();
  EXPECT_EQ(sway_->commands.ReceiveFor(10s), SwayUnbindCommand("Alt_R"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/bound"));
}

TEST_F(SwayBindingsTest, ARestartRemovesTheBindingOfAKeyChosenBefore) {
  // The temporary stream closes at the end of the statement, so the name is on disk before create
  // reads it.
  std::ofstream(dir_ + "/bound") << "F13";
  auto b = create();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(sway_->commands.ReceiveFor(10s), SwayUnbindCommand("F13"));
  EXPECT_EQ(sway_->commands.ReceiveFor(10s), SwayBindCommand("Alt_R"));
  std::ifstream f(dir_ + "/bound");
  std::string bound;
  f >> bound;
  EXPECT_EQ(bound, "Alt_R");
}

// A key chosen while running: the new key is bound before the old one goes,
// its markers come as the new key, and the end removes the new one.
TEST_F(SwayBindingsTest, RebindSwitchesKeysWithoutARestart) {
  auto b = create();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(sway_->commands.ReceiveFor(10s), SwayBindCommand("Alt_R"));
  auto f13 = FindKey("F13");
  ASSERT_TRUE(f13);
  ASSERT_TRUE((*b)->Rebind(*f13));
  EXPECT_EQ(sway_->commands.ReceiveFor(10s), SwayBindCommand("F13"));
  EXPECT_EQ(sway_->commands.ReceiveFor(10s), SwayUnbindCommand("Alt_R"));
  std::string bound;
  std::ifstream(dir_ + "/bound") >> bound;
  EXPECT_EQ(bound, "F13");
  sway_->SendEvent(R"({"change":"run","binding":{"command":"nop kelo-ptt-down"}})");
  // The marker names no key, so the keycode has to come from the key bound now.
  EXPECT_EQ(events_.ReceiveFor(10s), (Event{f13->Keycode(), kKeyDown, false}));

  // Refused: the old key stays bound and heard.
  sway_->refuse = true;
  auto pause = FindKey("Pause");
  ASSERT_TRUE(pause);
  EXPECT_FALSE((*b)->Rebind(*pause));
  EXPECT_EQ(sway_->commands.ReceiveFor(10s), SwayBindCommand("Pause"));
  // The bind command adds two bindings, so a refused one is still followed by its unbind, lest
  // half of it stay.
  EXPECT_EQ(sway_->commands.ReceiveFor(10s), SwayUnbindCommand("Pause"));
  sway_->refuse = false;
  sway_->SendEvent(R"({"change":"run","binding":{"command":"nop kelo-ptt-up"}})");
  EXPECT_EQ(events_.ReceiveFor(10s), (Event{f13->Keycode(), kKeyUp, false}));
  b->reset();
  EXPECT_EQ(sway_->commands.ReceiveFor(10s), SwayUnbindCommand("F13"));
}

TEST_F(SwayBindingsTest, StartFailsClearlyWhenSwayRefusesOrSaysNothing) {
  sway_->refuse = true;
  auto b = create();
  ASSERT_FALSE(b);
  // The text comes from the fake's JSON reply, so sway's own reason must reach the caller.
  EXPECT_NE(b.error().message().find("no such key"), std::string::npos) << b.error().message();

  sway_->refuse = false;
  sway_->silent = true;
  b = create();
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message().find("binding events"), std::string::npos) << b.error().message();

  auto gone = SwayBindings::Create(
      {.socket = dir_ + "/nobody.sock", .hotkey = DefaultKey(), .state_file = ""},
      [](const Event&) {});
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message().find("nobody.sock"), std::string::npos);
}

TEST_F(SwayBindingsTest, AHostileOrVanishingSwayEndsListeningWithALogLine) {
  const struct {
    const char* name;
    std::string bytes;
    const char* logged;
  } cases[] = {
      {"huge length", header("i3-ipc", 0x7FFFFFFF, swayipc::kBindingEvent), "over the limit"},
      {"wrong magic", header("XXXXXX", 2, swayipc::kBindingEvent) + "{}", "magic"},
      {"truncated, then gone", header("i3-ipc", 50, swayipc::kBindingEvent) + "{", "closed"},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture log;
    // Declared before b, so it outlives the listener that counts into it, also when an ASSERT
    // leaves the loop early.
    std::atomic<int> heard{0};
    auto b = SwayBindings::Create(options(), [&](const Event&) { ++heard; });
    ASSERT_TRUE(b) << c.name << ": " << b.error().message();
    // Drains however many commands the start sent, until 10ms pass without one; by then the
    // subscription is in place for SendRaw.
    while (sway_->commands.ReceiveFor(10ms)) {
    }
    sway_->SendRaw(c.bytes);
    // Bytes already sent are still read first, so the bad headers are judged before the close. The
    // truncated case needs the close: 50 bytes promised, one sent.
    sway_.reset();  // and the compositor goes away
    // The listener logs in its own time, so this polls for up to 200 x 25ms = 5s.
    for (int i = 0; i < 200 && !log.Has("sway IPC failed"); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_TRUE(log.Has("sway IPC failed")) << c.name << ": " << log.Text();
    EXPECT_TRUE(log.Has(c.logged)) << c.name << ": " << log.Text();
    b->reset();  // removing the bindings from a gone sway is an error in the log, not a hang
    EXPECT_TRUE(log.Has("removing the sway key bindings failed")) << c.name;
    EXPECT_EQ(heard, 0) << c.name;
    // The next case, or TearDown, gets a fresh fake on the same path.
    sway_ = std::make_unique<FakeSway>(dir_ + "/sway.sock");
  }
}

}  // namespace
}  // namespace hotkey
