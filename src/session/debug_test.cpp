/*
 * Runs the session helpers against real files, a pseudo-terminal, a forked process and threads,
 * and checks what they leave behind. The recorder tests share one path: a recorder gets messages
 * and typed text, then either its document is parsed in memory or a write is started, awaited and
 * read back from a temporary home folder. Waiting matters because the write runs on its own
 * thread. The last tests need no home folder and cover the log, the code point record and the
 * drift watcher.
 */
#include "session/debug.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "session/parts.h"
#include "support/process.h"

namespace session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) { return testsupport::ReadFile(p.string()); }

// Reads back a stream through the handle it was written with. C requires a flush or a reposition
// between writing and reading, and the rewind makes the result start at the first byte.
std::string slurp(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// A fresh HOME for every test; the files land under it.
class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/kelo-session-XXXXXX";
    home_ = mkdtemp(tmpl);
    setenv("HOME", home_.c_str(), 1);
    // The expected paths are built from HOME alone, so a value inherited from the environment is
    // removed.
    unsetenv("XDG_CONFIG_HOME");
    out_ = std::tmpfile();
    err_ = std::tmpfile();
  }
  void TearDown() override {
    // Recorders are locals of the test body and are destroyed before TearDown, so the streams they
    // hold are still open for their whole life.
    std::fclose(out_);
    std::fclose(err_);
    fs::remove_all(home_);
  }
  fs::path kelo() const { return home_ / ".config" / "kelo"; }

  fs::path home_;
  std::FILE* out_;
  std::FILE* err_;
};

