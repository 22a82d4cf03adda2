/*
 * Drives whole dictation sessions through runSessionWith and checks what comes out: the order of
 * status and recorder events, the typed text, log lines, failures, history rows and what the
 * service received. A scripted or misbehaving service answers over a local socket, a fake stream
 * feeds the recorder, and recording keyboards or an in-memory text field take the output.
 * Releasing the key is modelled as cancelling the session's context, so a session starts released
 * or is held until a fake or a failure ends it. Fakes and fixture write to one event list under
 * one mutex. Tests that loop over cases share one fixture and must clear what a case leaves
 * behind.
 */
#include "session/session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "base/utf8.h"
#include "config/config.h"
#include "history/history.h"
#include "inject/fake_injector.h"
#include "session/controller.h"
#include "session/debug.h"
#include "session/delivery.h"
#include "support/hostile_server.h"
#include "support/localsvc_child.h"
#include "support/process.h"
#include "support/rt_messages.h"
#include "tray/fake_shell.h"
#include "tray/menu.h"

namespace session {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) { return testsupport::ReadFile(p.string()); }

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Builds an AddTranscript message from pairs of a word and its time. Starting from json::array()
// matters for an empty list: the results are then [] and not null.
json transcript(std::initializer_list<std::pair<const char*, double>> words) {
  json results = json::array();
  for (auto& [w, t] : words) results.push_back(testsupport::RTWord(w, t));
  return {{"message", "AddTranscript"}, {"results", results}};
}

// The two messages that frame a normal session. The session waits for RecognitionStarted before it
// streams, and EndOfTranscript lets it finish without waiting for a time limit.
const json kStarted = {{"message", "RecognitionStarted"}};
const json kEnd = {{"message", "EndOfTranscript"}};

// The device side of the recorder: Start delivers `prefill` chunks at once
// (audio captured while connecting) and, when `stream` is set, keeps
// delivering one every 2 ms until Stop, as a microphone would.
class FakeStream : public audio::Stream {
 public:
  // Takes the fixture's event list and mutex by reference, so that recorder calls and status
  // changes land in one sequence whose order can be compared as a whole. Both must outlive the
  // stream.
  FakeStream(audio::Recorder& rec, int prefill, bool stream, std::vector<std::string>& events,
             std::mutex& mu)
      : rec_(rec), prefill_(prefill), stream_(stream), events_(events), mu_(mu) {}
  // The prefill chunks are delivered on the caller's thread before Start returns, so they are in
  // the recorder before anything later in the session can happen. The feeder copies the sample
  // buffer because the local one is gone once Start has returned.
  base::Result<void> Start() override {
    note("recorder start");
    std::vector<float> samples(audio::kFramesPerBuffer, 0.0f);
    for (int i = 0; i < prefill_; ++i) rec_.Callback(samples);
    if (stream_) {
      feeder_ = std::thread([this, samples] {
        while (!stop_.WaitFor(2ms)) rec_.Callback(samples);
      });
    }
    return base::Ok();
  }
  // Closing the event wakes the feeder at once, and the join makes sure that no Callback runs
  // after Stop has returned; only then is the stop noted. The joinable check covers a stream
  // without a feeder. A feeder that was started has to be joined here, since destroying a joinable
  // std::thread terminates the process.
  base::Result<void> Stop() override {
    stop_.Close();
    if (feeder_.joinable()) feeder_.join();
    note("recorder stop");
    return base::Ok();
  }
  // Only notes the call. Ending the feeder is left to Stop.
  void Close() override { note("recorder close"); }

 private:
  void note(const std::string& e) {
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back(e);
  }
  audio::Recorder& rec_;
  int prefill_;
  bool stream_;
  std::vector<std::string>& events_;
  std::mutex& mu_;
  // Serves the feeder as both its 2 ms timer and its stop signal: a wait that times out delivers
  // another chunk, a closed event ends the loop.
  base::Event stop_;
  std::thread feeder_;
};

// Gives each test its own directory, settings, history and fakes, and a default environment that a
// test adjusts before calling RunSession. The callbacks capture the fixture and read its fields
// when they are called, so a field changed between two sessions takes effect in the next one.
class SessionTest : public ::testing::Test {
 protected:
  // The log, output and error files are opened before the first assertion on purpose: when a fatal
  // assertion stops SetUp, gtest skips the test body but still runs TearDown, which closes all
  // three.
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so the template has to be a
    // writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/kelo-session-run-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // Points the home directory at the test's own one, so that the debug marker, the detail log
    // and the session files under .config/kelo are created there and go away with it in TearDown.
    setenv("HOME", dir_.c_str(), 1);
    // Written by the session's threads, read back by name.
    logFile_ = std::fopen((dir_ / "log").c_str(), "w");
    base::SetLogOutput(logFile_);
    out_ = std::fopen((dir_ / "out").c_str(), "w");
    err_ = std::fopen((dir_ / "err").c_str(), "w");

    cfg_.APIKey = [] { return std::string("test-key"); };
    cfg_.Language = [] { return std::string("en"); };
    cfg_.FormattingMode = [] { return std::string("normal"); };
    cfg_.MaxDelay = 0.7;
    cfg_.OnStatus = [this](const std::string& s) { note("status " + s); };
    // Failures are collected under the same mutex as the events, since the session runs on its own
    // thread. Tests read them through failures(), which returns a copy.
    cfg_.OnFailure = [this](const Failure& f) {
      std::lock_guard<std::mutex> l(mu_);
      failures_.push_back(f);
    };
    history::Recorder::Options ho;
    ho.batch = 10ms;
    auto rec = history::Recorder::Create(dir_ / "history.sqlite3", {}, ho);
    ASSERT_TRUE(rec) << rec.error().message();
    cfg_.History = std::move(*rec);

