// `kelo history` through the real executable, over a history the recorder
// wrote, with recording clipboard programs first on PATH.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "history/history.h"
#include "support/child_process.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Outcome = testsupport::RunOutcome;

// Each test gets a temporary tree with three recorded dictations, IDs 1 to 3, and runs the
// executable against it as a child process. The expected outputs below depend on these rows and on
// the fixed clock.
class HistoryCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelo-historycmd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "bin");
    // PATH holds just the test's own bin directory, so a clipboard program is found only if a test
    // has put one there. TZ fixes the local times in the output.
    env_ = {{"HOME", (dir_ / "home").string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()},
            {"PATH", (dir_ / "bin").string()},
            {"TZ", "UTC"}};
    // rec is local to SetUp, so the recorder is gone before a test runs the command on its file.
    auto rec = history::Recorder::Create(dir_ / "data" / "kelo" / "history.sqlite3", {},
                                         {.now = [this] { return clock_; }, .batch = 1h});
    ASSERT_TRUE(rec) << rec.error().message();
    struct Row {
      const char* app;
      std::string text;
      history::Outcome outcome;
      std::string cause;
    };
    // Each row brings a case of its own: a percent sign to search for; a line break, a tab and an
    // escape byte to make fit for one line; and 100 characters, more than the list's 60.
    const Row rows[] = {
        {"firefox", "50% off today", history::Outcome::Delivered, ""},
        {"org.gnome.TextEditor", "first line\nsecond\tline \x1b[31mred", history::Outcome::Failed,
         "inject: target closed"},
        {"kate", std::string(100, 'w'), history::Outcome::CancelledByDrift, ""},
    };
    for (const auto& r : rows) {
      // From 14:00:00 the rows start at 14:01:30, 14:03:00 and 14:04:30, which the list shows
      // without seconds.
      clock_ += 90s;
      history::Entry e = (*rec)->Begin({r.app, "en", "normal"});
      e.Append(r.text);
      // Only one row is polished, so that --polished can be tried both where it works and where it
      // must fail.
      if (std::string(r.app) == "kate") e.Polished(r.text, "Polished text.");
      e.Finish(r.outcome, r.cause);
    }
  }
  void TearDown() override { testsupport::RemoveTree(dir_); }

  Outcome run(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    args.insert(args.begin(), KELO_BINARY);
    // A copy, so extra adds to or replaces the variables for this run alone.
    auto env = env_;
    for (auto& [k, v] : extra) env[k] = v;
    return testsupport::RunToEnd(args, {env.begin(), env.end()}, 30s);
  }

  // A clipboard program that keeps its arguments and what it read.
  void fakeClipboard(const std::string& name) {
    fs::path p = dir_ / "bin" / name;
    // The arguments are joined by spaces into one line, which is why the expected .args texts end
    // in a single newline. cat needs its full path because PATH does not lead to it. The stream is
    // a temporary, closed at the end of the statement, before the script can be run.
    std::ofstream(p) << "#!/bin/sh\n"
                     << "printf '%s\\n' \"$*\" > '" << (dir_ / (name + ".args")).string() << "'\n"
                     << "/bin/cat > '" << (dir_ / (name + ".in")).string() << "'\n";
    fs::permissions(p, fs::perms(0755));
  }
  std::string slurp(const std::string& name) {
    return testsupport::ReadFile((dir_ / name).string());
  }

  fs::path dir_;
  std::map<std::string, std::string> env_;
  std::chrono::system_clock::time_point clock_ = std::chrono::system_clock::time_point(
      std::chrono::seconds(1'714'572'000));  // 2024-05-01 14:00 UTC
};

TEST_F(HistoryCommandTest, ListsNewestFirstOnOneLineEach) {
  auto r = run({"history"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The long text is cut to 59 characters and the ellipsis, 60 in all. In row 2 the line break and
  // the tab have become spaces and the escape byte is shown as \e.
  EXPECT_EQ(r.out,
            "    ID  TIME              APP               OUTCOME             TEXT\n"
            "     3  2024-05-01 14:04  kate              cancelled by drift  "
            "wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww…\n"
            "     2  2024-05-01 14:03  org.gnome.TextE…  failed              "
            "first line second line \\e[31mred\n"
            "     1  2024-05-01 14:01  firefox           delivered           50% off today\n");

  // With a limit of one and no search, row 3 would come back; getting row 1 shows that the search
  // applies before the limit.
  r = run({"history", "-n", "1", "--search", "% off"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("50% off today"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("kate"), std::string::npos) << r.out;

  // Finding nothing is a message on standard output with status 0, not an error.
  r = run({"history", "--search", "100%"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No dictation in the history contains that text.\n");
}

TEST_F(HistoryCommandTest, JsonHasEveryField) {
  auto r = run({"history", "--json", "-n", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j.size(), 2u);
  // Both sides are parsed before they are compared, so key order and spacing do not matter here.
  EXPECT_EQ(j[0], nlohmann::json::parse(R"({"id": 3, "started": "2024-05-01T14:04:30.000+00:00",
              "app": "kate", "language": "en", "mode": "normal",
              "text": ")" + std::string(100, 'w') +
                                        R"(", "polish_before": ")" + std::string(100, 'w') +
                                        R"(", "polish_after": "Polished text.",
              "outcome": "cancelled by drift", "cause": ""})"));
  // JSON carries the text as dictated, with the control characters that the table replaces.
  EXPECT_EQ(j[1]["text"], "first line\nsecond\tline \x1b[31mred");
  EXPECT_EQ(j[1]["outcome"], "failed");
  EXPECT_EQ(j[1]["cause"], "inject: target closed");
  EXPECT_TRUE(j[1]["polish_after"].is_null());

  // No history at all: an empty list, and no file made for it.
  fs::remove_all(dir_ / "data");
  r = run({"history", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");
  EXPECT_FALSE(fs::exists(dir_ / "data"));
}

TEST_F(HistoryCommandTest, CopyHandsTheTextToTheClipboardOnItsInput) {
  fakeClipboard("xclip");
  auto r = run({"history", "copy"}, {{"DISPLAY", ":99"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Copied dictation 3 to the clipboard.\n");
  // Row 3 also has a polished text, so this shows that the dictated one is the default.
  EXPECT_EQ(slurp("xclip.in"), std::string(100, 'w'));
  EXPECT_EQ(slurp("xclip.args"), "-selection clipboard -target UTF8_STRING\n");

  r = run({"history", "copy", "2"}, {{"DISPLAY", ":99"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp("xclip.in"), "first line\nsecond\tline \x1b[31mred");
  r = run({"history", "copy", "3", "--polished"}, {{"DISPLAY", ":99"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp("xclip.in"), "Polished text.");

  // Under Wayland, wl-copy.
  fakeClipboard("wl-copy");
  // Both variables are set and both programs are present, so the text arriving at wl-copy shows
  // that Wayland is preferred.
  r = run({"history", "copy", "1"}, {{"WAYLAND_DISPLAY", "wayland-9"}, {"DISPLAY", ":99"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp("wl-copy.in"), "50% off today");
  EXPECT_EQ(slurp("wl-copy.args"), "--type text/plain;charset=utf-8\n");
}

TEST_F(HistoryCommandTest, CopyFailuresAreClear) {
  const struct {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;
  } cases[] = {
      {{"history", "copy"},
       {{"DISPLAY", ":99"}},
       "Error: copy: no clipboard program: install xclip"},
      {{"history", "copy"},
       {{"WAYLAND_DISPLAY", "wayland-9"}},
       "Error: copy: no clipboard program: install wl-clipboard (wl-copy)"},
      {{"history", "copy"},
       {},
       "Error: copy: no desktop to copy to: neither WAYLAND_DISPLAY nor DISPLAY is set"},
      {{"history", "copy", "99"}, {{"DISPLAY", ":99"}}, "Error: no dictation 99 in the history"},
      {{"history", "copy", "1", "--polished"},
       {{"DISPLAY", ":99"}},
       "Error: dictation 1 was not polished"},
  };
  // No clipboard program exists yet. The last two cases still report their own errors, because
  // copy settles which text to use before it looks for a program.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = run(c.args, c.env);
    EXPECT_EQ(r.status, 1);
    // Only the first line of the error output is compared; whatever follows it is left open.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.error);
  }

  // Now the program is found but fails: its exit status and its own error text must both reach the
  // user.
  std::ofstream(dir_ / "bin" / "xclip")
      << "#!/bin/sh\necho \"Error: Can't open display: :99\" >&2\nexit 1\n";
  fs::permissions(dir_ / "bin" / "xclip", fs::perms(0755));
  auto r = run({"history", "copy"}, {{"DISPLAY", ":99"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "Error: copy: xclip: exit status 1: Error: Can't open display: :99");
}

TEST_F(HistoryCommandTest, ClearEmptiesItAndADamagedFileIsAnError) {
  auto r = run({"history", "clear"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "History cleared.\n");
  r = run({"history"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No dictations in the history.\n");

  fs::path db = dir_ / "data" / "kelo" / "history.sqlite3";
  // SQLite reads pages from the -wal file too, so both side files go first and only the
  // overwritten database is left to read.
  fs::remove(db.string() + "-wal");
  fs::remove(db.string() + "-shm");
  // Truncating drops the real content; 4096 letters have no SQLite header, so the first statement
  // prepared on the file fails.
  std::ofstream(db, std::ios::trunc) << std::string(4096, 'x');
  r = run({"history"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "Error: history: " + db.string() +
                ": prepare: file is not a database (kelo moves the damaged file aside and "
                "starts a new one when it next starts)");
}

}  // namespace