TEST_F(HomeTest, SessionFileHoldsServerMessagesAndTheTypedText) {
  debugRecorder rec("legal", "en", out_, err_);
  // Dropped, and it must not start the clock either: the AddTranscript after it is the first entry
  // and has t_ns 0.
  rec.addRawMessage(R"({"message":"AudioAdded","seq_no":1})");
  rec.addRawMessage(R"({"message":"AddTranscript","results":[{"type":"word"}]})");
  rec.addRawMessage(R"({"message":"Error","code":"x","reason":"y"})");
  rec.addRawMessage(R"({"message":"EndOfTranscript"})");
  rec.recordInject("Hello");
  rec.recordInject(" world");
  // The file and the path line on out_ come from the writing thread, so neither may be read before
  // this event closes.
  ASSERT_TRUE(rec.flush()->WaitFor(10s));

  fs::path file = kelo() / "debug" / (fileTimestamp(rec.sessionTime()) + ".json");
  std::string text = slurp(file);
  ASSERT_FALSE(text.empty()) << file;
  EXPECT_TRUE(std::regex_match(file.filename().string(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ\.json)")));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  // ordered_json keeps the keys as they stand in the file; plain json would sort them and the
  // order check below would prove nothing.
  auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"session_id", "mode", "language", "messages", "injected"}));
  EXPECT_TRUE(std::regex_match(doc["session_id"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  // The id and the file name carry the same second: 2025-03-14T09:26:53Z becomes
  // 2025-03-14T09-26-53Z.
  EXPECT_EQ(file.stem().string(),
            std::regex_replace(doc["session_id"].get<std::string>(), std::regex(":"), "-"));
  EXPECT_EQ(doc["mode"], "legal");
  EXPECT_EQ(doc["language"], "en");
  EXPECT_EQ(doc["injected"], "Hello world");
  ASSERT_EQ(doc["messages"].size(), 3u) << "AudioAdded is never recorded";
  EXPECT_EQ(doc["messages"][0]["t_ns"], 0);
  EXPECT_EQ(doc["messages"][0]["raw"]["message"], "AddTranscript") << "embedded, not a string";
  EXPECT_EQ(doc["messages"][1]["raw"]["message"], "Error");
  EXPECT_EQ(doc["messages"][2]["raw"]["message"], "EndOfTranscript");
  // Equal times are accepted, since two messages can arrive within one tick of the clock.
  EXPECT_LE(doc["messages"][1]["t_ns"].get<int64_t>(), doc["messages"][2]["t_ns"].get<int64_t>());
  EXPECT_EQ(text.find('\n'), std::string::npos) << "compact: " << text;

  EXPECT_EQ(slurp(out_), "Hello world\n[debug] " + file.string() + "\n") << "echo, then the path";
  EXPECT_EQ(slurp(err_), "");
}

TEST_F(HomeTest, NothingRecordedIsNullAndUndecodableBytesStayReadable) {
  debugRecorder empty("normal", "de", out_, err_);
  auto doc = nlohmann::ordered_json::parse(empty.document());
  // Without messages the value is null, not an empty array; a reader of the file has to accept
  // both types.
  EXPECT_TRUE(doc["messages"].is_null());
  EXPECT_EQ(doc["injected"], "");

  debugRecorder rec("normal", "en", out_, err_);
  rec.addRawMessage("not json");
  doc = nlohmann::ordered_json::parse(rec.document());
  EXPECT_EQ(doc["messages"][0]["raw"], "not json");
}

TEST_F(HomeTest, BackspaceCountsCodePointsAndErasesTheEcho) {
  // n counts code points, not bytes. "héllo" is 6 bytes but 5 code points, so dropping 2 leaves
  // "hél"; the emoji is 4 bytes and goes as one. With n = 10 on "ab" just the 2 recorded
  // characters are erased, so the echo never eats into what stood before it.
  struct Case {
    std::string typed;
    int n;
    std::string left;
    int erased;
  } cases[] = {
      {"héllo", 2, "hél", 2},
      {"ab", 10, "", 2},
      {"a😀", 1, "a", 1},
      {"ab", 0, "ab", 0},
  };
  for (const auto& c : cases) {
    std::FILE* out = std::tmpfile();
    debugRecorder rec("normal", "en", out, err_);
    rec.recordInject(c.typed);
    rec.recordBackspace(c.n);
    auto doc = nlohmann::ordered_json::parse(rec.document());
    EXPECT_EQ(doc["injected"], c.left) << c.typed << " -" << c.n;
    std::string echo;
    // Step back, overwrite with a blank, step back again: one erased column.
    for (int i = 0; i < c.erased; ++i) echo += "\b \b";
    EXPECT_EQ(slurp(out), c.typed + echo) << c.typed << " -" << c.n;
    std::fclose(out);
  }
}

TEST_F(HomeTest, UnwritableFolderIsReportedNotFatal) {
  fs::create_directories(kelo());
  // A plain file with the folder's name makes creating the folder fail. The temporary stream
  // closes at the end of the statement, so the file exists before the recorder starts.
  std::ofstream(kelo() / "debug") << "a file where the folder should be";
  debugRecorder rec("normal", "en", out_, err_);
  // The event closes after a failed write too; otherwise a waiting caller would sit out its full
  // timeout.
  ASSERT_TRUE(rec.flush()->WaitFor(10s));
  std::string err = slurp(err_);
  // rfind with position 0 can match at the start alone, so this is a prefix test; the system's
  // error text after it is left open.
  EXPECT_EQ(err.rfind("\n[debug] mkdir: ", 0), 0u) << err;
  EXPECT_EQ(slurp(out_), "");
}

TEST_F(HomeTest, FileLogNeedsTheMarkerAndAppendsWithinTheSameSecond) {
  // One start time for both opens gives them the same file name, which is what puts the append
  // mode to the test.
  auto start = std::chrono::system_clock::now();
  EXPECT_EQ(openFileDebugLog(start), nullptr);
  EXPECT_FALSE(fs::exists(kelo() / "debug")) << "nothing created without the marker";

  fs::create_directories(kelo());
  std::ofstream(kelo() / ".debug") << "";
  {
    auto a = openFileDebugLog(start);
    ASSERT_NE(a, nullptr);
    // The temporary log owns the file and closes it at the end of this statement, before the
    // second open.
    sessionLog(false, std::move(a), err_).logf("first {}", 1);
  }
  {
    auto b = openFileDebugLog(start);
    ASSERT_NE(b, nullptr);
    sessionLog log(false, std::move(b), err_);
    log.logf("second {}", base::Quote("x"));
    log.close();
    // With the file released and debug mode off, this line has nowhere to go and must not show up
    // in the file.
    log.logf("after close");
  }
  fs::path file = kelo() / "debug" / (fileTimestamp(start) + ".log");
  EXPECT_EQ(slurp(file), "[kelo] first 1\n[kelo] second \"x\"\n");
  EXPECT_EQ(slurp(err_), "") << "not debug mode: nothing on standard error";
}

// The session files in the debug folder, by name.
std::vector<fs::path> sessionFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  // With an error code, a missing folder gives an empty list instead of an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".json") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(HomeTest, MessagesAreKeptCompactWhateverTheirNesting) {
  // Indented, this one message would take half a gigabyte.
  const int depth = 16000;
  std::string deep = R"({"message":"AddTranscript","x":)" + std::string(depth, '[') +
                     std::string(depth, ']') + "}";
  debugRecorder rec("normal", "en", out_, err_);
  rec.addRawMessage(deep);
  rec.addRawMessage("{ \"message\" : \"Info\",\n  \"text\": \"two  spaces\\n\" }");
  // The byte 0xFF cannot occur in UTF-8, so this message is neither JSON nor valid text. It is
  // stored as a string in which that byte becomes U+FFFD (EF BF BD) while 0x01 survives.
  rec.addRawMessage(std::string("\xff\x01 not json", 11));
  ASSERT_TRUE(rec.flush()->WaitFor(10s));
  auto files = sessionFiles(kelo() / "debug");
  ASSERT_EQ(files.size(), 1u);
  std::string text = slurp(files[0]);
  // The 1000 bytes of slack cover the header and the two short messages; even one extra byte per
  // bracket would add 32000.
  EXPECT_LT(text.size(), deep.size() + 1000);
  auto doc = nlohmann::json::parse(text);
  ASSERT_EQ(doc["messages"].size(), 3u);
  EXPECT_EQ(doc["messages"][0]["raw"]["message"], "AddTranscript");
  EXPECT_EQ(doc["messages"][1]["raw"],
            (nlohmann::json{{"message", "Info"}, {"text", "two  spaces\n"}}));
  // Searched in the raw text, because parsing would hide the difference: blanks between tokens are
  // gone, the two inside the string stay.
  EXPECT_NE(text.find(R"({"message":"Info","text":"two  spaces\n"})"), std::string::npos) << text;
  EXPECT_EQ(doc["messages"][2]["raw"], "\xEF\xBF\xBD\x01 not json") << "kept as a string";
}

TEST_F(HomeTest, FileIsCutAtItsLimitWithANote) {
  const size_t limit = 8192;
  debugRecorder rec("normal", "en", out_, err_, limit);
  const std::string pad(400, 'p');
  for (int i = 0; i < 40; ++i) {
    // The padding alone makes 40 x 400 = 16000 bytes, about twice the limit, so some messages fit
    // and some cannot.
    rec.addRawMessage(R"({"message":"AddTranscript","n":)" + std::to_string(i) + R"(,"pad":")" +
                      pad + "\"}");
    // Ignored messages must not be counted as dropped; the note below expects exactly 40 - kept.
    if (i == 5) rec.addRawMessage(R"({"message":"AudioAdded","seq_no":1})");
  }
  std::string typed;
  // 3000 times 2 bytes is 6000, which would fit by itself but not next to the kept messages. A cut
  // at an odd byte would split an "é", and the prefix check would fail.
  for (int i = 0; i < 3000; ++i) typed += "é";
  rec.recordInject(typed);
  std::string text = rec.document();
  EXPECT_LE(text.size(), limit);
  auto doc = nlohmann::ordered_json::parse(text);
  size_t kept = doc["messages"].size();
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, 40u);
  for (size_t i = 0; i < kept; ++i) EXPECT_EQ(doc["messages"][i]["raw"]["n"], i) << "in order";
  std::string injected = doc["injected"];
  EXPECT_FALSE(injected.empty());
  EXPECT_EQ(typed.rfind(injected, 0), 0u) << "the start of the text, whole code points";
  EXPECT_EQ(doc["note"], "recording cut: the session file reached its 8192 bytes limit; " +
                             std::to_string(40 - kept) +
                             " later messages dropped; the injected text is shortened");
  EXPECT_EQ(std::prev(doc.end()).key(), "note") << "after the keys of the format";

  debugRecorder small("normal", "en", out_, err_, limit);
  small.addRawMessage(R"({"message":"EndOfTranscript"})");
  EXPECT_FALSE(nlohmann::json::parse(small.document()).contains("note")) << "nothing cut";
}

