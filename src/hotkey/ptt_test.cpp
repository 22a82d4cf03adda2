// `kelo ptt` against the daemon's socket: the real command from other
// processes, and clients that misbehave.
#include "hotkey/ptt.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "hotkey/unix_socket.h"
#include "support/child_process.h"

namespace hotkey {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

class PttTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelo-ptt-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    run_ = tmpl;
    path_ = run_ + "/kelo/ptt.sock";
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(run_);
  }

  void start(std::chrono::milliseconds line_wait = 5s,
             std::function<std::string(int64_t)> type = nullptr) {
    auto s = PttServer::Create(
        {.path = path_, .hotkey = DefaultKey(), .line_wait = line_wait, .type = std::move(type)},
        [this](const Event& e) { return events_.TrySend(e); });
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }

  std::optional<Event> next(std::chrono::milliseconds wait = 10s) {
    return events_.ReceiveFor(wait);
  }

  // Runs `kelo ptt action` (as another user when prefix says so): its exit
  // status and first line on standard error.
  std::pair<int, std::string> kelo(const std::string& action,
                                   std::vector<std::string> prefix = {}) {
    const bool otherUser = !prefix.empty();
    prefix.insert(prefix.end(), {binary_, "ptt", action});
    ChildProcess::Options o;
    o.env = {{"XDG_RUNTIME_DIR", run_}};
    if (otherUser) {
      // A sanitizer's suppression files lie in the checkout, which the other
      // user may not reach; the command starts no thread they would matter for.
      for (const char* name : {"TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* v = std::getenv(name)) o.env.emplace_back(name, withoutSuppressions(v));
      }
    }
    o.out = ChildProcess::Stream::Null;
    o.err = ChildProcess::Stream::Lines;
    auto p = ChildProcess::Spawn(prefix, o);
    if (!p) return {-1, p.error().message()};
    auto line = (*p)->ReadErrLine(20s);
    auto st = (*p)->Wait(20s);
    return {st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1, line.value_or("")};
  }

  // Runs `kelo args...`: its exit status and first line on standard error.
  std::pair<int, std::string> keloRun(std::vector<std::string> args) {
    args.insert(args.begin(), binary_);
    ChildProcess::Options o;
    o.env = {{"XDG_RUNTIME_DIR", run_}, {"XDG_DATA_HOME", run_ + "/data"}};
    o.out = ChildProcess::Stream::Null;
    o.err = ChildProcess::Stream::Lines;
    auto p = ChildProcess::Spawn(args, o);
    if (!p) return {-1, p.error().message()};
    auto line = (*p)->ReadErrLine(20s);
    auto st = (*p)->Wait(20s);
    return {st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1, line.value_or("")};
  }

  static std::string withoutSuppressions(std::string_view options) {
    std::string out;
    size_t at = 0;
    while (at <= options.size()) {
      size_t end = options.find_first_of(" :", at);
      if (end == std::string_view::npos) end = options.size();
      std::string_view flag = options.substr(at, end - at);
      if (!flag.empty() && !flag.starts_with("suppressions=")) {
        out.append(out.empty() ? "" : ":").append(flag);
      }
      at = end + 1;
    }
    return out;
  }

  // A raw client: sends bytes (and closes its side when told), returns the answer.
  Fd connectRaw() {
    auto fd = ConnectUnix(path_);
    EXPECT_TRUE(fd) << fd.error().message();
    return fd ? std::move(*fd) : Fd();
  }
  static std::string answer(const Fd& fd, std::string_view send,
                            std::chrono::milliseconds wait = 10s) {
    EXPECT_EQ(write(fd.get(), send.data(), send.size()), static_cast<ssize_t>(send.size()));
    return answer(fd, wait);
  }
  static std::string answer(const Fd& fd, std::chrono::milliseconds wait = 10s) {
    std::string out;
    char c;
    while (ReadExact(fd.get(), &c, 1, After(wait)) && c != '\n') out += c;
    return out;
  }

  // `kelo status ARGS...` as a child with stdout read line by line.
  std::unique_ptr<ChildProcess> status(std::vector<std::string> args) {
    args.insert(args.begin(), {binary_, "status"});
    ChildProcess::Options o;
    o.env = {{"XDG_RUNTIME_DIR", run_}};
    o.out = ChildProcess::Stream::Lines;
    o.err = ChildProcess::Stream::Lines;
    auto p = ChildProcess::Spawn(args, o);
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? std::move(*p) : nullptr;
  }

  std::string run_, path_;
  std::string binary_ = KELO_BINARY;
  base::Channel<Event> events_{64};
  std::unique_ptr<PttServer> server_;
};