    // The creation is noted before the error check, so a recorder that cannot be opened still
    // shows up as "recorder new" in the event list. A non-empty recorderError_ becomes the error's
    // text. Otherwise the inner function makes the fake stream, reading prefill_ and stream_ at
    // that moment.
    env_.CreateRecorder = [this](base::Channel<std::string>& out) {
      note("recorder new");
      if (!recorderError_.empty()) {
        return base::Result<std::unique_ptr<audio::Recorder>>(base::Fail(recorderError_));
      }
      return audio::Recorder::WithStream(
          out, [this](audio::Recorder& r) -> base::Result<std::unique_ptr<audio::Stream>> {
            return std::make_unique<FakeStream>(r, prefill_, stream_, events_, mu_);
          });
    };
    env_.EnableDrift = [this] { note("drift on"); };
    env_.DisableDrift = [this] { note("drift off"); };
    env_.CheckPolishSupport = [this] { return std::pair<bool, int64_t>{axAvailable_, 0}; };
    env_.Keys = &keys_;
    env_.Out = out_;
    env_.Err = err_;
    // Passes on the event that the debug-mode writer closes when its file is done. Events queue in
    // order, so a test that looks at the file of one session among several has to take the events
    // of the earlier ones first.
    env_.OnSessionFileWrite = [this](std::shared_ptr<base::Event> e) {
      writes_.TrySend(std::move(e));
    };
  }

  // Waits until the debug session file has been written (or failed).
  void AwaitSessionFile() {
    // Waits in two stages: up to 10 s for a write to be announced, then up to 10 s for that write
    // to finish. The announcement alone would not do, because the file is written in the
    // background.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    auto e = writes_.Receive(ctx);
    cancel();
    ASSERT_TRUE(e.has_value()) << "no session file write";
    ASSERT_TRUE((*e)->WaitFor(10s));
  }

  // Order matters here. The history goes first because its database lies in the directory that is
  // removed last. The log is detached from logFile_ before the file is closed, so that a later log
  // line does not go to a closed stream.
  void TearDown() override {
    cfg_.History.reset();
    svc_.reset();
    hostile_.reset();
    base::SetLogOutput(nullptr);
    std::fclose(logFile_);
    std::fclose(out_);
    std::fclose(err_);
    fs::remove_all(dir_);
  }

  void note(const std::string& e) {
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back(e);
  }
  // Returns a copy made under the lock, so the caller can walk through it while session threads go
  // on appending.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }
  std::vector<Failure> failures() {
    std::lock_guard<std::mutex> l(mu_);
    return failures_;
  }
  // The history once n dictations are in it and finished, newest first.
  std::vector<history::Dictation> Rows(size_t n) {
    std::vector<history::Dictation> rows;
    // Polls up to 500 times with 10 ms between tries, at least 5 s in all, and opens the store
    // anew each time to see what has been written since. When time runs out it returns the last
    // reading, which may hold fewer than n rows; callers therefore assert the size before they
    // index.
    for (int i = 0; i < 500; ++i) {
      auto store = history::Store::Open(dir_ / "history.sqlite3");
      auto got = store ? (*store)->List(100) : base::Result<std::vector<history::Dictation>>{};
      rows = got ? *got : std::vector<history::Dictation>{};
      // all_of is true for an empty list, so this alone would accept a history with nothing in it.
      // The size check beside it is what makes the loop wait for the first row.
      bool finished = std::all_of(rows.begin(), rows.end(), [](const history::Dictation& d) {
        return d.outcome != history::Outcome::Unfinished;
      });
      if (rows.size() >= n && finished) break;
      std::this_thread::sleep_for(10ms);
    }
    return rows;
  }
  // Filters the shared event list down to the status changes and cuts the seven characters of
  // "status ", so "status idle" becomes "idle". For tests in which the recorder's events do not
  // matter.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (auto& e : events()) {
      if (e.rfind("status ", 0) == 0) out.push_back(e.substr(7));
    }
    return out;
  }

  // Starts the local service replaying steps, and points the session at it.
  void Serve(json steps, std::vector<std::string> extra = {}) {
    // The record path is the same for every call within a test. A test that serves more than once
    // and counts entries has to remove the file first or take only the latest entry.
    record_ = dir_ / "record.jsonl";
    fs::path script = dir_ / "script.json";
    // The stream is a temporary, destroyed at the end of this statement. The script is therefore
    // flushed and closed before the child process is started and reads it.
    std::ofstream(script) << json{{"record", record_.string()}, {"steps", steps}}.dump();
    // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
    // real address is known only once the child is up, which is why RTURL is set from it at the
    // end.
    std::vector<std::string> args = {"--port", "0", "--script", script.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = localsvc::Child::Start(KELO_LOCALSVC, args);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    svc_ = std::move(*child);
    cfg_.RTURL = svc_->URL();
  }

  // The client's events as the service recorded them.
  // What the service recorded, up to the connection's close: the service
  // writes as it goes, so wait (bounded) until the close is on file.
  std::vector<json> Recorded() {
    std::vector<json> out;
    // Reads the whole file again in each round until the last entry is the close or 5 s have
    // passed. On a timeout the entries found so far are returned, so a caller that needs the close
    // has to check for it.
    auto until = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      out.clear();
      std::ifstream f(record_);
      for (std::string line; std::getline(f, line);) {
        // Parsing without exceptions turns a line that the service has only half written into a
        // discarded value. It is skipped in this round and read whole in a later one.
        json j = json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
      }
      if ((!out.empty() && out.back()["event"] == "close") ||
          std::chrono::steady_clock::now() >= until) {
        return out;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  // Runs one session. With `hold` it records until released (cancelled) by
  // the test; otherwise the key is already up when the session starts. A
  // session that does not end fails the test instead of hanging it.
  SessionResult RunSession(bool hold = false) {
    // The context stands for the held key: cancelling it is the release. The cancel function is
    // also kept in cancel_, so that a fake keyboard, a key renewal or a focus check can release
    // the key in the middle of the session.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    if (!hold) cancel();
    base::Event ended;
    SessionResult result;
    // The session gets a thread of its own so that the test can limit how long it waits. The
    // result and the event live on this function's stack and are captured by reference, so the
    // function must not return before the thread is done.
    std::thread t([&, ctx = ctx] {
      result = runSessionWith(ctx, classifier_, drift_, chord_, cfg_, env_);
      ended.Close();
    });
    // After 60 s the process is ended outright. The stuck thread cannot be joined, and returning
    // would destroy a joinable thread and the locals it still uses. _Exit skips the usual flushing
    // of streams, hence the explicit fflush, without which the failure message could be lost.
    if (!ended.WaitFor(60s)) {
      ADD_FAILURE() << "the session did not end";
      std::fflush(nullptr);
      std::_Exit(1);
    }
    t.join();
    return result;
  }

  // Points the session at a misbehaving service.
  void ServeHostile(testsupport::HostileServer::Script script) {
    hostile_ = std::make_unique<testsupport::HostileServer>(std::move(script));
    cfg_.RTURL = hostile_->URL();
  }

  // The file is read through a separate handle, so what is still buffered in the writing stream
  // has to be flushed first. The text runs from the start of the test; to look at one case, note
  // the size before the session and cut there. Out and Err work the same way, except that some
  // tests reopen the output file for each case.
  std::string Log() {
    std::fflush(logFile_);
    return slurp(dir_ / "log");
  }
  std::string Out() {
    std::fflush(out_);
    return slurp(dir_ / "out");
  }
  std::string Err() {
    std::fflush(err_);
    return slurp(dir_ / "err");
  }
  // Joins the typed pieces in order, dropping the five characters of "type:" and passing over
  // other kinds of call. It reads the calls without a lock, so use it once RunSession has joined
  // the session's thread.
  std::string Typed() {
    std::string s;
    for (auto& c : keys_.calls) {
      if (c.rfind("type:", 0) == 0) s += c.substr(5);
    }
    return s;
  }
  // Creates the empty marker file that turns on the detail log without debug mode. Text still goes
  // to the keyboard, and the details go to a file that FileLogText reads.
  void EnableFileLog() {
    fs::create_directories(dir_ / ".config" / "kelo");
    std::ofstream(dir_ / ".config" / "kelo" / ".debug");
  }
  // Returns the first .log file that the directory yields, in no defined order. Tests with several
  // cases therefore delete the debug directory between them. The iterator throws when the
  // directory does not exist, so call this only after a session that has written a log.
  std::string FileLogText() {
    for (auto& e : fs::directory_iterator(dir_ / ".config" / "kelo" / "debug")) {
      if (e.path().extension() == ".log") return slurp(e.path());
    }
    return "";
  }

  fs::path dir_, record_;
  std::FILE* logFile_;
  std::FILE* out_;
  std::FILE* err_;
  std::unique_ptr<localsvc::Child> svc_;
  Config cfg_;
  SessionEnv env_;
  // Takes connections into its backlog and never answers them.
  struct SilentListener {
    // A listening socket on which accept is never called. The system completes the TCP connection
    // from the backlog, so connecting succeeds, but the WebSocket handshake gets no reply. That is
    // how a dial comes to hang instead of being refused.
    int fd = -1;
    int port = 0;
    SilentListener() {
      // The address is zeroed, so bind asks for port 0 and the system picks a free one.
      // getsockname then reads back which port it was, and ntohs turns it from network to host
      // byte order.
      fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      listen(fd, 4);
      socklen_t len = sizeof a;
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
    }
    ~SilentListener() { close(fd); }
  };
  std::unique_ptr<SilentListener> silent_;
  std::unique_ptr<testsupport::HostileServer> hostile_;
  inject::RecordingInjector keys_;
  // Kept from one session to the next within a test, as a controller run would keep it. Some
  // looped polish tests put a new one in its place so that a case does not start from what the
  // case before it left.
  Classifier classifier_;
  // Set by tests in the controller's place. It stays set across sessions, so a loop with a
  // drifting case has to clear it before each run.
  std::atomic<bool> drift_{false};
  ChordGate chord_;
  // Belongs to the session that RunSession started last. It is assigned before the session's
  // thread starts, so fakes called from the session can use it.
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::vector<std::string> events_;  // guarded by mu_
  std::vector<Failure> failures_;    // guarded by mu_
  base::Channel<std::shared_ptr<base::Event>> writes_{8};
  std::string recorderError_;
  // Chunks delivered during Start. With stream_ off these are the session's entire audio, which
  // makes counts exact: three binary messages and a last_seq_no of 3.
  int prefill_ = 3;
  // Turns on the 2 ms feeder. Held sessions that depend on audio steps or on a failing write need
  // it, because three prefilled chunks may be used up before the fault shows.
  bool stream_ = false;
  bool axAvailable_ = true;
};

TEST_F(SessionTest, DictationTypesTheTranscriptAndEndsIdle) {
  Serve({{{"on", "start"}, {"send", kStarted}},
         {{"on", "end"}, {"send", {transcript({{"hello", 0.1}, {"world", 0.5}}), kEnd}}}});
  RunSession();

  EXPECT_EQ(Typed(), "Hello world.") << "with the closing full stop";
  // Comparing the full list pins the order: recording is reported before the recorder exists, the
  // recorder stops before "transcribing", and it is closed and drift detection is off before
  // "idle". A new press is thus possible only after the devices have been released.
  EXPECT_EQ(events(),
            (std::vector<std::string>{"status recording", "drift on", "recorder new",
                                      "recorder start", "recorder stop", "status transcribing",
                                      "recorder close", "drift off", "status idle"}));

  // Audio captured while connecting is sent, then EndOfStream counts it.
  auto rec = Recorded();
  // Walks through the record in order. While eos is still null no EndOfStream has been seen, so a
  // binary message after it would fail the check in the loop.
  int binaries = 0;
  json eos;
  for (auto& e : rec) {
    if (e["event"] == "binary") {
      ++binaries;
      EXPECT_EQ(e["size"], 2048);
      EXPECT_TRUE(eos.is_null()) << "no audio after EndOfStream";
    }
    if (e["event"] == "text" && contains(e["data"], "EndOfStream"))
      eos = json::parse(e["data"].get<std::string>());
  }
  // The three prefilled chunks and nothing else, since stream_ is off. The sequence number in
  // EndOfStream has to agree with the number of chunks that arrived.
  EXPECT_EQ(binaries, 3);
  EXPECT_EQ(eos["last_seq_no"], 3);
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(rec.back()["event"], "close");
  // 1000 is the WebSocket code for a normal closure, so the client ended the connection in an
  // orderly way and did not just drop it.
  EXPECT_EQ(rec.back()["code"], 1000);

  std::string log = Log();
  EXPECT_TRUE(contains(log, "[lifecycle] session: runSession entered\n"));
  EXPECT_TRUE(contains(log, "[lifecycle] setStatus(\"recording\")\n"));
  EXPECT_TRUE(contains(log, "[lifecycle] session: transition to recording\n"));
  EXPECT_EQ(Err(), "") << "no detail log without debug mode or marker";
}

// A language chosen in the menu between two dictations is what the next one
// asks the service for, read from the settings as tray mode reads them.
TEST_F(SessionTest, ALanguageChosenInTheMenuIsTheNextDictationsLanguage) {
  auto parsed = config::Parse(dir_ / "config.json", R"({"language":"en"})");
  ASSERT_TRUE(parsed);
  std::shared_ptr<config::Config> settings = std::move(*parsed);
  // The session asks this function for the language, and it reads the shared settings object at
  // that moment. A fixed string copied here would keep "en" after the menu has changed the
  // settings.
  cfg_.Language = [settings] { return settings->GetLanguage(); };
  const json steps = {
      {{"on", "start"}, {"send", kStarted}},
      {{"on", "audio"}, {"count", 1}, {"send", {{{"message", "AudioAdded"}, {"seq_no", 1}}}}},
      {{"on", "end"}, {"send", {transcript({{"hello", 0.1}}), kEnd}}}};
  // The last dictation's, as the service recorded it.
  auto language = [&] {
    // Each matching entry overwrites the one before, so the latest StartRecognition wins even if
    // the record still holds the one from the earlier dictation.
    json last;
    for (auto& e : Recorded()) {
      if (e["event"] == "text" && contains(e["data"], "StartRecognition")) {
        last = json::parse(e["data"].get<std::string>())["transcription_config"]["language"];
      }
    }
    return last;
  };
  Serve(steps);
  RunSession();
  EXPECT_EQ(language(), "en");

  tray::FakeShell shell;
  tray::Menu menu(shell, settings, "https://portal.example");
  // The menu loop blocks, so it runs beside the test. The first wait makes sure that the item
  // exists before it is clicked, and the second that the choice has been taken up, shown by the
  // title "Language: German", before the shell is ended and the thread joined.
  std::thread loop([&] { menu.Run({}, {}, {}, {}); });
  ASSERT_TRUE(shell.WaitFor([&] { return shell.Find("German").has_value(); }));
  ASSERT_TRUE(shell.ClickWhenWaited(shell.Find("German")->Id));
  ASSERT_TRUE(shell.WaitFor([&] { return shell.Find("Language: German").has_value(); }));
  shell.End();
  loop.join();

  Serve(steps);
  RunSession();
  EXPECT_EQ(language(), "de");
}

TEST_F(SessionTest, DebugModePrintsInsteadOfTypingAndWritesTheSessionFile) {
  cfg_.Debug = true;
  cfg_.FormattingMode = [] { return std::string("legal"); };
  Serve({{{"on", "start"}, {"send", kStarted}},
         {{"on", "audio"}, {"count", 1}, {"send", {{{"message", "AudioAdded"}, {"seq_no", 1}}}}},
         {{"on", "end"}, {"send", {transcript({{"hello", 0.1}}), kEnd}}}});
  RunSession();

  EXPECT_TRUE(keys_.calls.empty()) << "nothing typed into the focused window";
  std::string detail = Err();
  // The detail lines go to the error stream in debug mode, apart from the echoed text on the
  // output stream. The word appears as the engine passed it on, without the full stop that may
  // follow when the dictation closes.
  for (const char* line :
       {"[kelo] session starting\n", "[kelo] recording audio\n", "[kelo] inject: target app=\n",
        "[kelo] inject: TypeText(\"Hello\")\n"}) {
    EXPECT_TRUE(contains(detail, line)) << line << " in\n" << detail;
  }
  EXPECT_TRUE(contains(detail, "[kelo] connected to " + cfg_.RTURL + "\n"));

  // The file is written in the background; its path is printed when done.
  AwaitSessionFile();
  fs::path dir = dir_ / ".config" / "kelo" / "debug";
  std::string out = Out();
  // The path is printed on a line of its own after the echo, hence the leading line break in the
  // search. Everything before that break is the echoed text, which is compared with the file's
  // "injected" field below.
  ASSERT_TRUE(contains(out, "\n[debug] " + dir.string() + "/")) << out;
  EXPECT_EQ(out.rfind("Hello", 0), 0u) << "echo first: " << out;
  fs::path file;
  for (auto& e : fs::directory_iterator(dir)) file = e.path();
  auto doc = json::parse(slurp(file));
  EXPECT_EQ(doc["mode"], "legal");
  EXPECT_EQ(doc["language"], "en");
  // The terminal shows what the file records.
  EXPECT_EQ(doc["injected"], out.substr(0, out.find("\n[debug] ")));
  EXPECT_EQ(doc["injected"].get<std::string>().rfind("Hello", 0), 0u);
  // The script also sends RecognitionStarted and an AudioAdded, but the file lists two messages:
  // the transcript and its end. Handshake and acknowledgements are not among the recorded
  // messages.
  ASSERT_EQ(doc["messages"].size(), 2u) << doc.dump();
  EXPECT_EQ(doc["messages"][0]["raw"]["message"], "AddTranscript");
  EXPECT_EQ(doc["messages"][1]["raw"]["message"], "EndOfTranscript");
  EXPECT_EQ(statuses().back(), "idle");
}

TEST_F(SessionTest, DebugSessionWithNoMessagesRecordsNull) {
  cfg_.Debug = true;
  // The service answers EndOfStream with a normal close and no transcript at all. The file must
  // still be written, with a null message list and an empty injected text.
  Serve({{{"on", "start"}, {"send", kStarted}}, {{"on", "end"}, {"close", 1000}}});
  RunSession();
  AwaitSessionFile();
  fs::path dir = dir_ / ".config" / "kelo" / "debug";
  fs::path file;
  for (auto& e : fs::directory_iterator(dir)) file = e.path();
  auto doc = json::parse(slurp(file));
  EXPECT_TRUE(doc["messages"].is_null()) << doc.dump();
  EXPECT_EQ(doc["injected"], "");
}

// No key and no way to fetch one: the press fails where the user sees it,
// and the log says what to do; nothing is recorded or opened.
TEST_F(SessionTest, NoKeyEndsInErrorAndSaysWhatToDo) {
  cfg_.APIKey = [] { return std::string(); };
  RunSession();
  // The one event is the error: no "recording" status, no drift detection and no recorder. The key
  // is checked before any device is touched. RenewAPIKey is not set here, so there is no second
  // way to get a key.
  EXPECT_EQ(events(), (std::vector<std::string>{"status error"}));
  EXPECT_TRUE(contains(Log(),
                       "[lifecycle] session: aborted — no RT credential cached; sign in again "
                       "from the menu\n"))
      << Log();
  auto fails = failures();
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].Kind, "no-key");
  EXPECT_EQ(fails[0].Cause, "session: no RT credential cached — sign in again from the menu");
  EXPECT_TRUE(keys_.calls.empty());
}