TEST_F(HomeTest, SessionsOfTheSameSecondGetTheirOwnFiles) {
  // Three recorders whose session times share one second.
  std::vector<std::unique_ptr<debugRecorder>> recs;
  // Creating three recorders can straddle a second boundary, so the set is rebuilt until the first
  // and the last agree; the middle one was made between them.
  for (int attempt = 0; attempt < 10; ++attempt) {
    recs.clear();
    for (const char* lang : {"en", "de", "fr"}) {
      recs.push_back(std::make_unique<debugRecorder>("normal", lang, out_, err_));
    }
    if (fileTimestamp(recs.front()->sessionTime()) == fileTimestamp(recs.back()->sessionTime())) {
      break;
    }
  }
  const std::string stem = fileTimestamp(recs.front()->sessionTime());
  ASSERT_EQ(stem, fileTimestamp(recs.back()->sessionTime()));
  std::vector<std::shared_ptr<base::Event>> writes;
  writes.reserve(recs.size());
  // All writes are started before any is awaited, so they can compete for the same name.
  for (auto& r : recs) writes.push_back(r->flush());
  for (auto& w : writes) ASSERT_TRUE(w->WaitFor(10s));

  auto files = sessionFiles(kelo() / "debug");
  std::vector<std::string> names, langs;
  for (const auto& f : files) {
    names.push_back(f.filename().string());
    langs.push_back(nlohmann::json::parse(slurp(f))["language"]);
  }
  // Sorted by name, "-" (0x2D) comes before "." (0x2E), which puts the unsuffixed file last.
  EXPECT_EQ(names, (std::vector<std::string>{stem + "-2.json", stem + "-3.json", stem + ".json"}));
  // Which session wins the plain name depends on thread timing, so just the set of languages is
  // compared.
  std::sort(langs.begin(), langs.end());
  EXPECT_EQ(langs, (std::vector<std::string>{"de", "en", "fr"}));
}

