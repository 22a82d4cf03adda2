#include "session/debug.h"

#include <gtest/gtest.h>
#include <stdlib.h>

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
    char tmpl[] = "/tmp/kelo-session-XXXXXX";
    home_ = mkdtemp(tmpl);
    setenv("HOME", home_.c_str(), 1);
    out_ = std::tmpfile();
    err_ = std::tmpfile();
  }
  void TearDown() override {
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
  rec.addRawMessage(R"({"message":"AudioAdded","seq_no":1})");
  rec.addRawMessage(R"({"message":"AddTranscript","results":[{"type":"word"}]})");
  rec.addRawMessage(R"({"message":"Error","code":"x","reason":"y"})");
  rec.addRawMessage(R"({"message":"EndOfTranscript"})");
  rec.recordInject("Hello");
  rec.recordInject(" world");
  ASSERT_TRUE(rec.flush()->WaitFor(10s));

  fs::path file = kelo() / "debug" / (fileTimestamp(rec.sessionTime()) + ".json");
  std::string text = slurp(file);
  ASSERT_FALSE(text.empty()) << file;
  EXPECT_TRUE(std::regex_match(file.filename().string(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ\.json)")));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"session_id", "mode", "language", "messages", "injected"}));
  EXPECT_TRUE(std::regex_match(doc["session_id"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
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
  EXPECT_LE(doc["messages"][1]["t_ns"].get<int64_t>(), doc["messages"][2]["t_ns"].get<int64_t>());
  EXPECT_NE(text.find("\n  \"mode\": \"legal\",\n"), std::string::npos) << "two-space indent";

  EXPECT_EQ(slurp(out_), "\n[debug] " + file.string() + "\n");
  EXPECT_EQ(slurp(err_), "");
}

TEST_F(HomeTest, NothingRecordedIsNullAndUndecodableBytesStayReadable) {
  debugRecorder empty("normal", "de", out_, err_);
  auto doc = nlohmann::ordered_json::parse(empty.document());
  EXPECT_TRUE(doc["messages"].is_null());
  EXPECT_EQ(doc["injected"], "");

  debugRecorder rec("normal", "en", out_, err_);
  rec.addRawMessage("not json");
  doc = nlohmann::ordered_json::parse(rec.document());
  EXPECT_EQ(doc["messages"][0]["raw"], "not json");
}

TEST_F(HomeTest, BackspaceCountsCodePointsAndErasesTheEcho) {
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
    for (int i = 0; i < c.erased; ++i) echo += "\b \b";
    EXPECT_EQ(slurp(out), echo) << c.typed << " -" << c.n;
    std::fclose(out);
  }
}

TEST_F(HomeTest, UnwritableFolderIsReportedNotFatal) {
  fs::create_directories(kelo());
  std::ofstream(kelo() / "debug") << "a file where the folder should be";
  debugRecorder rec("normal", "en", out_, err_);
  ASSERT_TRUE(rec.flush()->WaitFor(10s));
  std::string err = slurp(err_);
  EXPECT_EQ(err.rfind("\n[debug] mkdir: ", 0), 0u) << err;
  EXPECT_EQ(slurp(out_), "");
}

TEST_F(HomeTest, FileLogNeedsTheMarkerAndAppendsWithinTheSameSecond) {
  auto start = std::chrono::system_clock::now();
  EXPECT_EQ(openFileDebugLog(start), nullptr);
  EXPECT_FALSE(fs::exists(kelo() / "debug")) << "nothing created without the marker";

  fs::create_directories(kelo());
  std::ofstream(kelo() / ".debug") << "";
  {
    auto a = openFileDebugLog(start);
    ASSERT_NE(a, nullptr);
    sessionLog(false, std::move(a), err_).logf("first {}", 1);
  }
  {
    auto b = openFileDebugLog(start);
    ASSERT_NE(b, nullptr);
    sessionLog log(false, std::move(b), err_);
    log.logf("second {}", base::Quote("x"));
    log.close();
    log.logf("after close");
  }
  fs::path file = kelo() / "debug" / (fileTimestamp(start) + ".log");
  EXPECT_EQ(slurp(file), "[kelo] first 1\n[kelo] second \"x\"\n");
  EXPECT_EQ(slurp(err_), "") << "not debug mode: nothing on standard error";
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
  watchDrift(base::Context::Background(), nullptr, [&] { ++cancels; });  // returns at once

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([&, ctx = ctx, cancel = cancel] {
    watchDrift(ctx, &flag, [&] {
      ++cancels;
      cancel();
    });
  });
  flag.store(true);
  t.join();
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE(ctx.Done());

  std::atomic<bool> never{false};
  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  std::thread t2([&, ctx2 = ctx2] { watchDrift(ctx2, &never, [&] { ++cancels; }); });
  cancel2();
  t2.join();
  EXPECT_EQ(cancels, 1);
}

}  // namespace
}  // namespace session
