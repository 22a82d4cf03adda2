// kelo replay: a recorded session's server messages back through the engine,
// in-process and through the real executable.
#include "app/replay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/channel.h"
#include "base/context.h"
#include "base/text.h"
#include "base/utf8.h"
#include "kelo/run.h"
#include "rt/client.h"
#include "support/hostile_server.h"
#include "support/process.h"
#include "transcript/token.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// One "AddTranscript" per token list; each entry is {type, content, start, eos}.
struct Item {
  const char* type;
  // Pasted between quotes in the JSON as it stands. A quote would break the message, and a control
  // character has to be written as a JSON escape.
  const char* content;
  // In seconds; addTranscript lets each token end 0.2 later.
  double start;
  bool eos = false;
};

// Joins the items by hand into the text of one server message, so the result can be placed
// directly in a recording. A start of 0.1 is written as 0.100000 with an end of 0.300000.
std::string addTranscript(std::initializer_list<Item> items) {
  std::string out =
      R"({"message":"AddTranscript","metadata":{"transcript":"","start_time":0,"end_time":1},"results":[)";
  bool first = true;
  for (const auto& it : items) {
    if (!first) out += ",";
    first = false;
    out += std::string(R"({"type":")") + it.type + R"(","start_time":)" + std::to_string(it.start) +
           R"(,"end_time":)" + std::to_string(it.start + 0.2) + R"(,"is_eos":)" +
           (it.eos ? "true" : "false") + R"(,"alternatives":[{"content":")" + it.content +
           R"(","confidence":0.9,"language":"en","tags":[]}]})";
  }
  return out + "]}";
}

// Each raw goes in as a JSON value, not as a quoted string, because replay hands it to the decoder
// as an object. The times step by 250 ms, so the third message has t_ns 500000000. ReplaySession
// reads only the mode and the messages; the empty "injected" is not compared with anything.
std::string recording(const char* mode, std::initializer_list<std::string> raws) {
  std::string out = std::string(R"({"session_id":"2025-03-14T09:26:53Z","mode":")") + mode +
                    R"(","language":"en","messages":[)";
  long long t = 0;
  bool first = true;
  for (const auto& raw : raws) {
    if (!first) out += ",";
    first = false;
    out += R"({"t_ns":)" + std::to_string(t) + R"(,"raw":)" + raw + "}";
    t += 250000000;
  }
  return out + R"(],"injected":""})";
}

// Shared by the in-process test and the one that runs the executable. The word behind
// EndOfTranscript must not appear in either result, and AudioAdded has to be passed over without
// ending the stream.
const std::string kSession = recording(
    "normal",
    {addTranscript({{"word", "hello", 0.1},
                    {"punctuation", ",", 0.4},
                    {"word", "I", 0.5},
                    {"word", "love", 0.7}}),
     R"({"message":"AudioAdded","seq_no":3})",
     addTranscript({{"word", "pizza", 1.0},
                    {"word", "emoji", 1.3},
                    {"word", "um", 1.6},
                    {"word", "thanks", 2.0},
                    {"punctuation", ".", 2.3, true}}),
     // A result without alternatives yields nothing; a message of the wrong
     // shape is skipped as the live client skips it.
     R"({"message":"AddTranscript","results":[{"type":"word","start_time":2.5,"end_time":2.6,"is_eos":false,"alternatives":[]}]})",
     R"({"message":"AddTranscript","code":5,"results":[{"type":"word","start_time":2.5,"alternatives":[{"content":"skipped"}]}]})",
     addTranscript(
         {{"word", "Kelo", 3.0}, {"word", "caps", 3.2}, {"word", "on", 3.4}, {"word", "bye", 3.8}}),
     R"({"message":"EndOfTranscript"})", addTranscript({{"word", "after", 9.0}})});