// Each case breaks another step before audio can flow. Where the recorder could not be created
// there is no start or close in the events; in the others it was already running and has to be
// closed. Drift detection is switched off before the error is reported in all of them.
TEST_F(SessionTest, FailuresBeforeStreamingEndInErrorWithTheirLogLine) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string logged;
    std::vector<std::string> events;
    std::string kind, cause;
  } cases[] = {
      {"no microphone",
       [&] { recorderError_ = "Invalid device"; },
       "recorder: Invalid device\n",
       {"status recording", "drift on", "recorder new", "drift off", "status error"},
       "microphone",
       "recorder: Invalid device — connect a microphone or choose an input in the sound "
       "settings"},
      {"service down",
       [&] { cfg_.RTURL = "ws://127.0.0.1:1/v2"; },
       "rt session: dial ws://127.0.0.1:1/v2: ",
       {"status recording", "drift on", "recorder new", "recorder start", "recorder close",
        "drift off", "status error"},
       "connect",
       " — start kelo-localsvc or check --url"},
      {"key refused",
       [&] {
         // The service expects another key than the fixture's "test-key", so the dial is refused.
         // With no renewal configured the session ends at once as "unauthorized".
         Serve({{{"on", "start"}, {"send", kStarted}}}, {"--key", "the-right-key"});
       },
       "rt session: dial ",
       {"status recording", "drift on", "recorder new", "recorder start", "recorder close",
        "drift off", "status error"},
       "unauthorized",
       " — sign in again from the menu"},
      {"service never answers",
       [&] {
         silent_ = std::make_unique<SilentListener>();
         cfg_.RTURL = "ws://127.0.0.1:" + std::to_string(silent_->port) + "/v2";
         // The default limit is 15 s. With 300 ms the silent listener makes the dial fail quickly,
         // and the kind is "no-answer" rather than "connect".
         env_.ConnectTimeout = std::chrono::milliseconds(300);
       },
       "rt session: dial ws://127.0.0.1:",
       {"status recording", "drift on", "recorder new", "recorder start", "recorder close",
        "drift off", "status error"},
       "no-answer",
       " — the service did not answer; check that it runs and --url is right"},
      {"service refuses the request",
       [&] {
         Serve({{{"on", "start"},
                 {"send", {{{"message", "Error"}, {"code", "bad"}, {"reason", "no"}}}}}});
       },
       "rt session: RecognitionStarted: server error bad: no\n",
       {"status recording", "drift on", "recorder new", "recorder start", "recorder close",
        "drift off", "status error"},
       "connect",
       "rt session: RecognitionStarted: server error bad: no"},
  };
  // Counts the sessions run so far. The history is not cleared between cases, so after the third
  // case it must hold three rows, with the newest at index 0.
  size_t n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> l(mu_);
      events_.clear();
    }
    size_t before = Log().size();
    c.arrange();
    RunSession();
    EXPECT_EQ(events(), c.events);
    std::string log = Log().substr(before);
    // The space in front keeps the expected text from matching in the middle of a longer word. The
    // log was cut at the size noted before the session, so an earlier case cannot satisfy the
    // check.
    EXPECT_TRUE(contains(log, " " + c.logged)) << log;
    EXPECT_FALSE(contains(log, "transcribing"));
    EXPECT_TRUE(keys_.calls.empty());
    // Told once, and kept with its cause.
    auto fails = failures();
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(fails[0].Kind, c.kind);
    EXPECT_TRUE(contains(fails[0].Cause, c.cause)) << fails[0].Cause;
    EXPECT_FALSE(contains(fails[0].Cause, "test-key")) << "no key in the cause";
    EXPECT_TRUE(fails[0].Text.empty());
    auto rows = Rows(++n);
    ASSERT_EQ(rows.size(), n);
    EXPECT_EQ(rows[0].outcome, history::Outcome::Failed);
    EXPECT_EQ(rows[0].cause, fails[0].Cause);
    // The failure carries the id of its history row, so that whoever shows the failure can find
    // the stored dictation again.
    EXPECT_EQ(rows[0].id, fails[0].HistoryID);
    {
      std::lock_guard<std::mutex> l(mu_);
      failures_.clear();
    }
    // Puts back the knobs that a case may have turned. A recorder error left in place would make
    // the next case fail before it reached its own fault.
    recorderError_.clear();
    svc_.reset();
    silent_.reset();
  }
}

TEST_F(SessionTest, ConnectionLostMidSessionEndsInError) {
  struct Case {
    const char* name;
    json step;
  } cases[] = {
      {"dropped", {{"on", "audio"}, {"count", 2}, {"drop", true}}},
      {"service error",
       {{"on", "audio"},
        {"count", 2},
        {"send", {{{"message", "Error"}, {"code", "quota"}, {"reason", "over"}}}},
        {"drop", true}}},
  };
  // A steady flow of audio keeps the client writing, so a dropped connection is noticed although
  // the key stays down.
  stream_ = true;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> l(mu_);
      events_.clear();
    }
    size_t before = Log().size();
    Serve({{{"on", "start"}, {"send", kStarted}},
           {{"on", "audio"}, {"count", 1}, {"send", {transcript({{"hello", 0.1}})}}},
           c.step});
    // Held: only the failure can end this session.
    RunSession(/*hold=*/true);
    auto st = statuses();
    ASSERT_FALSE(st.empty());
    EXPECT_EQ(st.back(), "error");
    std::string log = Log().substr(before);
    // Where the loss is noticed depends on timing: the sender may fail on a write, or the session
    // may fail when it tries to finish. Either log line is accepted, but the final status has to
    // be "error".
    EXPECT_TRUE(contains(log, " send audio: ") || contains(log, " finish: ")) << log;
    svc_.reset();
  }
}

// What the end-of-session check finds decides how the session ends; only
// text that is positively missing is a failure.
TEST_F(SessionTest, DeliveryCheckDecidesTheEnd) {
  // Pairs each result of the check with the end it must lead to. "Unverifiable" ends like a
  // success, because some targets cannot be read back at all; its reason is added to the detail
  // line in brackets.
  struct {
    ax::DeliveryCheck check;
    const char* status;
    const char* detail;
    history::Outcome kept;
  } cases[] = {
      {{ax::Delivery::Delivered, {}},
       "idle",
       "[kelo] delivery: delivered\n",
       history::Outcome::Delivered},
      {{ax::Delivery::Unverifiable, "a terminal"},
       "idle",
       "[kelo] delivery: unverifiable (a terminal)\n",
       history::Outcome::Unverifiable},
      {{ax::Delivery::NotDelivered, {}},
       "error",
       "[kelo] delivery: not delivered\n",
       history::Outcome::NotDelivered},
  };
  EnableFileLog();
  keys_.frontmost = "kelo-testwin";
  size_t n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.detail);
    std::vector<std::string> checked;
    // Set again in each round because it refers to that round's list and case. Collecting the
    // texts in a list, not in a single string, also shows that the check ran exactly once, on the
    // whole text and not on the separate pieces.
    env_.VerifyTyped = [&](std::string_view typed) {
      checked.emplace_back(typed);
      return c.check;
    };
    // The tally keeps growing over sessions, so it is compared with its value before this one. The
    // three counters together must have grown by exactly one.
    const auto before = deliveryTally();
    Serve({{{"on", "start"}, {"send", kStarted}},
           {{"on", "end"}, {"send", {transcript({{"hello", 0.1}, {"world", 0.5}}), kEnd}}}});
    SessionResult r = RunSession();

    EXPECT_EQ(checked, std::vector<std::string>{"Hello world."}) << "what was typed, once";
    EXPECT_EQ(r.Delivery, c.check.outcome);
    ASSERT_FALSE(statuses().empty());
    EXPECT_EQ(statuses().back(), c.status);
    EXPECT_TRUE(contains(FileLogText(), c.detail)) << FileLogText();
    // Log() covers all cases so far and is not cut here. The case that writes this line therefore
    // has to stay last in the table; placed earlier, it would make the later cases see its line.
    EXPECT_EQ(contains(Log(), "the text did not arrive in kelo-testwin\n"),
              c.check.outcome == ax::Delivery::NotDelivered)
        << Log();
    const auto after = deliveryTally();
    EXPECT_EQ(after.delivered + after.notDelivered + after.unverifiable,
              before.delivered + before.notDelivered + before.unverifiable + 1);

    // Kept with its outcome; the text that did not arrive is offered back.
    auto rows = Rows(++n);
    ASSERT_EQ(rows.size(), n);
    EXPECT_EQ(rows[0].text, "Hello world.");
    EXPECT_EQ(rows[0].outcome, c.kept);
    EXPECT_EQ(rows[0].app, "kelo-testwin");
    EXPECT_EQ(rows[0].language, "en");
    EXPECT_EQ(rows[0].mode, "normal");
    // Only the missing text is a failure. It carries the full text so that it can be offered
    // again, and its cause is the same as the one stored in the history row.
    auto fails = failures();
    if (c.kept == history::Outcome::NotDelivered) {
      ASSERT_EQ(fails.size(), 1u);
      EXPECT_EQ(fails[0].Kind, "not-delivered");
      EXPECT_EQ(fails[0].Cause, "the text did not arrive in kelo-testwin");
      EXPECT_EQ(fails[0].Text, "Hello world.");
      EXPECT_EQ(fails[0].HistoryID, rows[0].id);
      EXPECT_EQ(rows[0].cause, fails[0].Cause);
    } else {
      EXPECT_TRUE(fails.empty());
    }

    // Cleared for the next case. Removing the debug directory leaves FileLogText with nothing but
    // the next session's log to find.
    svc_.reset();
    keys_.calls.clear();
    std::lock_guard<std::mutex> l(mu_);
    events_.clear();
    failures_.clear();
    fs::remove_all(dir_ / ".config" / "kelo" / "debug");
  }
}