TEST_F(HomeTest, FoldersGetTheirModeUnderAnyUmask) {
  // Under 002 a folder created with 0777 would end up 0775 and a file with 0666 as 0664; the
  // checks want 0755 and 0644. The umask belongs to the process, so it has to stay until the
  // writing thread is done.
  mode_t old = ::umask(002);
  debugRecorder rec("normal", "en", out_, err_);
  bool written = rec.flush()->WaitFor(10s);
  ::umask(old);
  // Asserted after the umask is restored, so that a failure does not carry it into later tests.
  ASSERT_TRUE(written);
  for (const fs::path& p : {home_ / ".config", kelo(), kelo() / "debug"}) {
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec)
        << p;
  }
  auto files = sessionFiles(kelo() / "debug");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST_F(HomeTest, KilledWhileSavingLeavesNoInvalidFile) {
  const std::string big(4 << 20, 'w');
  for (int round = 0; round < 4; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child saves sessions until it is killed and never leaves this loop, so it cannot go on
      // to run the parent's tests.
      for (;;) {
        debugRecorder rec("normal", "en", out_, err_);
        rec.addRawMessage(R"({"message":"EndOfTranscript"})");
        rec.recordInject(big);
        rec.flush()->Wait();
      }
    }
    // 30, 70, 110 and 150 ms: the kill lands at a different point of the saving in each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + 40 * round));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  for (const auto& f : sessionFiles(kelo() / "debug")) {
    auto doc = nlohmann::json::parse(slurp(f), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << f;
    // The 4 MiB text is below the default limit of 16 MiB, so a valid file must hold all of it; a
    // shorter text would mean a partial save.
    EXPECT_EQ(doc["injected"].get<std::string>().size(), big.size()) << f;
  }
}

TEST_F(HomeTest, InterruptFinishesTheRunningSessionOnce) {
  debugRecorder rec("normal", "en", out_, err_);
  rec.addRawMessage(R"({"message":"AddTranscript","results":[]})");
  rec.recordInject("half a sen");
  // Nobody has called flush yet, so this call has to start the write itself as well as wait for
  // it.
  FinishDebugRecordings(10s);
  auto files = sessionFiles(kelo() / "debug");
  ASSERT_EQ(files.size(), 1u);
  auto doc = nlohmann::json::parse(slurp(files[0]));
  EXPECT_EQ(doc["injected"], "half a sen");
  EXPECT_EQ(doc["messages"].size(), 1u);
  // The write has already been made; flush hands back its event, and the file count below stays at
  // one.
  EXPECT_TRUE(rec.flush()->WaitFor(10s));
  FinishDebugRecordings(10s);
  EXPECT_EQ(sessionFiles(kelo() / "debug").size(), 1u) << "one file per session";
}