TEST(Replay, SessionThroughTheEngine) {
  auto text = ReplaySession(kSession);
  ASSERT_TRUE(text) << text.error().message();
  // "pizza emoji" has become the symbol, "um" is gone, and "Kelo caps on" acted as a command on
  // the word after it. The recording has no punctuation after "bye", so the last full stop comes
  // from the engine.
  EXPECT_EQ(*text, "Hello, I love 🍕 Thanks. BYE.");

  auto legal =
      ReplaySession(recording("legal", {addTranscript({{"word", "the", 0},
                                                       {"word", "End", 0.2},
                                                       {"word", "full", 0.4},
                                                       {"word", "stop", 0.6},
                                                       {"punctuation", ".", 0.7, true}})}));
  ASSERT_TRUE(legal);
  // The spoken "full stop" and the recognised "." together give one stop, and the capital of "End"
  // is lowered within the sentence.
  EXPECT_EQ(*legal, "The end.");

  // A null list counts as an absent one: no tokens reach the engine, and the result is a
  // successful empty text, not an error.
  auto empty = ReplaySession(R"({"mode":"normal","messages":null,"injected":""})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

// Here the file itself has the wrong shape: no JSON, a cut-off object, a list at the top, a
// numeric mode, an object for the messages, a number for a message. These fail the replay, whereas
// a bad "raw" inside a proper message is skipped, as shapes() shows.
TEST(Replay, MalformedRecordings) {
  for (const char* bad :
       {"", "{", "[]", R"({"mode":1,"messages":[]})", R"({"mode":"normal","messages":{}})",
        R"({"mode":"normal","messages":[1]})"}) {
    EXPECT_FALSE(ReplaySession(bad)) << bad;
  }
}

// Shapes on which replay once decoded differently from the live client. Each
// recording is the prefix + the case's messages + a last transcript, so a
// case that wrongly ends the stream shows as a missing "done".
struct Shape {
  const char* name;
  std::vector<std::string> messages;
  // "Done." with its capital means the case typed nothing before the last transcript; "Hello
  // done." means it typed a word. An empty text means the stream ended before that transcript.
  const char* want;
};

// Both tests below walk this list, so a case added here is checked against the replay alone and
// against a live session. The messages are spliced into a recording and must be valid JSON, even
// where their shape is wrong. The two Error cases differ in the type of "code": the number 5
// doesn't decode and is skipped, the string "quota" does and ends the stream.
const std::vector<Shape>& shapes() {
  static const std::vector<Shape> cases = {
      // An empty word types nothing: no stray space, the capital stays.
      {"a null first alternative types nothing",
       {R"({"message":"AddTranscript","results":[{"type":"word","alternatives":[null,{"content":"hello"}]}]})"},
       "Done."},
      {"control characters are dropped from the typed text",
       {R"({"message":"AddTranscript","results":[{"type":"word","alternatives":[{"content":"he\u0007llo"}]}]})",
        R"({"message":"AddTranscript","results":[{"type":"word","alternatives":[{"content":"\u001b\r"}]}]})"},
       "Hello done."},
      {"an Error that does not decode is skipped, not the end",
       {R"({"message":"Error","code":5,"reason":"x"})"},
       "Done."},
      {"an EndOfTranscript that does not decode is skipped, not the end",
       {R"({"message":"EndOfTranscript","results":{}})"},
       "Done."},
      {"null and non-object results, raws and alternatives",
       {R"({"message":"AddTranscript","results":[null]})", R"(null)", R"("text")", R"([1])",
        R"({"message":"AddTranscript","results":[{"type":"word","alternatives":[7]}]})",
        R"({"message":"AddTranscript","results":[{"type":"word","alternatives":[{"content":"one","tags":[null]}]}]})"},
       "One done."},
      {"a decodable Error ends the stream",
       {R"({"message":"Error","code":"quota","reason":"x"})"},
       ""},
  };
  return cases;
}

// Works on a copy, since the list of cases is static and is used again by the next test.
std::vector<std::string> shapeMessages(const Shape& c) {
  std::vector<std::string> out = c.messages;
  out.push_back(
      R"({"message":"AddTranscript","results":[{"type":"word","start_time":5,"alternatives":[{"content":"done"}]},{"type":"punctuation","start_time":5.2,"is_eos":true,"alternatives":[{"content":"."}]}]})");
  return out;
}

std::string recordingOf(const std::vector<std::string>& raws) {
  std::string out = R"({"mode":"normal","messages":[)";
  for (size_t i = 0; i < raws.size(); ++i) {
    if (i > 0) out += ",";
    // Replay doesn't look at the times, so zero will do for each message.
    out += R"({"t_ns":0,"raw":)" + raws[i] + "}";
  }
  return out + "]}";
}

TEST(Replay, DecodesAsTheLiveClient) {
  for (const auto& c : shapes()) {
    auto got = ReplaySession(recordingOf(shapeMessages(c)));
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// What the engine typed, as the target would hold it.
class Target : public kelo::Injector {
 public:
  // Kept in code points so that one Backspace removes a whole character: the pizza symbol is one
  // element here but four bytes in UTF-8.
  void TypeText(std::string_view text) override { text_ += base::utf8::ToRunes(text); }
  // Deleting more than there is empties the text instead of wrapping round: with three code points
  // and n = 5, min gives 3 and the new size is 0.
  void Backspace(int n) override { text_.resize(text_.size() - std::min<size_t>(text_.size(), n)); }
  std::string text() const { return base::utf8::FromRunes(text_); }

 private:
  std::u32string text_;
};

// The same messages from a server on loopback through the real client and the
// engine, recorded as a debug session records them, then replayed.
TEST(Replay, TypesWhatTheLiveSessionTyped) {
  using Hostile = testsupport::HostileServer;
  for (const auto& c : shapes()) {
    SCOPED_TRACE(c.name);
    std::vector<Hostile::Frame> frames;
    for (const auto& m : shapeMessages(c)) frames.push_back(Hostile::Text(m));
    // Ends the stream for the cases that don't end it themselves; the loop below waits for the
    // tokens to close.
    frames.push_back(Hostile::Text(R"({"message":"EndOfTranscript"})"));
    // The case's messages are tied to the audio, not to the start. That leaves room to set the
    // raw-message hook after the session is up and before SendAudio, so that no message of the
    // case is missed in raws.
    Hostile srv({{{Hostile::On::Start, {Hostile::Text(R"({"message":"RecognitionStarted"})")}},
                  {Hostile::On::Audio, frames}}});
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    auto s = rt::Session::NewSession(ctx, "k", srv.URL(), "en", rt::KeloVocab(), 0.7);
    ASSERT_TRUE(s) << s.error().message();
    std::vector<std::string> raws;  // the hook runs on the read thread, before the tokens close
    (*s)->OnRawMessage([&raws](const std::string& raw) { raws.push_back(raw); });
    ASSERT_TRUE((*s)->SendAudio(std::string(3200, '\0')));

    // Nothing reads this queue until the engine runs below, so it must hold the whole session; a
    // full queue would fail the TrySend assertion.
    base::Channel<transcript::RawToken> engineQueue(1024);
    // Has its own, longer limit than the session's 10 seconds. Receive also gives nothing when
    // this context expires, so the check after the loop tells a closed stream from one that hung.
    auto [readCtx, stop] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    while (auto t = (*s)->Tokens().Receive(readCtx)) {
      ASSERT_TRUE(engineQueue.TrySend(transcript::toRawToken(*t)));
    }
    ASSERT_FALSE(readCtx.Err()) << "the token stream did not end";
    // The engine runs on this same thread, so the tokens must be complete and the queue closed
    // first; nobody could add or close anything once Run has started.
    engineQueue.Close();
    (*s)->Close();
    Target live;
    ASSERT_TRUE(kelo::Run(engineQueue, live, kelo::RunOptions{}));

    auto replayed = ReplaySession(recordingOf(raws));
    ASSERT_TRUE(replayed) << replayed.error().message();
    // Agreement alone would also hold if both sides were wrong in the same way, so the live text
    // is compared with the expected one as well.
    EXPECT_EQ(*replayed, live.text());
    EXPECT_EQ(live.text(), c.want);
  }
}

// The real executable, with standard output and error captured.
struct Outcome {
  // Stays -1 when the shell did not exit normally, which no expected status matches.
  int status = -1;
  std::string out, err;
};

std::string slurp(const fs::path& p) { return testsupport::ReadFile(p.string()); }

// Gives each test a directory of its own for its input files and for the captured output of the
// program. The commands are built as shell lines, so the paths must not contain single quotes.
class Executable : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time from sharing files.
    dir_ = fs::temp_directory_path() /
           ("kelo-replay-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const char* name, const std::string& content) {
    fs::path p = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // the path is returned. A missing parent directory isn't created or reported: CommandTree
    // makes "kelo" before writing into it.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  // Arguments are single-quoted; they are test-made paths and words.
  Outcome kelo(std::initializer_list<std::string> args) {
    // The settings come first so the shell passes them on through timeout to kelo. A run that
    // hangs is ended after 30 seconds and shows as status 124 instead of blocking the test.
    std::string cmd = env_ + "timeout 30 '" + KELO_BINARY + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    // Both files are overwritten by each run, so an Outcome holds their contents, not their paths.
    // Standard input is empty and output goes to a file, which is why replay takes its
    // non-terminal branch here.
    cmd += " >'" + (dir_ / "out").string() + "' 2>'" + (dir_ / "err").string() + "' </dev/null";
    int rc = std::system(cmd.c_str());
    Outcome o;
    o.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    o.out = slurp(dir_ / "out");
    o.err = slurp(dir_ / "err");
    return o;
  }

  fs::path dir_;
  // Must end in a blank, because kelo() puts "timeout" directly behind it.
  std::string env_;  // "NAME='value' " settings for the next runs
};

TEST_F(Executable, ReplayPrintsExactlyTheText) {
  auto o = kelo({"replay", write("s.json", kSession).string()});
  EXPECT_EQ(o.status, 0) << o.err;
  // No newline at the end: it is added on a terminal only.
  EXPECT_EQ(o.out, "Hello, I love 🍕 Thanks. BYE.");
  EXPECT_EQ(o.err, "");
}

TEST_F(Executable, ReplayErrorsNameTheFile) {
  const std::string missing = (dir_ / "missing.json").string();
  auto o = kelo({"replay", missing});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  // rfind from position 0 tests for a prefix. The command's usage follows the message on standard
  // error, so comparing the whole text would fail.
  EXPECT_EQ(o.err.rfind("Error: read " + missing + ": No such file or directory\n", 0), 0u)
      << o.err;

  // The text is 32 characters long and the parser stops one past its end, hence column 33 in the
  // message.
  const std::string bad = write("bad.json", "{\"mode\": \"normal\", \"messages\": [").string();
  o = kelo({"replay", bad});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("Error: replay " + bad +
                            ": not valid JSON: the file ends before the JSON is complete (line 1, "
                            "column 33)\n",
                        0),
            0u)
      << o.err;
}

TEST(Replay, JSONErrorsInPlainWords) {
  struct Case {
    std::string in, err;
  } cases[] = {
      {"", "not a session recording: the file is empty"},
      {" \n", "not a session recording: the file is empty"},
      {"{\"mode\": \"normal\",\n \"messages\": [}",
       "not valid JSON: unexpected text at line 2, column 15"},
      {"{\"mode\": \"é\xff\"}", "not valid JSON: unexpected text at line 1, column 12"},
      {"{\"mode\"", "not valid JSON: the file ends before the JSON is complete (line 1, column 8)"},
      {"[]", "not a session recording: expected a JSON object"},
  };
  for (const auto& c : cases) {
    auto got = ReplaySession(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message(), c.err) << c.in;
  }
}

// None of these may be read to the end: /dev/zero has none, and a fifo without a writer would
// block. They have to be refused before that, or the run would last until its timeout.
TEST_F(Executable, ReplayRefusesWhatIsNotABoundedFile) {
  fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path huge = dir_ / "huge.json";
  { std::ofstream f(huge); }
  // One byte above kMaxRecordingBytes in replay.cpp, 67108865 in all, so it is the smallest file
  // to be refused; it must follow that constant.
  fs::resize_file(huge, (size_t{64} << 20) + 1);  // sparse: no disk needed
  struct Case {
    std::string path, err;
  } cases[] = {
      {"/dev/zero", "Error: read /dev/zero: not a regular file\n"},
      {fifo.string(), "Error: read " + fifo.string() + ": not a regular file\n"},
      {huge.string(), "Error: read " + huge.string() + ": file is larger than 64 MB\n"},
      {dir_.string(), "Error: read " + dir_.string() + ": Is a directory\n"},
  };
  for (const auto& c : cases) {
    auto o = kelo({"replay", c.path});
    EXPECT_EQ(o.status, 1) << c.path;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind(c.err, 0), 0u) << o.err;
  }
}

// kelo replay with its standard output on a raw pseudo-terminal; what the
// terminal received, once kelo has ended.
std::string replayOnTerminal(const std::string& file) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  // The other side can be opened only after grantpt and unlockpt.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return "no pty";
  // ptsname returns a buffer it may reuse, so the name is copied before the fork.
  std::string slaveName = ::ptsname(master);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only the child opens this side. If the parent held it too, the read below would get no end
    // when kelo exits and would wait for the poll limit instead.
    int slave = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY);
    // Raw mode switches off output processing, which would otherwise turn each "\n" into "\r\n"
    // and spoil the exact comparison in the test.
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    ::dup2(slave, STDOUT_FILENO);
    ::execl("/usr/bin/timeout", "timeout", "30", KELO_BINARY, "replay", file.c_str(), nullptr);
    ::_exit(127);
  }
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // Anything but 1 is a timeout or an error; the text received so far is then returned and the
    // comparison in the caller fails on it.
    if (::poll(&p, 1, 30000) != 1) break;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the terminal side is closed
    out.append(buf, static_cast<size_t>(n));
  }
  ::waitpid(pid, nullptr, 0);
  ::close(master);
  return out;
}