// Nothing is checked where nothing went to another application.
TEST_F(SessionTest, NoDeliveryCheckWithoutTypedText) {
  // The check would answer "not delivered" if it were called, so calling it by mistake would show
  // twice: in this flag and in a session that ends in "error".
  bool checked = false;
  env_.VerifyTyped = [&](std::string_view) {
    checked = true;
    return ax::DeliveryCheck{ax::Delivery::NotDelivered, {}};
  };
  struct {
    const char* name;
    bool debug;
    json words;
  } cases[] = {
      {"debug mode prints instead", true, transcript({{"hello", 0.1}})},
      {"nothing was said", false, json{{"message", "AddTranscript"}, {"results", json::array()}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.Debug = c.debug;
    Serve({{{"on", "start"}, {"send", kStarted}}, {{"on", "end"}, {"send", {c.words, kEnd}}}});
    SessionResult r = RunSession();
    if (c.debug) AwaitSessionFile();
    EXPECT_FALSE(checked);
    EXPECT_EQ(r.Delivery, std::nullopt);
    ASSERT_FALSE(statuses().empty());
    EXPECT_EQ(statuses().back(), "idle");
    svc_.reset();
    std::lock_guard<std::mutex> l(mu_);
    events_.clear();
  }
}

TEST_F(SessionTest, DriftStopsTypingSkipsPolishAndEndsInError) {
  EnableFileLog();
  stream_ = true;
  Serve({{{"on", "start"}, {"send", kStarted}},
         {{"on", "audio"}, {"count", 1}, {"send", {transcript({{"hello", 0.1}})}}},
         {{"on", "end"},
          {"send", {transcript({{"world", 0.5}, {"kelo", 1.0}, {"polish", 1.3}}), kEnd}}}});
  // The user clicks elsewhere as soon as the first word lands: the controller
  // sets the flag and cancels.
  struct DriftingKeys : inject::RecordingInjector {
    // Records the text first and then calls the hook, so the word counts as typed before the drift
    // is raised. The hook runs on the thread that is typing, inside the call.
    std::function<void()> onType;
    void TypeString(std::string_view text) override {
      RecordingInjector::TypeString(text);
      if (onType) onType();
    }
  } keys;
  keys.onType = [&] {
    // The flag is set before the cancel. A session woken by the cancel must already see it, or it
    // would take the cancel for an ordinary release and go on typing.
    drift_.store(true);
    cancel_();
  };
  env_.Keys = &keys;
  RunSession(/*hold=*/true);

  // "world" and the polish command arrive only after EndOfStream, when the flag is already set.
  // They are received but not typed, and there is no closing full stop either.
  EXPECT_EQ(keys.calls, (std::vector<std::string>{"type:Hello"}));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"recording", "transcribing", "error"}));
  // The words that reached the window before the drift are kept and offered.
  auto rows = Rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, "Hello");
  EXPECT_EQ(rows[0].outcome, history::Outcome::CancelledByDrift);
  auto fails = failures();
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].Kind, "drift");
  EXPECT_EQ(fails[0].Text, "Hello");
  EXPECT_EQ(fails[0].HistoryID, rows[0].id);
  std::string detail = FileLogText();
  EXPECT_TRUE(contains(detail, "[kelo] polish: skipped — drift detected\n")) << detail;
  EXPECT_TRUE(contains(detail, "[kelo] inject: TypeText(\"Hello\")\n")) << detail;
  auto rec = Recorded();
  EXPECT_EQ(rec.back()["event"], "close") << "the session still finished normally";
}

// AltGr+Q while the key is held types @: the controller ends the session as
// a chord. Known before the dial, the service is never asked (a dial here
// would fail and report an error); nothing is typed and the end is "idle".
TEST_F(SessionTest, ChordBeforeConnectingEndsIdleWithoutTheService) {
  cfg_.RTURL = "ws://127.0.0.1:1/v2";
  // The gate is told before the session starts, so the chord is known by the time the session
  // would dial. The return value shows that the gate accepted it.
  ASSERT_TRUE(chord_.EndAsChord());
  RunSession();
  EXPECT_EQ(events(), (std::vector<std::string>{"status recording", "drift on", "recorder new",
                                                "recorder start", "recorder close", "drift off",
                                                "status idle"}));
  EXPECT_FALSE(contains(Log(), "rt session")) << Log();
  EXPECT_TRUE(failures().empty()) << "a chord is no dictation";
}

