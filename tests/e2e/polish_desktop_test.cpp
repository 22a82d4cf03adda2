// Polish on the headless desktop: the push-to-talk controller, with a polish
// key, hears a dictation ending in "kelo polish" from the scripted local
// service and has the service's chat endpoint rewrite it in place, through
// AT-SPI in the GTK entry and through Shift+Left and typing in an xterm.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/line_process.h"
#include "support/localsvc_child.h"
#include "support/process.h"
#include "support/rt_messages.h"
#include "support/test_window.h"
#include "support/xterm.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kBefore = "Typed by hand: ";
const std::string kDictated = "Their is a cat.";
const std::string kRewrite = "There is a cat.";

class PolishDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelo-e2e-polish-XXXXXX";
    dir_ = mkdtemp(tmpl);
    home_ = dir_ / "home";
    // The file log says why a polish did or did not happen.
    fs::create_directories(home_ / ".config" / "kelo");
    std::ofstream(home_ / ".config" / "kelo" / ".debug");
  }
  void TearDown() override {
    driver_.reset();
    svc_.reset();
    testsupport::RemoveTree(dir_);
  }

  // Starts the service, scripted to hear "their is a cat kelo polish" and to
  // answer chat requests with `replies` (then with its rewrite), and the
  // controller with polish set up against it.
  void Start(bool streaming, json replies = json::array()) {
    json results = json::array();
    double t = 0.1;
    for (const char* w : {"their", "is", "a", "cat", "kelo", "polish"}) {
      results.push_back(testsupport::RTWord(w, t));
      t += 0.3;
    }
    const json steps = {{{"on", "start"}, {"send", {{"message", "RecognitionStarted"}}}},
                        {{"on", "end"},
                         {"send",
                          {{{"message", "AddTranscript"}, {"results", results}},
                           {{"message", "EndOfTranscript"}}}}}};
    chatRecord_ = dir_ / "chat.jsonl";
    std::ofstream(dir_ / "script.json") << json{{"steps", steps}}.dump();
    std::ofstream(dir_ / "chat.json")
        << json{{"record", chatRecord_.string()}, {"replies", replies}}.dump();
    auto svc = localsvc::Child::Start(
        KELO_LOCALSVC, {"--port", "0", "--script", (dir_ / "script.json").string(), "--chat-key",
                        "sk-local", "--chat-script", (dir_ / "chat.json").string()});
    ASSERT_TRUE(svc.has_value()) << svc.error().message();
    svc_ = std::move(*svc);

    std::vector<std::string> args = {svc_->URL(), "--polish-key", "sk-local"};
    if (streaming) args.push_back("--polish-stream");
    driver_ = std::make_unique<e2e::LineProcess>(
        KELO_PTT_DRIVER, args,
        std::vector<std::pair<std::string, std::string>>{
            {"HOME", home_.string()},
            {"XDG_CONFIG_HOME", (home_ / ".config").string()},
            {"OPENAI_BASE_URL", "http://127.0.0.1:" + std::to_string(svc_->Port()) + "/v1"}},
        (dir_ / "driver.err").string());
  }

  // Holds and releases the push-to-talk key; returns the statuses the
  // session went through, up to its last.
  std::string Dictate() {
    // The listener starts inside the controller: press until a session records.
    bool recording = false;
    for (int attempt = 0; attempt < 20 && !recording; ++attempt) {
      EXPECT_EQ(testsupport::Shell(KELO_XKEY " 108 press"), 0);
      recording = driver_->WaitLine("status: recording", 1s).has_value();
      if (!recording) {
        EXPECT_EQ(testsupport::Shell(KELO_XKEY " 108 release"), 0);
      }
    }
    if (!recording) return "no recording: " + Err();
    // Held past a tap, which would switch to hands-free mode.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(testsupport::Shell(KELO_XKEY " 108 release"), 0);
    while (auto l = driver_->WaitLine("status: ", 30s)) {
      if (*l == "status: idle" || *l == "status: error") break;
    }
    return driver_->printed();
  }

  std::string Err() { return testsupport::ReadFile((dir_ / "driver.err").string()); }
  std::string FileLog() {
    fs::path d = home_ / ".config" / "kelo" / "debug";
    if (!fs::exists(d)) return "";
    for (auto& e : fs::directory_iterator(d)) {
      if (e.path().extension() == ".log") return testsupport::ReadFile(e.path().string());
    }
    return "";
  }
  // The text the language model was asked to rewrite, as the service got it.
  std::string AskedToRewrite() {
    std::ifstream f(chatRecord_);
    std::string line;
    if (!std::getline(f, line)) return "";
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded()) return "";
    return j.dump();
  }

  fs::path dir_, home_, chatRecord_;
  std::unique_ptr<localsvc::Child> svc_;
  std::unique_ptr<e2e::LineProcess> driver_;
};

