// The history through the whole program: the real `kelo debug` on the
// headless desktop, the scripted local service hearing words while Right Alt
// is held, and `kelo history` read as the user reads it. What was typed must
// survive the daemon's death, readers must never see a locked database, and
// `kelo history type` must type an entry through the running daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/line_process.h"
#include "support/child_process.h"
#include "support/localsvc_child.h"
#include "support/process.h"
#include "support/rt_messages.h"
#include "support/test_window.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

int sh(const std::string& cmd) { return testsupport::Shell(cmd); }
std::string slurp(const fs::path& p) { return testsupport::ReadFile(p.string()); }

// An AddTranscript of final words.
json transcript(const std::vector<std::string>& words, double start) {
  json results = json::array();
  for (const auto& w : words) {
    results.push_back(testsupport::RTWord(w, start));
    start += 0.3;
  }
  return {{"message", "AddTranscript"}, {"results", results}};
}

class History : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelo-e2e-hist-XXXXXX";
    dir_ = mkdtemp(tmpl);
    home_ = dir_ / "home";
    fs::create_directories(home_ / ".config" / "kelo");
    // A log file per session shows when a press has started one and each
    // piece it typed.
    std::ofstream(home_ / ".config" / "kelo" / ".debug") << "";
    logs_ = home_ / ".config" / "kelo" / "debug";
    fs::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
  }
  void TearDown() override {
    sh(KELO_XKEY " 108 release");
    kelo_.reset();
    svc_.reset();
    testsupport::RemoveTree(dir_);
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", home_.string()},
            {"XDG_CONFIG_HOME", (home_ / ".config").string()},
            {"XDG_DATA_HOME", (home_ / "data").string()},
            {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
            {"TALVERN_API_KEY", "local-test-key"}};
  }
  fs::path database() const { return home_ / "data" / "kelo" / "history.sqlite3"; }

  // The service, scripted with the given steps after its start message.
  void startService(json steps) {
    steps.insert(steps.begin(),
                 json{{"on", "start"}, {"send", {{"message", "RecognitionStarted"}}}});
    steps.push_back(json{{"on", "end"}, {"send", {{"message", "EndOfTranscript"}}}});
    std::ofstream(dir_ / "script.json") << json{{"steps", steps}}.dump();
    auto svc = localsvc::Child::Start(KELO_LOCALSVC,
                                      {"--port", "0", "--script", (dir_ / "script.json").string()});
    ASSERT_TRUE(svc.has_value()) << svc.error().message();
    svc_ = std::move(*svc);
  }

  void startKelo() {
    kelo_ = std::make_unique<e2e::LineProcess>(
        KELO_BINARY, std::vector<std::string>{"debug", "--url", svc_->URL()}, env(),
        (dir_ / "kelo.err").string());
    ASSERT_TRUE(kelo_->WaitLine("kelo debug — hold Right Alt to speak", 20s)) << err();
  }
  std::string err() { return slurp(dir_ / "kelo.err"); }

  // The session logs joined, but for those in skip.
  std::string sessionLogs(const std::set<fs::path>& skip = {}) {
    std::string all;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(logs_, ec)) {
      if (e.path().extension() == ".log" && !skip.count(e.path())) all += slurp(e.path());
    }
    return all;
  }

  // Presses Right Alt until a new session's log shows marker; the key stays
  // down once it does. The listener starts just after the banner, so the
  // first presses may go unheard.
  bool pressUntilLogged(const std::string& marker) {
    // Read from kelo's standard error, where each line is at once: a session
    // log file may be one already there (they are named by the second).
    const size_t from = err().size();
    auto since = [&] {
      std::string e = err();
      return e.size() > from ? e.substr(from) : std::string();
    };
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (sh(KELO_XKEY " 108 press") != 0) return false;
      // Pressed again only while no session has started: kelo may not have
      // its key yet. A session that started is waited for, however slow.
      for (int i = 0; i < 600; ++i) {
        std::this_thread::sleep_for(50ms);
        const std::string e = since();
        if (e.find(marker) != std::string::npos) return true;
        if (i >= 40 && e.find("[kelo] session starting") == std::string::npos) break;
      }
      if (since().find("[kelo] session starting") != std::string::npos) return false;
      if (sh(KELO_XKEY " 108 release") != 0) return false;
    }
    return false;
  }

  testsupport::RunOutcome kelo(std::vector<std::string> args) {
    args.insert(args.begin(), KELO_BINARY);
    return testsupport::RunToEnd(args, env(), 20s);
  }

  // The history as `kelo history --json` lists it, newest first.
  json rows() {
    auto r = kelo({"history", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto doc = json::parse(r.out, nullptr, false);
    return doc.is_array() ? doc : json::array();
  }

  // The newest row once its text holds part; null when none does within the
  // wait.
  json newestWith(const std::string& part) {
    for (int i = 0; i < 200; ++i) {
      json all = rows();
      if (!all.empty() && all[0]["text"].get<std::string>().find(part) != std::string::npos) {
        return all[0];
      }
      std::this_thread::sleep_for(50ms);
    }
    return nullptr;
  }

  fs::path dir_, home_, logs_;
  std::unique_ptr<localsvc::Child> svc_;
  std::unique_ptr<e2e::LineProcess> kelo_;
};

// Words while the key is still held: the first at once, more once the key
// has been held longer than a tap (12 messages of 32 ms), then nothing until
// it is released.
json wordsWhileHeld() {
  return json::array(
      {{{"on", "audio"}, {"count", 2}, {"send", transcript({"alpha", "bravo", "charlie"}, 0.1)}},
       {{"on", "audio"}, {"count", 12}, {"send", transcript({"delta", "echo", "foxtrot"}, 1.0)}}});
}
constexpr const char* kLastWord = "inject: TypeText(\" foxtrot\")";

TEST_F(History, KilledMidDictationKeepsWhatWasTyped) {
  ASSERT_NO_FATAL_FAILURE(startService(wordsWhileHeld()));
  ASSERT_NO_FATAL_FAILURE(startKelo());
  ASSERT_TRUE(pressUntilLogged("inject: TypeText(")) << err();

  // Written while the user still speaks, a batch after it is typed.
  json before = newestWith("charlie");
  ASSERT_FALSE(before.is_null()) << sessionLogs() << err();
  EXPECT_EQ(before["outcome"], "unfinished");

  ASSERT_EQ(::kill(kelo_->Pid(), SIGKILL), 0);
  kelo_.reset();
  sh(KELO_XKEY " 108 release");

  json all = rows();
  ASSERT_EQ(all.size(), 1u) << all.dump(2);
  std::string text = all[0]["text"];
  EXPECT_EQ(text.rfind(before["text"].get<std::string>(), 0), 0u) << text;
  EXPECT_EQ(all[0]["outcome"], "unfinished");

  // The next daemon opens the same database, not a damaged one, and gives
  // the next dictation a new id.
  ASSERT_NO_FATAL_FAILURE(startKelo());
  ASSERT_TRUE(pressUntilLogged(kLastWord)) << err();
  ASSERT_EQ(sh(KELO_XKEY " 108 release"), 0);
  ASSERT_TRUE(kelo_->WaitLine("[debug] ", 30s)) << kelo_->printed() << err();
  for (auto& e : fs::directory_iterator(database().parent_path())) {
    EXPECT_EQ(e.path().filename().string().find("damaged"), std::string::npos) << e.path();
  }
  all = rows();
  ASSERT_EQ(all.size(), 2u) << all.dump(2);
  EXPECT_GT(all[0]["id"].get<int64_t>(), all[1]["id"].get<int64_t>());
  EXPECT_EQ(all[1]["text"], text);
}

TEST_F(History, CtrlCRightAfterTheLastWordsKeepsThem) {
  ASSERT_NO_FATAL_FAILURE(startService(wordsWhileHeld()));
  ASSERT_NO_FATAL_FAILURE(startKelo());
  ASSERT_TRUE(pressUntilLogged(kLastWord)) << sessionLogs() << err();

  // At once: the newest words are still in the batch not yet written.
  ASSERT_EQ(::kill(kelo_->Pid(), SIGINT), 0);
  auto saved = kelo_->WaitLine("[debug] ", 20s);
  sh(KELO_XKEY " 108 release");
  ASSERT_TRUE(saved) << kelo_->printed() << err();
  auto doc = json::parse(slurp(saved->substr(8)), nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  kelo_->Stop();

  json all = rows();
  ASSERT_EQ(all.size(), 1u) << all.dump(2);
  EXPECT_EQ(all[0]["text"], doc["injected"]);
  EXPECT_NE(all[0]["text"].get<std::string>().find("foxtrot"), std::string::npos);
}

TEST_F(History, ReadersNeverFindTheDatabaseLocked) {
  // A word at every few audio messages, for as long as the key is held.
  ASSERT_NO_FATAL_FAILURE(startService(
      json::array({{{"on", "audio"}, {"every", 2}, {"send", transcript({"word"}, 0.1)}}})));
  ASSERT_NO_FATAL_FAILURE(startKelo());
  ASSERT_TRUE(pressUntilLogged("inject: TypeText(")) << err();

  // Readers in parallel, for as long as the text keeps growing under them.
  std::string first;
  size_t grew = 0;
  for (int round = 0; round < 40 && grew < 4; ++round) {
    std::vector<std::unique_ptr<testsupport::ChildProcess>> readers;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"history", "--json"}, {"history", "-n", "1", "--search", "WORD"}, {"history"}}) {
      std::vector<std::string> argv{KELO_BINARY};
      argv.insert(argv.end(), args.begin(), args.end());
      testsupport::ChildProcess::Options o;
      o.clearEnv = true;
      o.env = env();
      o.out = testsupport::ChildProcess::Stream::Null;
      o.err = testsupport::ChildProcess::Stream::Lines;
      auto p = testsupport::ChildProcess::Spawn(argv, o);
      ASSERT_TRUE(p) << p.error().message();
      readers.push_back(std::move(*p));
    }
    for (auto& p : readers) {
      auto status = p->Wait(20s);
      std::string errText;
      while (auto l = p->ReadErrLine(0ms)) errText += *l + "\n";
      ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << errText;
      EXPECT_EQ(errText, "");
    }
    json all = rows();
    ASSERT_EQ(all.size(), 1u);
    std::string text = all[0]["text"];
    if (text.size() > first.size()) {
      ++grew;
      first = text;
    }
  }
  EXPECT_GE(grew, 2u) << "the daemon kept writing while it was read";
  ASSERT_EQ(sh(KELO_XKEY " 108 release"), 0);
  ASSERT_TRUE(kelo_->WaitLine("[debug] ", 30s)) << kelo_->printed() << err();
}