// A chord that comes once the service is connected and a word is on its way:
// the word is never typed, no EndOfStream is sent, and the end is "idle".
TEST_F(SessionTest, ChordAfterConnectingTypesNothingAndEndsIdle) {
  stream_ = true;
  Serve({{{"on", "start"}, {"send", kStarted}}});
  // The focus snapshot runs beside the connection when polish is set up: it
  // stands in for the key that turns out to be a chord once connected.
  cfg_.PolishAPIKey = [] { return std::string("sk-test"); };
  // Polls the service's record for StartRecognition, for up to 10 s, which proves that the
  // connection stands. Only then is the chord declared. It comes before cancel_, since a plain
  // cancel would be a normal release and lead to EndOfStream.
  env_.CheckPolishSupport = [this] {
    auto until = std::chrono::steady_clock::now() + 10s;
    for (bool connected = false; !connected && std::chrono::steady_clock::now() < until;) {
      std::ifstream f(record_);
      for (std::string line; std::getline(f, line);) {
        if (line.find("StartRecognition") != std::string::npos) connected = true;
      }
      if (!connected) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(chord_.EndAsChord());
    cancel_();
    return std::pair<bool, int64_t>{false, 0};
  };
  RunSession(/*hold=*/true);
  // The streamed message is evaluated only if the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(keys_.calls.empty()) << keys_.calls.front();
  EXPECT_EQ(statuses(), (std::vector<std::string>{"recording", "idle"}));
  for (auto& e : Recorded()) {
    EXPECT_FALSE(e["event"] == "text" && contains(e["data"], "EndOfStream")) << e.dump();
  }
}

TEST_F(SessionTest, PolishRequestWithoutPolishIsSkipped) {
  EnableFileLog();
  // Polish counts as not configured both when there is no key function and when the function
  // returns an empty string. In both cases the command is recognised and left out of the typed
  // text, and the session still ends "idle".
  struct Case {
    const char* name;
    std::function<std::string()> polishKey;
    bool ax;
    bool unavailable;  // "polish unavailable for this app"
  } cases[] = {
      {"not configured", nullptr, true, false},
      {"empty key", [] { return std::string(); }, false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> l(mu_);
      events_.clear();
    }
    fs::remove_all(dir_ / ".config" / "kelo" / "debug");
    cfg_.PolishAPIKey = c.polishKey;
    axAvailable_ = c.ax;
    keys_.calls.clear();
    Serve(
        {{{"on", "start"}, {"send", kStarted}},
         {{"on", "end"},
          {"send",
           {transcript({{"hello", 0.1}, {"kelo", 0.6}, {"polish", 0.9}, {"this", 1.2}}), kEnd}}}});
    RunSession();
    EXPECT_EQ(statuses(), (std::vector<std::string>{"recording", "transcribing", "idle"}));
    // The command words and what follows them are not typed: of "hello kelo polish this" only the
    // first word remains, with its capital and full stop.
    EXPECT_EQ(Typed(), "Hello.");
    std::string detail = FileLogText();
    EXPECT_TRUE(contains(detail, "[kelo] polish: skipped — polish not configured\n")) << detail;
    // False in both cases, even where the field does not support replacement. The message belongs
    // to sessions that have a polish key; without one there is only the "not configured" line.
    EXPECT_EQ(contains(detail, "[kelo] polish unavailable for this app\n"), c.unavailable);
    svc_.reset();
  }
}

TEST_F(SessionTest, FaultInTheOutputEndsOnlyThatTask) {
  Serve({{{"on", "start"}, {"send", kStarted}},
         {{"on", "end"}, {"send", {transcript({{"hello", 0.1}, {"world", 0.5}}), kEnd}}}});
  struct FaultyKeys : inject::RecordingInjector {
    // The exception leaves the fake keyboard and has to be caught inside the session's output
    // task. The transcript is still read to its end, so the session closes with "idle".
    void TypeString(std::string_view) override { throw std::runtime_error("keyboard gone"); }
  } keys;
  env_.Keys = &keys;
  RunSession();
  std::string log = Log();
  EXPECT_TRUE(contains(log, "[lifecycle] injector panic recovered: keyboard gone\n")) << log;
  EXPECT_EQ(statuses(), (std::vector<std::string>{"recording", "transcribing", "idle"}));

  // A fault in the session task itself: the guards still close everything.
  {
    std::lock_guard<std::mutex> l(mu_);
    events_.clear();
  }
  // Back to the fixture's keyboard, so that the second half tests nothing but the fault in the
  // status callback.
  env_.Keys = &keys_;
  cfg_.OnStatus = [this](const std::string& s) {
    note("status " + s);
    // The status is noted before the throw. The statuses that follow, and the closing of the
    // recorder, can then only come from the cleanup that runs while the session's task unwinds.
    if (s == "transcribing") throw std::runtime_error("status shell gone");
  };
  svc_.reset();
  Serve({{{"on", "start"}, {"send", kStarted}}, {{"on", "end"}, {"send", {kEnd}}}});
  RunSession();
  log = Log();
  EXPECT_TRUE(contains(log, "[lifecycle] session panic recovered: status shell gone\n")) << log;
  auto ev = events();
  EXPECT_EQ(ev.back(), "status idle");
  EXPECT_NE(std::find(ev.begin(), ev.end(), "recorder close"), ev.end());
}

using Hostile = testsupport::HostileServer;
using On = Hostile::On;
using Then = Hostile::Then;

// Built from kStarted when the program starts. Objects in one source file are initialised in the
// order of their definition, so this has to stay below kStarted.
const Hostile::Frame kStartedFrame = Hostile::Text(kStarted.dump());
Hostile::Frame transcriptFrame(std::initializer_list<std::pair<const char*, double>> words) {
  return Hostile::Text(transcript(words).dump());
}

// Whatever the service does once connected, the session ends soon after the
// key's release, as a failure the terminal shows, and the text typed so far
// stays.
TEST_F(SessionTest, AServiceThatNeverFinishesStillEndsTheSession) {
  // All limits are shortened, but kept in proportion: 300 ms for a blocked write or for silence,
  // 1.5 s for the whole end phase. Silence is thus noticed well before the overall budget runs
  // out.
  env_.RTLimits = rt::Limits{std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
  env_.EndBudget = std::chrono::milliseconds(1500);
  cfg_.Debug = true;
  stream_ = true;
  Hostile::Step trickle{On::End, {Hostile::Text(R"({"message":"AudioAdded","seq_no":1})")}};
  // A message every 50 ms stays well within the 300 ms silence limit, so that limit does not fire.
  // What ends the session is the 1.5 s budget counted from the release, which is the error this
  // case expects.
  trickle.every = std::chrono::milliseconds(50);
  struct Case {
    const char* name;
    Hostile::Step step;
    // The cases that fail while audio is flowing are held, so that a release cannot end them. The
    // two that misbehave after EndOfStream need the key released, because otherwise EndOfStream
    // would not be sent.
    bool held;  // the session keeps recording until the test releases it
    std::string error;
  } cases[] = {
      {"silent after EndOfStream",
       {On::End, {}, Then::Read},
       false,
       "[kelo] error: transcript: no message from the service for 300ms after EndOfStream\n"},
      {"talks for ever after EndOfStream", trickle, false,
       "[kelo] error: transcript: no EndOfTranscript within 1.5s of the end of recording — the "
       "recognition service stopped answering\n"},
      {"close frame, connection held open",
       {On::Audio, {Hostile::Close(1000)}, Then::Hold},
       true,
       "[kelo] error: send audio: "},
      {"text that is not UTF-8, connection held open",
       {On::Audio, {Hostile::Text("\xff\xfe")}, Then::Hold},
       true,
       "[kelo] error: send audio: "},
      {"stops reading",
       {On::Audio, {}, Then::Hold},
       true,
       "[kelo] error: send audio: the service took no data for 300ms; connection dropped\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> l(mu_);
      events_.clear();
    }
    // Opening the file again with "w" empties it, so each case's output starts at position 0. The
    // session's environment holds the stream's pointer and has to be given the new one.
    std::fclose(out_);
    out_ = std::fopen((dir_ / "out").c_str(), "w");
    env_.Out = out_;
    ServeHostile(
        {{{On::Start, {kStartedFrame}}, {On::Audio, {transcriptFrame({{"hello", 0.1}})}}, c.step}});
    // Only the failure can end a held session.
    RunSession(/*hold=*/c.held);
    AwaitSessionFile();
    EXPECT_EQ(statuses().back(), "error");
    std::string out = Out();
    EXPECT_EQ(out.rfind("Hello", 0), 0u) << "the text so far stays: " << out;
    auto at = out.find("\n[kelo] error: ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.substr(at + 1, c.error.size()), c.error) << out;
    // The search starts one character past the opening bracket of the first match, at + 1, so it
    // can find only a second error line. The error must be shown once, although several tasks may
    // fail together.
    EXPECT_EQ(out.find("[kelo] error: ", at + 2), std::string::npos) << "one line: " << out;
    EXPECT_TRUE(keys_.calls.empty());
  }
}

// The service refuses the cached key (a key gone stale over a suspend) or
// there is none: the key is renewed once and the session goes on, and what
// was said while waiting (the audio queued since the press) is sent on the
// new connection from its first chunk and typed.
TEST_F(SessionTest, ARefusedKeyIsRenewedOnceAndNothingSaidIsLost) {
  // "there" answers the third chunk: with the three chunks captured at the
  // press (and no more), it is typed only if none of them was lost.
  const json script = {{{"on", "start"}, {"send", kStarted}},
                       {{"on", "audio"}, {"count", 1}, {"send", {transcript({{"hello", 0.1}})}}},
                       {{"on", "audio"}, {"count", 3}, {"send", {transcript({{"there", 0.3}})}}},
                       {{"on", "end"}, {"send", {transcript({{"world", 0.5}}), kEnd}}}};
  struct ReleasingKeys : inject::RecordingInjector {
    std::function<void()> onType;
    // Types first and then calls the hook, so by the time the key is released the word is already
    // recorded.
    void TypeString(std::string_view text) override {
      RecordingInjector::TypeString(text);
      if (onType) onType();
    }
  } keys;
  env_.Keys = &keys;
  struct Case {
    const char* name;
    std::function<void()> arrange;  // the service, and the key cached at the press
    bool releaseInRenewal;          // else the key is released when the first word is typed
  } cases[] = {
      {"upgrade refused, key released while renewing",
       [&] {
         Serve(script, {"--key", "fresh-key"});
         cfg_.APIKey = [] { return std::string("stale-key"); };
       },
       true},
      {"upgrade refused, key held",
       [&] {
         Serve(script, {"--key", "fresh-key"});
         cfg_.APIKey = [] { return std::string("stale-key"); };
       },
       false},
      {"no key cached",
       [&] {
         Serve(script, {"--key", "fresh-key"});
         cfg_.APIKey = [] { return std::string(); };
       },
       true},
      {"the service's own not_authorised",
       [&] {
         // The upgrade succeeds here and the refusal comes as an Error message in reply to
         // StartRecognition. It must lead to a renewal just as an HTTP refusal does.
         Hostile::Script refuse{{{On::Start,
                                  {Hostile::Text(R"({"message":"Error","code":"not_authorised",)"
                                                 R"("reason":"key expired"})")}}}};
         Hostile::Script accept{
             {{On::Start, {kStartedFrame}},
              {On::Audio, {transcriptFrame({{"hello", 0.1}})}},
              {On::Audio, {transcriptFrame({{"there", 0.3}})}, Then::Read, 3},
              {On::End, {transcriptFrame({{"world", 0.5}}), Hostile::Text(kEnd.dump())}}}};
         // The list holds the scripts for the first connections, and the main script serves those
         // after it: the first dial is refused and the second one accepted.
         hostile_ = std::make_unique<Hostile>(accept, std::vector<Hostile::Script>{refuse});
         cfg_.RTURL = hostile_->URL();
         cfg_.APIKey = [] { return std::string("stale-key"); };
       },
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> l(mu_);
      events_.clear();
    }
    keys.calls.clear();
    size_t before = Log().size();
    std::atomic<int> renewals{0};
    // The record is deleted so that chunks and EndOfStream of an earlier case are not counted with
    // this one's.
    fs::remove(dir_ / "record.jsonl");
    c.arrange();
    cfg_.RenewAPIKey = [&] {
      ++renewals;
      // Releases the key while the renewal is still running. The session must neither give up nor
      // lose the audio already queued, and it dials again with the key returned below.
      if (c.releaseInRenewal) cancel_();
      return std::string("fresh-key");
    };
    keys.onType = c.releaseInRenewal ? std::function<void()>() : [this] { cancel_(); };
    // With the release during renewal only the three prefilled chunks exist, so "there", sent on
    // the third, proves that none was lost. In the held case the microphone keeps running until
    // the first typed word releases the key.
    stream_ = !c.releaseInRenewal;
    RunSession(/*hold=*/true);

    EXPECT_EQ(renewals.load(), 1);
    std::string typed;
    // Cuts everything up to the colon. A call without a colon would be kept whole, because npos +
    // 1 wraps round to 0, so an unexpected kind of call would show up in the text and fail the
    // comparison.
    for (auto& call : keys.calls) typed += call.substr(call.find(':') + 1);
    EXPECT_EQ(typed, "Hello there world.");
    EXPECT_EQ(statuses(), (std::vector<std::string>{"recording", "transcribing", "idle"}));
    std::string log = Log().substr(before);
    EXPECT_EQ(log.find("fresh-key"), std::string::npos) << "keys are never logged: " << log;
    EXPECT_EQ(log.find("stale-key"), std::string::npos) << "keys are never logged: " << log;
    if (svc_) {
      // Every chunk on the new connection, counted from 1.
      int binaries = 0;
      json eos;
      for (auto& e : Recorded()) {
        if (e["event"] == "binary") ++binaries;
        if (e["event"] == "text" && contains(e["data"], "EndOfStream"))
          eos = json::parse(e["data"].get<std::string>());
      }
      EXPECT_GE(binaries, prefill_);
      // The sequence number counts from the new connection's first chunk. Had the count been
      // carried over from the refused attempt, it would differ from the number of chunks recorded
      // here.
      EXPECT_EQ(eos["last_seq_no"], binaries);
    } else {
      auto ev = hostile_->Events();
      EXPECT_EQ(std::count(ev.begin(), ev.end(), "connect"), 2);
    }
    svc_.reset();
    hostile_.reset();
  }
  stream_ = false;
}

// The renewal fails, or the user moves on while it runs: the session ends
// in "error" after one renewal, with one line saying why, and types nothing.
TEST_F(SessionTest, ARenewalThatDoesNotHelpEndsInError) {
  // Connects counts the dials: two when both keys are refused, one when no new key comes back or
  // the user has moved on, and none when there is no key at all. One renewal is expected in each
  // case, so a second refusal must not start another round.
  struct Case {
    const char* name;
    std::string cached, renewed;
    std::vector<Hostile::Script> first;  // the first connections; later ones are refused 403
    bool drift;                          // the user clicks elsewhere while the key is renewed
    int connects;
    std::string logged;  // a trailing * matches the dial's error up to the line's end
  } cases[] = {
      {"refused twice",
       "stale-key",
       "also-stale",
       {{{}, 401}},
       false,
       2,
       "rt session: the renewed real-time key was refused too: dial *: websocket: bad handshake "
       "(HTTP 403 Forbidden) — sign in again from the menu\n"},
      {"no new key",
       "stale-key",
       "",
       {{{}, 401}},
       false,
       1,
       "rt session: dial *: websocket: bad handshake (HTTP 401 Unauthorized); no new real-time "
       "key could be fetched — sign in again from the menu\n"},
      {"no key cached, none fetched",
       "",
       "",
       {},
       false,
       0,
       "[lifecycle] session: aborted — no RT credential cached and none could be fetched; sign "
       "in again from the menu\n"},
      {"no key cached, the new one refused",
       "",
       "fresh-key",
       {},
       false,
       1,
       "rt session: the renewed real-time key was refused: dial *: websocket: bad handshake "
       "(HTTP 403 Forbidden) — sign in again from the menu\n"},
      {"drift while renewing", "stale-key", "fresh-key", {{{}, 401}}, true, 1, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> l(mu_);
      events_.clear();
    }
    drift_.store(false);
    size_t before = Log().size();
    // Connections beyond those listed in c.first get a 403. In "refused twice" the first dial sees
    // 401 and the second 403, and the log line has to quote the later one.
    hostile_ = std::make_unique<Hostile>(Hostile::Script{{}, 403}, c.first);
    cfg_.RTURL = hostile_->URL();
    cfg_.APIKey = [&] { return c.cached; };
    std::atomic<int> renewals{0};
    cfg_.RenewAPIKey = [&] {
      ++renewals;
      if (c.drift) {
        // The flag comes before the cancel, so the session can tell a drift from a release. It
        // must then not dial with the new key, which the single connection confirms.
        drift_.store(true);
        cancel_();
      }
      return c.renewed;
    };
    RunSession(/*hold=*/true);

    EXPECT_EQ(renewals.load(), 1);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"recording", "error"}));
    EXPECT_TRUE(keys_.calls.empty());
    auto ev = hostile_->Events();
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "connect"), c.connects);
    std::string log = Log().substr(before);
    EXPECT_FALSE(contains(log, "transcribing")) << log;
    if (!c.logged.empty()) {
      // Splits the expectation at the star: the head must occur in a line and the tail must end
      // it. Without a star the head is the whole text including its line break, since substr up to
      // npos takes everything, and the tail is empty.
      auto star = c.logged.find('*');
      std::string head = " " + c.logged.substr(0, star);
      std::string tail = star == std::string::npos ? "" : c.logged.substr(star + 1);
      bool found = false;
      std::istringstream lines(log);
      for (std::string line; std::getline(lines, line);) {
        // getline drops the line break, but the expected texts end in one, so it is put back. The
        // size check below keeps head and tail from overlapping and keeps the subtraction from
        // wrapping on a short line.
        line += "\n";
        auto at = line.find(head);
        if (at != std::string::npos && line.size() >= at + head.size() + tail.size() &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
          found = true;
        }
      }
      EXPECT_TRUE(found) << log;
    }
    hostile_.reset();
  }
  drift_.store(false);
}