const char* kPolished =
    "status: recording\nstatus: transcribing\nstatus: polishing\nstatus: idle\n";

TEST_F(PolishDesktop, GtkEntryIsRewrittenThroughAccessibility) {
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "streamed" : "one-shot");
    auto win = testsupport::TestWindow::Create("kelo-e2e-polish");
    ASSERT_TRUE(win.has_value()) << win.error().message();
    auto& w = **win;
    ASSERT_TRUE(w.SetEntryText(kBefore));
    ASSERT_TRUE(w.FocusEntry());
    Start(streaming);

    EXPECT_EQ(Dictate(), kPolished) << Err();
    EXPECT_EQ(w.WaitEntryText(kBefore + kRewrite), kBefore + kRewrite) << FileLog();
    const std::string log = FileLog();
    EXPECT_NE(log.find("axAvailable=true"), std::string::npos) << log;
    EXPECT_EQ(log.find("polish unavailable for this app"), std::string::npos) << log;
    EXPECT_NE(log.find(streaming ? "[kelo] polish: done (streaming)\n" : "[kelo] polish: done\n"),
              std::string::npos)
        << log;
    EXPECT_NE(AskedToRewrite().find(kDictated), std::string::npos) << AskedToRewrite();
    TearDown();
    SetUp();
  }
}

// xterm is not on the accessibility bus: the dictation is selected with one
// Shift+Left per character and the answer typed after it. A terminal does
// not select, so what arrives is the presses and the text themselves.
TEST_F(PolishDesktop, XtermIsRewrittenThroughTheKeyboard) {
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "streamed" : "one-shot");
    // Byte by byte: what is typed reaches the file without a closing newline.
    auto x = testsupport::Xterm::Start("stty -icanon; ");
    ASSERT_TRUE(x);
    Start(streaming);

    EXPECT_EQ(Dictate(), kPolished) << Err();
    std::string want = kDictated;
    for (size_t i = 0; i < kDictated.size(); ++i) want += "\x1b[1;2D";
    want += kRewrite;
    EXPECT_EQ(x->WaitTyped(want), want) << FileLog();
    const std::string log = FileLog();
    EXPECT_NE(log.find("[kelo] polish unavailable for this app\n"), std::string::npos) << log;
    TearDown();
    SetUp();
  }
}

// The model's service fails: the dictated text stays as typed, the session
// ends in error, and the log says why.
TEST_F(PolishDesktop, ServiceErrorLeavesTheDictationInPlace) {
  auto win = testsupport::TestWindow::Create("kelo-e2e-polish");
  ASSERT_TRUE(win.has_value()) << win.error().message();
  auto& w = **win;
  ASSERT_TRUE(w.SetEntryText(kBefore));
  ASSERT_TRUE(w.FocusEntry());
  Start(false, json::array({{{"status", 500}}}));

  EXPECT_EQ(Dictate(),
            "status: recording\nstatus: transcribing\nstatus: polishing\nstatus: error\n")
      << Err();
  EXPECT_EQ(w.WaitEntryText(kBefore + kDictated), kBefore + kDictated);
  std::this_thread::sleep_for(300ms);  // a late replacement would show by now
  EXPECT_EQ(w.EntryText(), kBefore + kDictated);
  const std::string log = FileLog();
  EXPECT_NE(log.find("[kelo] polish: LLM error: polish: status 500"), std::string::npos) << log;
  EXPECT_EQ(log.find("sk-local"), std::string::npos) << "the key is never logged";
}