TEST_F(Executable, ReplayShowsControlsOnATerminalAndPassesTextOnAPipe) {
  // The doubled backslashes leave JSON escapes in the file, so the parser, not the compiler, makes
  // the escape and bell characters. "new paragraph" is spoken to get line breaks from the engine
  // itself.
  const std::string session =
      recording("legal", {addTranscript({{"word", "hello", 0.1},
                                         {"word", "new", 0.3},
                                         {"word", "paragraph", 0.5},
                                         {"word", "x\\u001b]0;title\\u0007y", 0.7},
                                         {"punctuation", ".", 0.9, true}})});
  auto want = ReplaySession(session);
  ASSERT_TRUE(want) << want.error().message();
  // Makes sure there is a control character to show; without one the terminal and pipe outputs
  // would differ only in the last newline and the test would prove little.
  ASSERT_NE(want->find("\n\n"), std::string::npos) << "the engine's own line breaks";
  fs::path file = write("ctl.json", session);

  auto piped = kelo({"replay", file.string()});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, *want) << "a pipe gets the text itself";

  std::string shown = replayOnTerminal(file.string());
  EXPECT_EQ(shown, base::text::ForTerminal(*want) + "\n");
  // Stops before the last character, the newline added for the prompt. Writing i + 1 on the left
  // also keeps an empty result from wrapping round as size() - 1 would.
  for (size_t i = 0; i + 1 < shown.size(); ++i) {
    EXPECT_FALSE(static_cast<unsigned char>(shown[i]) < 0x20) << "raw control at " << i;
  }
}