TEST_F(SessionTest, RecognisedControlCharactersAreNeverTyped) {
  ServeHostile({{{On::Start, {kStartedFrame}},
                 {On::End,
                  {transcriptFrame(
                       {{"x", 0.1}, {"\ntouch pwned\n", 0.4}, {"\t\x1b", 0.8}, {"a\u202Eb", 1.0}}),
                   Hostile::Text(kEnd.dump())}}}});
  RunSession();
  std::string typed = Typed();
  // The line breaks around "touch pwned" are gone, the word made of a tab and an escape vanishes
  // without leaving an extra space, and the right-to-left override between a and b is dropped.
  // What remains gets the usual capital and full stop.
  EXPECT_EQ(typed, "X touch pwned ab.");
  // Looks at each keyboard call and not just the joined text, because Typed passes over calls that
  // are not typing.
  for (auto& call : keys_.calls) {
    EXPECT_EQ(call.find_first_of("\n\r\t\x1b"), std::string::npos) << call;
  }
  EXPECT_EQ(statuses().back(), "idle");
}

TEST_F(SessionTest, DebugModeShowsWhyTheSessionFailed) {
  cfg_.Debug = true;
  int deadPort;
  {
    // Its only use is to find a free port. The listener is closed at the end of the block, so a
    // connection to that port is refused at once.
    SilentListener l;  // bound, then released: nobody listens there
    deadPort = l.port;
  }
  std::string dead = "ws://127.0.0.1:" + std::to_string(deadPort) + "/v2";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;  // the whole of standard output; a trailing * matches any rest
  } cases[] = {
      {"no audio device", [&] { recorderError_ = "Invalid device"; },
       "[kelo] error: recorder: Invalid device — connect a microphone or choose an input in "
       "the sound settings\n"},
      {"no service", [&] { cfg_.RTURL = dead; },
       "[kelo] error: rt session: dial " + dead +
           ": Connection refused — start kelo-localsvc or check --url\n"},
      {"password in the URL",
       [&] { cfg_.RTURL = "ws://me:secret@127.0.0.1:" + std::to_string(deadPort) + "/v2"; },
       "[kelo] error: rt session: dial ws://***@127.0.0.1:" + std::to_string(deadPort) +
           "/v2: Connection refused — start kelo-localsvc or check --url\n"},
      {"wrong key",
       [&] {
         ServeHostile({{}, 401});
       },
       "[kelo] error: rt session: dial *: websocket: bad handshake (HTTP 401 Unauthorized) — "
       "check the key (TALVERN_API_KEY or ~/.config/kelo/api_key)\n"},
      {"service refuses the request",
       [&] {
         // The code contains a JSON-escaped escape character that would make a terminal act on
         // what follows. The expected output has it spelled out as a backslash and the letter e,
         // so the terminal prints it instead.
         ServeHostile(
             {{{On::Start,
                {Hostile::Text(R"({"message":"Error","code":"bad\u001b[2J","reason":"no"})")},
                Then::Hold}}});
       },
       "[kelo] error: rt session: RecognitionStarted: server error bad\\e[2J: no\n"},
      {"no key", [&] { cfg_.APIKey = [] { return std::string(); }; },
       "[kelo] error: session: no RT credential cached — check the key (TALVERN_API_KEY or "
       "~/.config/kelo/api_key)\n"},
      {"bad URL", [&] { cfg_.RTURL = "http://127.0.0.1/v2"; },
       "[kelo] error: rt session: dial http://127.0.0.1/v2: malformed ws or wss URL — the URL "
       "must look like ws://host:port/v2 or wss://host/v2\n"},
      {"service never answers",
       [&] {
         silent_ = std::make_unique<SilentListener>();
         cfg_.RTURL = "ws://127.0.0.1:" + std::to_string(silent_->port) + "/v2";
         env_.ConnectTimeout = std::chrono::milliseconds(300);
       },
       "[kelo] error: rt session: dial *: context deadline exceeded — the service did not "
       "answer; check that it runs and --url is right\n"},
      // However long the dial may take, a released key gives it only a moment.
      {"service never answers, key released",
       [&] {
         silent_ = std::make_unique<SilentListener>();
         cfg_.RTURL = "ws://127.0.0.1:" + std::to_string(silent_->port) + "/v2";
         // With an hour allowed for the dial, only the 200 ms after the release can end this
         // session. RunSession starts with the key already up, so that limit counts from the
         // beginning.
         env_.ConnectTimeout = std::chrono::hours(1);
         env_.ConnectAfterRelease = std::chrono::milliseconds(200);
       },
       "[kelo] error: rt session: no answer from the service within 200ms of the key's release — "
       "the service did not answer; check that it runs and --url is right\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::fclose(out_);
    out_ = std::fopen((dir_ / "out").c_str(), "w");
    env_.Out = out_;
    c.arrange();
    RunSession();
    std::string out = Out();
    // Without a star the output must match exactly. With one, the start and the end are compared,
    // and the count of a single line break shows that nothing else was printed.
    auto star = c.want.find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(out, c.want);
    } else {
      EXPECT_EQ(out.substr(0, star), c.want.substr(0, star)) << out;
      std::string tail = c.want.substr(star + 1);
      EXPECT_TRUE(out.size() >= tail.size() && out.substr(out.size() - tail.size()) == tail) << out;
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
    EXPECT_EQ(out.find("secret"), std::string::npos);
    EXPECT_EQ(Log().find("secret"), std::string::npos);
    EXPECT_EQ(statuses().back(), "error");
    // Undoes what the cases change. Without the key being put back, the cases after "no key" would
    // stop before they reached the service.
    recorderError_.clear();
    hostile_.reset();
    silent_.reset();
    cfg_.APIKey = [] { return std::string("test-key"); };
  }
}

TEST_F(SessionTest, FocusSnapshotNeverHoldsBackTheFirstWord) {
  EnableFileLog();
  // The focused application answers only once something was typed: a
  // session that waited for it before typing would never type.
  base::Event typed;
  std::atomic<int> asked{0};
  std::atomic<bool> answeredAfterTyping{false};
  env_.CheckPolishSupport = [&] {
    ++asked;
    // If the session waited for this answer before typing, the wait would run its full 30 s and
    // the flag would stay false. 30 s is less than RunSession's 60 s guard, so the fault would
    // show as a failed expectation and not as a process exit.
    answeredAfterTyping = typed.WaitFor(30s);
    return std::pair<bool, int64_t>{true, 7};
  };
  struct TypingKeys : inject::RecordingInjector {
    base::Event* typed;
    // Records the text and then wakes the focus check. The order of events is thereby fixed: first
    // the word, then the answer.
    void TypeString(std::string_view text) override {
      RecordingInjector::TypeString(text);
      typed->Close();
    }
  } keys;
  keys.typed = &typed;
  env_.Keys = &keys;
  cfg_.PolishAPIKey = [] { return std::string("sk-test"); };
  Serve({{{"on", "start"}, {"send", kStarted}},
         {{"on", "end"}, {"send", {transcript({{"hello", 0.1}}), kEnd}}}});
  RunSession();
  std::string typedText;
  for (auto& call : keys.calls) typedText += call.substr(call.find(':') + 1);
  EXPECT_EQ(typedText, "Hello.");
  EXPECT_EQ(asked.load(), 1);
  EXPECT_TRUE(answeredAfterTyping.load());
  // It came too late to say where the typed text began.
  EXPECT_TRUE(contains(FileLogText(), "[kelo] polish unavailable for this app\n"));

  // Without polish nobody asks.
  svc_.reset();
  // Same dictation without a polish key. The count stays 0, so the focused application is not
  // queried for nothing.
  asked = 0;
  cfg_.PolishAPIKey = nullptr;
  env_.Keys = &keys_;
  Serve({{{"on", "start"}, {"send", kStarted}},
         {{"on", "end"}, {"send", {transcript({{"hello", 0.1}}), kEnd}}}});
  RunSession();
  EXPECT_EQ(asked.load(), 0);
}

// Continuing asks the field once per session, and only when it is on; what
// cannot be told starts the usual way.
TEST_F(SessionTest, TheFirstWordContinuesTheTextBeforeTheCaretWhenOn) {
  struct Case {
    bool on;
    std::optional<std::string> before;
    std::string typed;
    int asked;
  };
  // After "the report" the sentence goes on: a space and a small letter. After the full stop in
  // "tonight." a new sentence begins, so a space and a capital. When the text is unknown or the
  // setting is off, there is no space and the first word is capitalised.
  const Case cases[] = {
      {true, "the report", " and the slides.", 1},
      {true, "at seven tonight.", " And the slides.", 1},
      {true, std::nullopt, "And the slides.", 1},
      {false, "the report", "And the slides.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    svc_.reset();
    keys_.calls.clear();
    std::atomic<int> asked{0};
    cfg_.ContinueText = [on = c.on] { return on; };
    // Copies the case's text into the callback, while the counter is shared by reference so that
    // the number of questions can be checked afterwards.
    env_.TextBeforeCaret = [&asked, before = c.before] {
      ++asked;
      return before;
    };
    Serve({{{"on", "start"}, {"send", kStarted}},
           {{"on", "end"},
            {"send", {transcript({{"and", 0.1}, {"the", 0.3}, {"slides", 0.5}}), kEnd}}}});
    RunSession();
    EXPECT_EQ(Typed(), c.typed);
    EXPECT_EQ(asked.load(), c.asked);
  }
}

// The controller with real sessions against a service that talks for ever
// after EndOfStream: the next press starts a new session instead of being
// ignored as busy.
TEST_F(SessionTest, TheHotkeyWorksAgainAfterAServiceThatNeverFinishes) {
  // The service sends something every 50 ms after EndOfStream, so it is this 1 s budget that ends
  // each session and makes room for the next press.
  env_.EndBudget = std::chrono::milliseconds(1000);
  stream_ = true;
  Hostile::Step trickle{On::End, {Hostile::Text(R"({"message":"AudioAdded","seq_no":1})")}};
  trickle.every = std::chrono::milliseconds(50);
  ServeHostile(
      {{{On::Start, {kStartedFrame}}, {On::Audio, {transcriptFrame({{"hello", 0.1}})}}, trickle}});

  // The controller receives pointers to these channels and runs on another thread, so they have to
  // stay alive until it has been joined.
  base::Channel<HotkeyEvent> hotkeys(64);
  base::Channel<DriftEvent> drifts(1);
  std::mutex logMu;
  std::vector<std::string> lines;
  ControllerDeps deps;
  deps.StartHotkeys = [&]() -> base::Result<base::Channel<HotkeyEvent>*> { return &hotkeys; };
  deps.StartDrift = [&]() -> base::Result<base::Channel<DriftEvent>*> { return &drifts; };
  // The controller supplies its own drift flag, chord gate and classifier; only the environment
  // comes from the fixture. A real session thus runs under the real busy logic.
  deps.RunSession = [this](const base::Context& ctx, Classifier& cl, std::atomic<bool>& drift,
                           ChordGate& chord,
                           const Config& cfg) { runSessionWith(ctx, cl, drift, chord, cfg, env_); };
  deps.Log = [&](const std::string& line) {
    std::lock_guard<std::mutex> l(logMu);
    lines.push_back(line);
  };
  auto count = [&](const std::string& prefix) {
    std::lock_guard<std::mutex> l(logMu);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& x) { return x.rfind(prefix, 0) == 0; });
  };
  // Waits until n lines with this prefix have been logged since the start, for about 30 s at most.
  // As the count is cumulative, the second press waits for the second line and is not satisfied by
  // the first.
  auto waitFor = [&](const std::string& prefix, long n) {
    for (int i = 0; i < 3000 && count(prefix) < n; ++i) std::this_thread::sleep_for(10ms);
    return count(prefix) >= n;
  };
  std::thread controller([&] { (void)RunWith(cfg_, deps); });

  for (long press = 1; press <= 2; ++press) {
    SCOPED_TRACE(press);
    hotkeys.TrySend({cfg_.Hotkey.Keycode(), kKeyDown, true});
    EXPECT_TRUE(waitFor("[lifecycle] hotkey: spawning session", press));
    // Held past the tap limit, so the release ends the recording.
    std::this_thread::sleep_for(400ms);
    hotkeys.TrySend({cfg_.Hotkey.Keycode(), kKeyUp, true});
    if (!waitFor("[lifecycle] sessionDone fired", press)) {
      ADD_FAILURE() << "the session did not end";
      // The controller's thread is still running and cannot be joined, so leaving the test
      // normally would terminate on the thread's destructor anyway.
      std::_Exit(1);
    }
  }
  EXPECT_EQ(count("[lifecycle] hotkey: KeyDown ignored (busy)"), 0);
  // Closing the hotkey channel is what lets the controller's loop return. Joining before that
  // would wait for ever.
  hotkeys.Close();
  controller.join();
  EXPECT_EQ(statuses(), (std::vector<std::string>{"recording", "transcribing", "error", "recording",
                                                  "transcribing", "error"}));
}