// The user clicks into the field while the model works: the drift detector
// cancels the polish, and the field holds the dictation, also when part of a
// streamed answer had already replaced it.
TEST_F(PolishDesktop, ClickDuringThePolishKeepsTheDictation) {
  struct Case {
    const char* name;
    bool streaming;
    json reply;
    std::string wantLog;
  } cases[] = {
      {"one-shot", false, {{"delay_ms", 8000}}, "/v1/chat/completions: context canceled\n"},
      {"streamed",
       true,
       {{"pieces", {"There ", "is ", "a ", "cat."}}, {"piece_delay_ms", 3000}},
       "[kelo] polish: streaming commit failed (drift=true ctx=context canceled)\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto win = testsupport::TestWindow::Create("kelo-e2e-polish");
    ASSERT_TRUE(win.has_value()) << win.error().message();
    auto& w = **win;
    ASSERT_TRUE(w.SetEntryText(kBefore));
    ASSERT_TRUE(w.FocusEntry());
    Start(c.streaming, json::array({c.reply}));

    // One-shot: click once the model has the request. Streamed: once the
    // first part of the answer stands in the field.
    std::thread user([&] {
      bool due = testsupport::Eventually(
          [&] {
            if (!c.streaming) return !AskedToRewrite().empty();
            return w.EntryText().rfind(kBefore + "There", 0) == 0;
          },
          15000ms);
      if (due) {
        testsupport::RunCommand({"timeout", "10", "xdotool", "mousemove", "--window",
                                 std::to_string(w.WindowId()), "8", "12", "click", "1"});
      }
    });
    const std::string statuses = Dictate();
    user.join();
    EXPECT_EQ(statuses,
              "status: recording\nstatus: transcribing\nstatus: polishing\nstatus: error\n")
        << Err();
    EXPECT_EQ(w.WaitEntryText(kBefore + kDictated), kBefore + kDictated) << FileLog() << Err();
    const std::string log = FileLog();
    EXPECT_NE(log.find(c.wantLog), std::string::npos) << log;
    TearDown();
    SetUp();
  }
}

// A hostile model answers an xterm: a line break must not reach the shell
// as Return, no escape sequence gets through, and an answer past the limit
// leaves the dictation as it was.
TEST_F(PolishDesktop, AHostileAnswerNeverRunsACommandInAnXterm) {
  const std::string marker = (dir_ / "ran").string();
  struct Case {
    const char* name;
    bool streaming;
    std::string content;
    std::string wantTail;  // what arrives after the selection presses
    const char* wantStatus;
  } cases[] = {
      {"control characters", false, "\ntouch " + marker + "\n\x1b[2J\x07ok\r\n",
       " touch " + marker + " [2Jok ", "idle"},
      {"streamed", true, "\ntouch " + marker + "\n\x1b[2J ok", " touch " + marker + " [2J ok",
       "idle"},
      {"1 MiB one-shot", false, std::string(1 << 20, 'a'), "", "error"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = testsupport::Xterm::Start("stty -icanon; ");
    ASSERT_TRUE(x);
    Start(c.streaming, json::array({{{"content", c.content}}}));

    EXPECT_EQ(Dictate(), std::string("status: recording\nstatus: transcribing\nstatus: "
                                     "polishing\nstatus: ") +
                             c.wantStatus + "\n")
        << Err();
    std::string want = kDictated;
    for (size_t i = 0; i < kDictated.size(); ++i) want += "\x1b[1;2D";
    want += c.wantTail;
    const std::string typed = x->WaitTyped(want);
    EXPECT_EQ(typed, want) << FileLog();
    EXPECT_EQ(typed.find_first_of("\r\n\x07"), std::string::npos);
    EXPECT_FALSE(fs::exists(marker));
    TearDown();
    SetUp();
  }
}

}  // namespace