TEST_F(PttTest, ARegisteredRequestIsAnsweredByItsHandlerAndPressesNoKey) {
  std::atomic<int> asked{0};
  bool refuse = false;
  HandleRequest("kelo-test-request", [&]() -> base::Result<void> {
    ++asked;
    if (refuse) return base::Fail("already signing in");
    return base::Ok();
  });
  start();
  EXPECT_TRUE(SendPtt(path_, "kelo-test-request"));
  refuse = true;
  auto r = SendPtt(path_, "kelo-test-request");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "already signing in");
  EXPECT_EQ(asked.load(), 2);
  EXPECT_FALSE(next(100ms)) << "a request is not a key press";
  // The word is its own: a longer one is not it.
  r = SendPtt(path_, "kelo-test-requests");
  ASSERT_FALSE(r);
  EXPECT_EQ(asked.load(), 2);
}

TEST_F(PttTest, TheCommandPressesTheKeyFromAnotherProcess) {
  start();
  struct stat st {};
  ASSERT_EQ(stat((run_ + "/kelo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(kelo("down").first, 0);
  EXPECT_EQ(kelo("up").first, 0);
  EXPECT_EQ(kelo("toggle").first, 0);
  const Event down{61, kKeyDown, true}, up{61, kKeyUp, true};
  for (const Event& want : {down, up, down, up}) EXPECT_EQ(next(), want);
  EXPECT_FALSE(next(50ms)) << "nothing more";
}

TEST_F(PttTest, AHeldShortcutsAutorepeatTogglesOnlyOnce) {
  base::FakeClock clock;
  auto s = PttServer::Create({.path = path_, .clock = &clock},
                             [this](const Event& e) { return events_.TrySend(e); });
  ASSERT_TRUE(s) << s.error().message();
  server_ = std::move(*s);
  const Event down{61, kKeyDown, true}, up{61, kKeyUp, true};
  auto toggles = [&] {
    int n = 0;
    while (auto e = next(n == 0 ? 10s : 50ms)) {
      EXPECT_EQ(*e, down);
      EXPECT_EQ(next(), up);
      ++n;
    }
    return n;
  };
  // Held for two seconds as GNOME repeats it: the press, the first repeat
  // after 500 ms, then one every 30 ms; each is answered "ok".
  ASSERT_TRUE(SendPtt(path_, "toggle"));
  clock.Advance(500ms);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(SendPtt(path_, "toggle"));
    clock.Advance(30ms);
  }
  EXPECT_EQ(toggles(), 1);
  // Released, and tapped again to end the dictation; then a quick double tap
  // is one tap.
  clock.Advance(700ms);
  ASSERT_TRUE(SendPtt(path_, "toggle"));
  EXPECT_EQ(toggles(), 1);
  clock.Advance(599ms);
  ASSERT_TRUE(SendPtt(path_, "toggle"));
  clock.Advance(600ms);
  ASSERT_TRUE(SendPtt(path_, "toggle"));
  EXPECT_EQ(toggles(), 1);
  // Down and up are a key's own press and release, never repeats.
  ASSERT_TRUE(SendPtt(path_, "down"));
  ASSERT_TRUE(SendPtt(path_, "up"));
  EXPECT_EQ(next(), down);
  EXPECT_EQ(next(), up);
}

TEST_F(PttTest, WithoutADaemonTheCommandSaysSo) {
  auto [status, err] = kelo("down");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "Error: no kelo daemon is running (nothing listens on " + path_ +
                     "): start it with kelo start");
  // What a crashed daemon leaves behind: a socket nobody answers.
  start();
  server_.reset();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  Fd stale(socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_EQ(bind(stale.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  stale = Fd();
  EXPECT_EQ(kelo("down").first, 1);
  start();  // takes the place over
  EXPECT_EQ(kelo("down").first, 0);
  EXPECT_EQ(next(), (Event{61, kKeyDown, true}));
  // But never from a daemon that answers.
  auto second = PttServer::Create({.path = path_, .hotkey = DefaultKey(), .type = nullptr},
                                  [](const Event&) { return true; });
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("another kelo is already listening"), std::string::npos);
  EXPECT_EQ(kelo("up").first, 0) << "the first one still listens";
}

TEST_F(PttTest, BadClientsGetAClearErrorAndNoKey) {
  start();
  const struct {
    const char* name;
    std::string sent;
    bool close;
    std::string want;
  } cases[] = {
      {"unknown command", "sideways\n", false,
       "error: unknown command \"sideways\": use down, up, toggle, status or follow"},
      {"empty line", "\n", false,
       "error: unknown command \"\": use down, up, toggle, status or follow"},
      {"over-long line", std::string(300, 'd'), false, "error: the command is too long"},
      {"over-long line ended", std::string(100, 'd') + "\n", false,
       "error: the command is too long"},
      {"two commands", "down\nup\n", false, "ok"},  // one line per connection
      {"no newline, then closed", "up", true, "ok"},
  };
  for (const auto& c : cases) {
    Fd fd = connectRaw();
    ASSERT_EQ(write(fd.get(), c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    if (c.close) shutdown(fd.get(), SHUT_WR);
    EXPECT_EQ(answer(fd), c.want) << c.name;
  }
  EXPECT_EQ(next(), (Event{61, kKeyDown, true}));
  EXPECT_EQ(next(), (Event{61, kKeyUp, true}));
  EXPECT_FALSE(next(50ms));
}

// `kelo history type ID` sends the id alone; the daemon's answer is the
// command's, and a line that names no id is refused before the daemon hears it.
TEST_F(PttTest, TypeCarriesOnlyTheIDAndTheDaemonsAnswer) {
  auto [noDaemon, noDaemonErr] = keloRun({"history", "type", "3"});
  EXPECT_EQ(noDaemon, 1);
  EXPECT_EQ(noDaemonErr, "Error: no kelo daemon is running (nothing listens on " + path_ +
                             "): start it with kelo start");

  std::mutex mu;
  std::vector<int64_t> asked;
  start(5s, [&](int64_t id) -> std::string {
    std::lock_guard<std::mutex> l(mu);
    asked.push_back(id);
    return id == 9 ? "a dictation is running; try again when it ends" : "";
  });
  EXPECT_EQ(keloRun({"history", "type", "7"}), (std::pair<int, std::string>{0, ""}));
  auto [busy, busyErr] = keloRun({"history", "type", "9"});
  EXPECT_EQ(busy, 1);
  EXPECT_EQ(busyErr, "Error: a dictation is running; try again when it ends");
  auto [empty, emptyErr] = keloRun({"history", "type"});
  EXPECT_EQ(empty, 1);
  EXPECT_EQ(emptyErr, "Error: the history is empty");
  for (const char* bad : {"type 0\n", "type x\n", "type 1 2\n", "type -4\n", "type \n",
                          "type 99999999999999999999\n"}) {
    Fd fd = connectRaw();
    ASSERT_GT(write(fd.get(), bad, std::strlen(bad)), 0);
    EXPECT_EQ(answer(fd), "error: type needs the id of a dictation in the history") << bad;
  }
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(asked, (std::vector<int64_t>{7, 9}));
  EXPECT_FALSE(next(50ms)) << "no key";
}

TEST_F(PttTest, ASilentClientHoldsUpNoOne) {
  start(500ms);
  Fd silent = connectRaw();
  EXPECT_EQ(kelo("down").first, 0);
  EXPECT_EQ(next(), (Event{61, kKeyDown, true}));
  EXPECT_EQ(answer(silent), "error: no command in time");
}

TEST_F(PttTest, StatusTellsTheStateOnceOrOnEachChange) {
  auto none = status({"--json"});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->ReadErrLine(20s), "Error: no kelo daemon is running (nothing listens on " +
                                        path_ + "): start it with kelo start");
  EXPECT_EQ(none->Wait(20s), std::optional<int>(1 << 8));

  start();
  EXPECT_EQ(answer(connectRaw(), "status\n"), kUnknownStatus) << "nothing told yet";
  server_->SetStatus(R"({"state":"idle","text":"Kelo — idle","hotkey":"Right Alt"})");
  auto once = status({"--json"});
  EXPECT_EQ(once->ReadLine(20s), R"({"state":"idle","text":"Kelo — idle","hotkey":"Right Alt"})");
  EXPECT_EQ(once->Wait(20s), std::optional<int>(0));
  auto text = status({});
  EXPECT_EQ(text->ReadLine(20s), "Kelo — idle");
  EXPECT_EQ(text->ReadLine(20s), "account: not signed in");

  auto follower = status({"--follow"});
  EXPECT_EQ(follower->ReadLine(20s),
            R"({"state":"idle","text":"Kelo — idle","hotkey":"Right Alt"})");
  for (const char* state : {"recording", "transcribing", "idle"}) {
    const std::string line = fmt::format(R"({{"state":"{}"}})", state);
    server_->SetStatus(line);
    server_->SetStatus(line);  // the same again is no change
    EXPECT_EQ(follower->ReadLine(20s), line);
  }
  // The daemon goes: the follower says so, last in a form a status bar shows.
  server_.reset();
  EXPECT_EQ(
      follower->ReadLine(20s),
      R"({"state":"stopped","text":"Kelo — not running","alt":"stopped","class":"stopped","tooltip":"Kelo — not running"})");
  EXPECT_EQ(follower->ReadErrLine(20s), "Error: the kelo daemon has stopped");
  EXPECT_EQ(follower->Wait(20s), std::optional<int>(1 << 8));
}

// A follower that never reads is let go once it has left too much unread;
// the daemon goes on answering everyone else and taking presses.
TEST_F(PttTest, AFollowerThatNeverReadsHoldsUpNoOne) {
  auto s = PttServer::Create(
      {.path = path_, .hotkey = DefaultKey(), .max_followers = 4, .follower_backlog = 4096},
      [this](const Event& e) { return events_.TrySend(e); });
  ASSERT_TRUE(s);
  server_ = std::move(*s);
  Fd stuck = connectRaw();
  ASSERT_EQ(write(stuck.get(), "follow\n", 7), 7);
  const std::string filler(2000, 'x');
  bool dropped = false;
  for (int i = 0; i < 5000 && !dropped; ++i) {
    server_->SetStatus(fmt::format(R"({{"n":{},"pad":"{}"}})", i, filler));
    // A round trip: the daemon has taken the change in by the next one.
    ASSERT_EQ(answer(connectRaw(), "status\n").substr(0, 5), R"({"n":)");
    pollfd p{stuck.get(), POLLRDHUP, 0};
    dropped = poll(&p, 1, 0) == 1 && (p.revents & POLLRDHUP);
  }
  EXPECT_TRUE(dropped) << "the daemon let the follower go";
  EXPECT_EQ(kelo("down").first, 0);
  EXPECT_EQ(next(), (Event{61, kKeyDown, true}));

  // Followers are capped: the one too many is told so and let go.
  std::vector<Fd> followers;
  for (int i = 0; i < 4; ++i) {
    followers.push_back(connectRaw());
    ASSERT_EQ(write(followers.back().get(), "follow\n", 7), 7);
    EXPECT_EQ(answer(followers.back()).substr(0, 5), R"({"n":)");
  }
  EXPECT_EQ(answer(connectRaw(), "follow\n"),
            "error: kelo already has 4 followers, try again later");
  followers.pop_back();  // a place comes free
  bool placed = false;
  for (int i = 0; i < 100 && !placed; ++i) {
    placed = answer(connectRaw(), "follow\n").substr(0, 5) == R"({"n":)";
  }
  EXPECT_TRUE(placed);
}

TEST_F(PttTest, AnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  start();
  // Open the folder and the socket to everyone: the peer's identity still
  // keeps other users out.
  ASSERT_EQ(chmod((run_ + "/kelo").c_str(), 0755), 0);
  ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
  ASSERT_EQ(chmod(run_.c_str(), 0755), 0);
  // The build tree may lie below a folder closed to other users (a home of 0700).
  binary_ = run_ + "/kelo-bin";
  std::filesystem::copy_file(KELO_BINARY, binary_);
  ASSERT_EQ(chmod(binary_.c_str(), 0755), 0);
  auto [status, err] =
      kelo("down", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "Error: permission denied: only the user running kelo may use it");
  EXPECT_FALSE(next(50ms));
}

}  // namespace
}  // namespace hotkey