// A text field that is both the accessibility element and the keyboard's
// target: the engine types into it, the replacement reads and rewrites it.
class FakeField : public ax::AXAccessor, public inject::KeyInjector {
 public:
  // Holds the text as code points, so positions and lengths count characters, not bytes. Caret and
  // anchor start together at the end; while they are equal nothing is selected. The initialisers
  // rely on the text being declared before the caret, and the caret before the anchor.
  explicit FakeField(const std::string& value)
      : text_(base::utf8::ToRunes(value)), caret_(text_.size()), anchor_(caret_) {}

  std::pair<std::string, bool> ReadValue() override {
    std::lock_guard<std::mutex> l(m_);
    return {base::utf8::FromRunes(text_), true};
  }
  // Refuses a range that is negative or reaches past the end and leaves the text as it is. After a
  // successful replacement the caret stands behind the new text with nothing selected.
  bool ReplaceRange(int64_t loc, int64_t len, const std::string& s) override {
    std::lock_guard<std::mutex> l(m_);
    if (loc < 0 || len < 0 || static_cast<size_t>(loc + len) > text_.size()) return false;
    auto r = base::utf8::ToRunes(s);
    text_.replace(loc, len, r);
    caret_ = anchor_ = loc + r.size();
    return true;
  }
  // Typing over a selection replaces it, as in a real field; the keyboard way of polishing depends
  // on that.
  void TypeString(std::string_view s) override {
    {
      std::lock_guard<std::mutex> l(m_);
      eraseSelection();
      auto r = base::utf8::ToRunes(s);
      text_.insert(caret_, r);
      caret_ = anchor_ = caret_ + r.size();
    }
    // Called after the lock is released, because the hook may read the field. Value() takes the
    // same mutex, which is not recursive, so calling it from inside would deadlock.
    if (onType) onType(s);
  }
  // Told of each typed text after it is in (the user acting meanwhile).
  std::function<void(std::string_view)> onType;
  // With a selection one call removes just the selection, whatever the count. Otherwise up to n
  // characters before the caret go; a negative n counts as 0, and a count beyond the start of the
  // text is cut to what is there.
  void Backspace(int n) override {
    std::lock_guard<std::mutex> l(m_);
    if (caret_ != anchor_) {
      eraseSelection();
      return;
    }
    size_t k = std::min<size_t>(std::max(n, 0), caret_);
    text_.erase(caret_ - k, k);
    caret_ = anchor_ = caret_ - k;
  }
  // Moves the caret and leaves the anchor, which creates a selection. After "Before: Their is a
  // cat." the caret is at 23; going back 15 puts it at 8, and the next typed text replaces just
  // the dictated sentence.
  void ShiftLeftN(int n) override {
    std::lock_guard<std::mutex> l(m_);
    caret_ -= std::min<size_t>(std::max(n, 0), caret_);
  }
  std::string FrontmostBundleID() override { return "org.example.Editor"; }

  std::string Value() { return ReadValue().first; }
  int64_t Caret() {
    std::lock_guard<std::mutex> l(m_);
    return static_cast<int64_t>(caret_);
  }

 private:
  // The caller must hold the mutex. The caret may be on either side of the anchor, so the two are
  // sorted first; with no selection nothing is erased.
  void eraseSelection() {
    size_t a = std::min(caret_, anchor_), b = std::max(caret_, anchor_);
    text_.erase(a, b - a);
    caret_ = anchor_ = a;
  }
  std::mutex m_;
  std::u32string text_;
  size_t caret_, anchor_;
};