TEST_F(History, TypeAgainThroughTheRunningDaemon) {
  ASSERT_NO_FATAL_FAILURE(startService(wordsWhileHeld()));
  ASSERT_NO_FATAL_FAILURE(startKelo());

  // One dictation to type again.
  ASSERT_TRUE(pressUntilLogged(kLastWord)) << sessionLogs() << err();
  ASSERT_EQ(sh(KELO_XKEY " 108 release"), 0);
  ASSERT_TRUE(kelo_->WaitLine("[debug] ", 30s)) << kelo_->printed() << err();
  // The history's writer finishes the row on a thread of its own.
  json all;
  for (int i = 0; i < 200; ++i) {
    all = rows();
    if (!all.empty() && all[0]["outcome"] != "unfinished") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(all.size(), 1u) << all.dump(2);
  const std::string text = all[0]["text"];
  const std::string id = std::to_string(all[0]["id"].get<int64_t>());
  ASSERT_NE(text.find("foxtrot"), std::string::npos) << text;

  auto win = testsupport::TestWindow::Create("kelo-history-target");
  ASSERT_TRUE(win.has_value()) << win.error().message();
  ASSERT_TRUE((*win)->SetEntryText(""));
  ASSERT_TRUE((*win)->FocusEntry());

  auto typed = kelo({"history", "type", id});
  EXPECT_EQ(typed.status, 0) << typed.err;
  EXPECT_EQ((*win)->WaitEntryText(text, 20s), text);

  // The newest, when no id is given.
  ASSERT_TRUE((*win)->SetEntryText(""));
  typed = kelo({"history", "type"});
  EXPECT_EQ(typed.status, 0) << typed.err;
  EXPECT_EQ((*win)->WaitEntryText(text, 20s), text);

  auto missing = kelo({"history", "type", "9999"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.substr(0, missing.err.find('\n')),
            "Error: there is no dictation 9999 in the history");
  auto notANumber = kelo({"history", "type", "abc"});
  EXPECT_EQ(notANumber.status, 1);
  EXPECT_EQ(notANumber.err.rfind("Error: ", 0), 0u) << notANumber.err;

  // Refused while a dictation runs, and nothing typed.
  ASSERT_TRUE((*win)->SetEntryText(""));
  ASSERT_TRUE(pressUntilLogged(kLastWord)) << err();
  auto busy = kelo({"history", "type", id});
  ASSERT_EQ(sh(KELO_XKEY " 108 release"), 0);
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(busy.err.substr(0, busy.err.find('\n')),
            "Error: a dictation is running; try again when it ends");
  ASSERT_TRUE(kelo_->WaitLine("[debug] ", 30s)) << kelo_->printed() << err();
  EXPECT_EQ((*win)->EntryText(), "");

  // With no daemon: what `kelo ptt` says, and status 1.
  kelo_->Stop();
  kelo_.reset();
  auto none = kelo({"history", "type", id});
  auto ptt = kelo({"ptt", "down"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(ptt.status, 1);
  std::string noneFirst = none.err.substr(0, none.err.find('\n'));
  EXPECT_EQ(noneFirst, ptt.err.substr(0, ptt.err.find('\n')));
  EXPECT_NE(noneFirst.find("no kelo daemon is running"), std::string::npos) << none.err;
}

}  // namespace