TEST_F(Executable, CommandTree) {
  // Without a command the usage goes to standard output with status 0, while the unknown flag
  // below is an error on standard error with status 1.
  auto o = kelo({});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("Push-to-talk dictation via Talvern"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("replay"), std::string::npos) << "hidden commands stay hidden";

  o = kelo({"run", "--no-such-flag"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("Error: ", 0), 0u) << o.err;

  // Tray mode fails at its first step on settings it cannot read, before
  // anything reaches the desktop.
  fs::create_directories(dir_ / "kelo");
  write("kelo/config.json", "{not json");
  // Points both directories at the test's own, so the runs read the broken settings just written
  // and not those of the user running the tests.
  env_ = "XDG_CONFIG_HOME='" + dir_.string() + "' XDG_RUNTIME_DIR='" + dir_.string() + "' ";
  for (const char* cmd : {"start", "run"}) {
    o = kelo({cmd});
    EXPECT_EQ(o.status, 1) << cmd;
    EXPECT_NE(o.err.find("Error: load config: "), std::string::npos) << cmd << ": " << o.err;
  }
  // The help run below needs no settings, and env_ would otherwise apply to it too.
  env_.clear();

  o = kelo({"debug", "--help"});
  // --help comes out of the parser as an error with exit code 0, so this covers the branch in main
  // that keeps it from being reported as a failure.
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("--max-delay"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("  2. ~/.config/kelo/api_key (plain text file)"), std::string::npos);
}

}  // namespace
}  // namespace app