// Adds to the fixture a text field that takes the typing and can be rewritten, and a scripted chat
// endpoint for the polish request.
class PolishSessionTest : public SessionTest {
 protected:
  // Serves "their is a cat kelo polish" and the chat replies, with
  // polish configured against the same local service.
  void ServePolish(json replies, bool streaming, bool ax,
                   json words = transcript({{"their", 0.1},
                                            {"is", 0.3},
                                            {"a", 0.5},
                                            {"cat", 0.7},
                                            {"kelo", 1.2},
                                            {"polish", 1.5}})) {
    // A new field for every call, so each case starts from "Before: " with the caret at 8. A hook
    // on the field has to be set after ServePolish, because one set earlier would go with the old
    // field.
    field_ = std::make_unique<FakeField>("Before: ");
    fs::path chat = dir_ / "chat.json";
    chatRecord_ = dir_ / "chat.jsonl";
    // Once the old record is gone, the file's existence shows whether this case asked the language
    // model. Some tests rely on it to prove that no request was made.
    fs::remove(chatRecord_);
    std::ofstream(chat) << json{{"record", chatRecord_.string()}, {"replies", replies}}.dump();
    Serve({{{"on", "start"}, {"send", kStarted}}, {{"on", "end"}, {"send", {words, kEnd}}}},
          {"--chat-key", "sk-test", "--chat-script", chat.string()});
    env_.PolishBaseURL = "http://127.0.0.1:" + std::to_string(svc_->Port()) + "/v1";
    // Reads polishKey_ when called, so a test can change the key after ServePolish and before the
    // session.
    cfg_.PolishAPIKey = [this] { return polishKey_; };
    cfg_.PolishStreaming = [streaming] { return streaming; };
    env_.Keys = field_.get();
    env_.AX = field_.get();
    // Reports the caret as the place where the dictated text will begin. When ax is false the
    // replacement has to go through the keyboard instead of the accessibility element, though both
    // lead to the same field.
    env_.CheckPolishSupport = [this, ax] { return std::pair<bool, int64_t>{ax, field_->Caret()}; };
    EnableFileLog();
  }
  // Waits (bounded) until the language model has the request.
  bool AwaitChatRequest() {
    // Up to 1000 tries with 10 ms between them, about 10 s. False means that no request came, and
    // the caller then leaves the drift flag alone.
    for (int i = 0; i < 1000; ++i) {
      std::ifstream f(chatRecord_);
      std::string line;
      if (std::getline(f, line)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::unique_ptr<FakeField> field_;
  std::string polishKey_ = "sk-test";
  fs::path chatRecord_;
};

TEST_F(PolishSessionTest, TheAnswerTakesThePlaceOfTheDictatedText) {
  struct Case {
    const char* name;
    bool streaming, ax;
    const char* done;
  } cases[] = {
      {"accessibility, one-shot", false, true, "[kelo] polish: done\n"},
      {"accessibility, streamed", true, true, "[kelo] polish: done (streaming)\n"},
      {"keyboard, one-shot", false, false, "[kelo] polish: done\n"},
      {"keyboard, streamed", true, false, "[kelo] polish: done (streaming)\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty list of replies leaves the answer to the service, which corrects the sentence to
    // "There is a cat.", as the expectations below show.
    ServePolish(json::array(), c.streaming, c.ax);
    RunSession();
    EXPECT_EQ(field_->Value(), "Before: There is a cat.");
    EXPECT_EQ(statuses(),
              (std::vector<std::string>{"recording", "transcribing", "polishing", "idle"}));
    std::string detail = FileLogText();
    EXPECT_TRUE(contains(detail, c.done)) << detail;
    // "Their is a cat." has 15 characters, and that is the length to be replaced. "Before: " does
    // not count, since it was in the field before the dictation.
    EXPECT_TRUE(contains(detail, std::string("[kelo] polish: 15 runes, instruction=\"\", "
                                             "app=org.example.Editor, axAvailable=") +
                                     (c.ax ? "true" : "false") +
                                     " streaming=" + (c.streaming ? "true" : "false") + "\n"))
        << detail;
    EXPECT_TRUE(contains(detail, "[kelo] polish: text=\"Their is a cat.\"\n")) << detail;
    EXPECT_TRUE(contains(detail, "[kelo] polish: model=gpt-4o legal=false apiKey=true\n"));
    EXPECT_FALSE(contains(detail, "sk-test")) << "the key is never logged";
    EXPECT_EQ(contains(detail, "[kelo] polish unavailable for this app\n"), !c.ax);
    auto rows = Rows(1);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0].polishBefore, "Their is a cat.");
    EXPECT_EQ(rows[0].polishAfter, "There is a cat.");
    svc_.reset();
    // A new classifier, so that the next case does not build on what this session's words left in
    // it.
    classifier_ = Classifier{};
    std::lock_guard<std::mutex> l(mu_);
    events_.clear();
    fs::remove_all(dir_ / ".config" / "kelo" / "debug");
  }
}

TEST_F(PolishSessionTest, FailuresLeaveTheDictatedTextAndEndInError) {
  struct Case {
    const char* name;
    json reply;
    bool streaming;
    bool drift;  // the user clicks while the model works
    std::string key = "sk-test";
    std::string wantLog;
    std::string cause;  // told to OnFailure; none for drift
  } cases[] = {
      {"wrong key", json::object(), false, false, "sk-wrong",
       "[kelo] polish: LLM error: polish: status 401: Incorrect API key provided\n",
       "polish: the language model refused the polish key (status 401) — check polish_api_key "
       "in config.json"},
      {"model too slow",
       {{"delay_ms", 8000}},
       false,
       false,
       "sk-test",
       "[kelo] polish: LLM error: polish: POST http://127.0.0.1:",
       "polish: the language model did not answer within 1.5s — try again"},
      {"user clicks",
       {{"delay_ms", 8000}},
       false,
       true,
       "sk-test",
       "/v1/chat/completions: context canceled\n",
       ""},
      {"stream breaks off",
       {{"pieces", {"There ", "is ", "a ", "dog."}}, {"break_after", 3}},
       true,
       false,
       "sk-test",
       "[kelo] polish: streaming commit failed (drift=false ctx=<nil>)\n",
       "polish: "},
      {"user clicks while streaming",
       {{"delay_ms", 8000}},
       true,
       true,
       "sk-test",
       "[kelo] polish: streaming commit failed (drift=true ctx=context canceled)\n",
       ""},
  };
  // The slow replies take 8 s, far beyond this limit. "Model too slow" therefore ends by the
  // limit, while in the drift cases the flag is set as soon as the request is on record.
  env_.PolishLimit = 1500ms;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServePolish(json::array({c.reply}), c.streaming, true);
    polishKey_ = c.key;
    drift_ = false;
    std::thread user;
    if (c.drift) {
      // Waits until the model has the request before setting the flag. Set earlier, it would stop
      // the session before polishing and the case would test something else.
      user = std::thread([this] {
        if (AwaitChatRequest()) drift_ = true;
      });
    }
    RunSession();
    if (user.joinable()) user.join();
    // Holds for each case, also where the stream breaks after three of four pieces: a partial
    // answer must not stay in the field.
    EXPECT_EQ(field_->Value(), "Before: Their is a cat.");
    EXPECT_EQ(statuses(),
              (std::vector<std::string>{"recording", "transcribing", "polishing", "error"}));
    std::string detail = FileLogText();
    EXPECT_TRUE(contains(detail, c.wantLog)) << detail;
    if (!c.streaming) {
      EXPECT_TRUE(contains(Log(), "polish: polish: ")) << Log();
    }
    auto fails = failures();
    ASSERT_EQ(fails.size(), 1u);
    // After a drift the dictated text is offered back, as the user has left the field. After a
    // failed polish it is still in the field, so the failure carries a cause but no text.
    if (c.drift) {
      EXPECT_EQ(fails[0].Kind, "drift");
      EXPECT_EQ(fails[0].Text, "Their is a cat.");
    } else {
      EXPECT_EQ(fails[0].Kind, "polish");
      EXPECT_TRUE(contains(fails[0].Cause, c.cause)) << fails[0].Cause;
      // The service's reply goes to the detail log only; the cause shown to the user is the
      // session's own wording.
      EXPECT_FALSE(contains(fails[0].Cause, "Incorrect")) << "the service's answer names the key";
      EXPECT_TRUE(fails[0].Text.empty());
    }
    svc_.reset();
    std::lock_guard<std::mutex> l(mu_);
    events_.clear();
    failures_.clear();
    fs::remove_all(dir_ / ".config" / "kelo" / "debug");
  }
}

// Text that did not arrive is not polished: the keyboard path would select
// and overwrite what stands there instead.
TEST_F(PolishSessionTest, TextThatDidNotArriveIsNotPolished) {
  // Both ways of replacing are tried, and in both the failed check must stop the session before
  // the model is asked. The missing "polishing" status and the missing chat record show that.
  for (bool ax : {true, false}) {
    SCOPED_TRACE(ax ? "accessibility" : "keyboard");
    ServePolish(json::array(), false, ax);
    std::string checked;
    env_.VerifyTyped = [&](std::string_view typed) {
      checked = typed;
      return ax::DeliveryCheck{ax::Delivery::NotDelivered, {}};
    };
    SessionResult r = RunSession();
    EXPECT_EQ(checked, "Their is a cat.");
    EXPECT_EQ(r.Delivery, ax::Delivery::NotDelivered);
    EXPECT_EQ(field_->Value(), "Before: Their is a cat.");
    EXPECT_EQ(statuses(), (std::vector<std::string>{"recording", "transcribing", "error"}));
    EXPECT_TRUE(contains(Log(), "the text did not arrive in org.example.Editor\n")) << Log();
    EXPECT_FALSE(fs::exists(chatRecord_));
    svc_.reset();
    std::lock_guard<std::mutex> l(mu_);
    events_.clear();
    fs::remove_all(dir_ / ".config" / "kelo" / "debug");
  }
}

// A hostile model: what it answers is filtered before it is written, and an
// answer past the limit leaves the dictated text as it was.
TEST_F(PolishSessionTest, AHostileAnswerIsFilteredOrRefused) {
  // The length is given because the text contains a NUL byte, at which a plain C string would end.
  // The 29 bytes include three for the right-to-left override.
  const std::string hostile = std::string("\ntouch /tmp/x\n\x1b]0;t\x07\u202Eok\0end", 29);
  struct Case {
    const char* name;
    json reply;
    bool streaming, ax;
    std::string want, wantLog;
  } cases[] = {
      {"keyboard: no line break, no control",
       {{"content", hostile}},
       false,
       false,
       "Before:  touch /tmp/x ]0;tokend",
       "[kelo] polish: done\n"},
      {"accessibility: the line breaks are text",
       {{"content", hostile}},
       false,
       true,
       "Before: \ntouch /tmp/x\n]0;tokend",
       "[kelo] polish: done\n"},
      {"1 MiB one-shot",
       {{"content", std::string(1 << 20, 'a')}},
       false,
       false,
       "Before: Their is a cat.",
       "[kelo] polish: LLM error: polish: answer too long (more than 1084 bytes)\n"},
      {"endless stream, keyboard",
       {{"pieces", std::vector<std::string>(5000, "word ")}},
       true,
       false,
       "Before: Their is a cat.",
       "[kelo] polish: LLM error: polish: answer too long (more than 1084 bytes)\n"},
      {"endless stream, accessibility",
       {{"pieces", std::vector<std::string>(5000, "word ")}},
       true,
       true,
       "Before: Their is a cat.",
       "[kelo] polish: LLM error: polish: answer too long (more than 1084 bytes)\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServePolish(json::array({c.reply}), c.streaming, c.ax);
    RunSession();
    // For the answers over the limit this is the dictated sentence, unchanged. 1 MiB and 5000
    // pieces of five bytes, 25,000 in all, are both far beyond the 1084 bytes that the error
    // names.
    EXPECT_EQ(field_->Value(), c.want);
    std::string detail = FileLogText();
    EXPECT_TRUE(contains(detail, c.wantLog)) << detail;
    svc_.reset();
    classifier_ = Classifier{};
    std::lock_guard<std::mutex> l(mu_);
    events_.clear();
    fs::remove_all(dir_ / ".config" / "kelo" / "debug");
  }
}

// A long answer is typed a few words at a time: once the user moves on,
// nothing more of it is typed, and what was typed ends between two words.
TEST_F(PolishSessionTest, TypingTheAnswerStopsAtDrift) {
  // 200 times five bytes is 1000, just under the 1084 allowed for this dictated sentence, so the
  // answer is accepted and its typing actually begins.
  std::string answer;
  for (int i = 0; i < 200; ++i) answer += "word ";  // within the limit
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "streamed" : "one-shot");
    ServePolish(json::array({{{"content", answer}}}), streaming, false);
    drift_ = false;
    // Fires on the first piece that contains "word". The dictated sentence does not contain it, so
    // the dictation goes through undisturbed and the drift falls into the typing of the answer.
    field_->onType = [this](std::string_view s) {
      if (s.find("word") != std::string_view::npos) drift_ = true;
    };
    RunSession();
    const std::string v = field_->Value();
    ASSERT_TRUE(v.starts_with("Before: word")) << v;
    // At most a quarter of the answer may have been typed: fewer than 8 + 250 = 258 characters.
    // The check for the ending below shows that the text stops after a whole word.
    EXPECT_LT(v.size(), std::string("Before: ").size() + answer.size() / 4) << v;
    EXPECT_TRUE(v.ends_with("word ")) << v;
    std::string detail = FileLogText();
    EXPECT_TRUE(contains(detail, streaming ? "polish: streaming commit failed (drift=true"
                                           : "polish: typing stopped (drift=true"))
        << detail;
    EXPECT_EQ(statuses().back(), "error");
    svc_.reset();
    std::lock_guard<std::mutex> l(mu_);
    events_.clear();
    fs::remove_all(dir_ / ".config" / "kelo" / "debug");
  }
}

TEST_F(PolishSessionTest, TypingTheAnswerStopsAtTheNextPress) {
  std::string answer;
  for (int i = 0; i < 200; ++i) answer += "word ";
  ServePolish(json::array({{{"content", answer}}}), false, false);
  // Stands for the next key press, which interrupts through the gate and not through the drift
  // flag. The log line must therefore say drift=false, though the typing stops in the same way.
  field_->onType = [this](std::string_view s) {
    if (s.find("word") != std::string_view::npos) chord_.Interrupt();
  };
  RunSession();
  const std::string v = field_->Value();
  ASSERT_TRUE(v.starts_with("Before: word")) << v;
  EXPECT_LT(v.size(), std::string("Before: ").size() + answer.size() / 4) << v;
  EXPECT_TRUE(contains(FileLogText(), "polish: typing stopped (drift=false")) << FileLogText();
}

// The answer is checked where it was put, as the dictated text was.
TEST_F(PolishSessionTest, AnAnswerThatDidNotArriveIsAFailure) {
  ServePolish(json::array(), false, true);
  std::vector<std::string> checked;
  // The text is added before the answer is chosen, so the size is 1 for the dictated text and 2
  // for the polished one. The first check passes, which lets the polish run; the second fails.
  env_.VerifyTyped = [&](std::string_view typed) {
    checked.emplace_back(typed);
    return ax::DeliveryCheck{
        checked.size() == 1 ? ax::Delivery::Delivered : ax::Delivery::NotDelivered, {}};
  };
  SessionResult r = RunSession();
  EXPECT_EQ(checked, (std::vector<std::string>{"Their is a cat.", "There is a cat."}));
  // The session reports its last check, the one on the answer. The text offered back is likewise
  // the answer and not the sentence as dictated.
  EXPECT_EQ(r.Delivery, ax::Delivery::NotDelivered);
  EXPECT_EQ(statuses(),
            (std::vector<std::string>{"recording", "transcribing", "polishing", "error"}));
  auto fails = failures();
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].Kind, "not-delivered");
  EXPECT_EQ(fails[0].Text, "There is a cat.");
  auto rows = Rows(1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].outcome, history::Outcome::NotDelivered);
  EXPECT_EQ(rows[0].polishAfter, "There is a cat.");
}

TEST_F(PolishSessionTest, NothingTypedNothingPolished) {
  // The transcript consists of the command alone. There is nothing to replace, so the session ends
  // "idle" without the "polishing" status and without a request to the model.
  ServePolish(json::array(), false, true, transcript({{"kelo", 0.2}, {"polish", 0.5}}));
  RunSession();
  EXPECT_EQ(field_->Value(), "Before: ");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"recording", "transcribing", "idle"}));
  EXPECT_TRUE(contains(FileLogText(), "[kelo] polish: nothing injected, skipping\n"));
  EXPECT_FALSE(fs::exists(chatRecord_));
}

}  // namespace
}  // namespace session