// A pseudo-terminal in raw mode: what is written to the terminal side arrives
// at the reading side byte for byte.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    // Any failure leaves terminal_ null, which the test asserts on; the destructor copes with
    // either member unset.
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    int slave = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    if (slave < 0) return;
    // Raw mode turns off output processing, which would otherwise turn "\n" into "\r\n" on its way
    // to the reading side.
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    // The stream takes over the descriptor, so fclose closes it and just the master needs its own
    // close.
    terminal_ = ::fdopen(slave, "w");
  }
  ~Pty() {
    if (terminal_) std::fclose(terminal_);
    if (master_ >= 0) ::close(master_);
  }
  std::FILE* terminal() const { return terminal_; }
  // Everything written so far.
  std::string read() {
    std::string out;
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    // There is no end of file while the terminal side is open, so 200 ms of silence counts as the
    // end.
    while (::poll(&p, 1, 200) == 1) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1;
  std::FILE* terminal_ = nullptr;
};

TEST_F(HomeTest, EchoOnATerminalShowsControlsAndErasesWhatItShowed) {
  Pty pty;
  ASSERT_NE(pty.terminal(), nullptr);
  debugRecorder rec("normal", "en", pty.terminal(), err_);
  rec.recordInject("ok\x1b]0;pwned\x07 ");
  rec.recordInject("\\n\n");
  rec.recordBackspace(1);  // the line break, shown as two characters
  rec.recordBackspace(1);  // the n
  // A typed backslash is doubled, so a typed \n differs from a line break, shown as \n. The first
  // backspace removes the line break and erases 2 columns, the second removes the n and erases 1:
  // three erasures in all.
  EXPECT_EQ(pty.read(), "ok\\e]0;pwned\\x07 \\\\n\\n\b \b\b \b\b \b");
  auto doc = nlohmann::json::parse(rec.document());
  EXPECT_EQ(doc["injected"], "ok\x1b]0;pwned\x07 \\") << "the file keeps the text itself";

  // Not a terminal: the text as typed.
  std::FILE* pipeOut = std::tmpfile();
  debugRecorder raw("normal", "en", pipeOut, err_);
  raw.recordInject("a\nb");
  raw.recordBackspace(2);
  // Off a terminal the line break was written as itself, so each deleted code point gets one
  // erasure.
  EXPECT_EQ(slurp(pipeOut), "a\nb\b \b\b \b");
  std::fclose(pipeOut);
}

TEST(SessionLog, DebugModeWritesStandardErrorAndNothingWithoutEither) {
  std::FILE* err = std::tmpfile();
  sessionLog(true, nullptr, err).logf("inject: Backspace({})", 3);
  sessionLog(false, nullptr, err).logf("dropped");
  EXPECT_EQ(slurp(err), "[kelo] inject: Backspace(3)\n");
  std::fclose(err);
}

TEST(RuneTracker, InjectAndBackspaceByCodePoint) {
  runeTracker t;
  t.inject("héllo ");
  t.inject("👍🏽");
  // "héllo " is 6 code points and the thumb with its skin tone is 2, though it shows as one sign;
  // hence 8, and the backspace of 2 removes it whole.
  EXPECT_EQ(t.count(), 8u);
  t.backspace(2);
  EXPECT_EQ(t.text(), "héllo ");
  t.backspace(0);
  t.backspace(-1);
  EXPECT_EQ(t.count(), 6u);
  t.backspace(6);
  EXPECT_EQ(t.text(), "");
  t.inject("ab");
  t.backspace(99);
  EXPECT_EQ(t.count(), 0u);
}

TEST(WatchDrift, CancelsOnDriftAndStopsWithItsContext) {
  std::atomic<bool> flag{false};
  int cancels = 0;
  // The background context never ends, so without the early return for a null flag this call would
  // hang.
  watchDrift(base::Context::Background(), nullptr, [&] { ++cancels; });  // returns at once

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([&, ctx = ctx, cancel = cancel] {
    watchDrift(ctx, &flag, [&] {
      ++cancels;
      cancel();
    });
  });
  flag.store(true);
  // cancels is a plain int written by the thread; joining first makes the read below well defined.
  t.join();
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE(ctx.Done());

  std::atomic<bool> never{false};
  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  std::thread t2([&, ctx2 = ctx2] { watchDrift(ctx2, &never, [&] { ++cancels; }); });
  // The flag stays false here, so the ended context is what lets the thread finish, and cancel
  // must not be called.
  cancel2();
  t2.join();
  EXPECT_EQ(cancels, 1);
}

}  // namespace
}  // namespace session
