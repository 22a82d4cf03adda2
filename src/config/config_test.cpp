/*
 * Exercises the settings record against real files: each fixture test gets its own temporary home
 * folder, writes a config.json there, loads it, changes it through the setters and compares the
 * bytes, modes or error text that result. The load path is steered through environment variables,
 * which belong to the whole process, so these tests must not share a process in parallel. A setter
 * saves at once, so a test checks persistence by reading the file or loading a second record after
 * the call. The last test needs no files and covers the application id alone.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "config/app_id.h"

namespace config {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// alike here.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates parent folders with the process's default modes and truncates an existing file in place,
// following a symbolic link. Tests of the modes a save gives to new folders must therefore not
// call this first.
void writeAll(const fs::path& p, std::string_view s) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << s;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits, so an unexpected
// special bit fails the comparison too. stat follows links, so a link reports its target's mode.
mode_t modeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Directory iteration has no defined order; sorting lets a test compare the whole listing, where
// any leftover file shows up as an extra name.
std::vector<std::string> listDir(const fs::path& d) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and home_ may be
    // taken from it only after the call.
    std::string tmpl = (fs::temp_directory_path() / "kelo-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("OPENAI_API_KEY");
    // The paths are computed but not created: a test that starts without writing a file sees a
    // home with no settings folder at all.
    dir_ = home_ / ".config" / "kelo";
    file_ = dir_ / "config.json";
  }
  void TearDown() override { fs::remove_all(home_); }

  // Uses EXPECT because the ASSERT macros return without a value and cannot be used in a function
  // that returns one. A failed load is reported here and gives null, so callers assert the pointer
  // before using it.
  std::unique_ptr<Config> mustLoad() {
    auto c = Load();
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    return c ? std::move(*c) : nullptr;
  }

  fs::path home_, dir_, file_;
};

TEST_F(ConfigTest, MissingFileGivesDefaultsAndFirstChangeWritesIt) {
  auto c = mustLoad();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->GetLanguage(), "en");
  EXPECT_EQ(c->GetFormattingMode(), "normal");
  EXPECT_EQ(c->GetPolishAPIKey(), "");
  EXPECT_EQ(c->GetPolishModel(), "");
  EXPECT_FALSE(c->GetPolishStreaming());
  EXPECT_EQ(c->Path(), file_);
  EXPECT_FALSE(fs::exists(home_ / ".config")) << "loading must not create anything";

  // The first save has to create both missing folder levels as well as the file; all three must be
  // closed to group and others, since the file can hold an API key.
  ASSERT_TRUE(c->SetFormattingMode("legal"));
  EXPECT_EQ(modeOf(home_ / ".config"), 0700u);
  EXPECT_EQ(modeOf(dir_), 0700u);
  EXPECT_EQ(modeOf(file_), 0600u);
  // An exact comparison: key order, two-space indent and the absence of a final newline are all
  // fixed, and the optional keys stay out because nothing has set them.
  EXPECT_EQ(readAll(file_),
            "{\n"
            "  \"language\": \"en\",\n"
            "  \"formatting_mode\": \"legal\",\n"
            "  \"polish_api_key\": \"\",\n"
            "  \"polish_model\": \"\",\n"
            "  \"polish_streaming\": false\n"
            "}");
}

TEST_F(ConfigTest, LoadReadsKeysOverDefaults) {
  struct Case {
    const char* name;
    std::string json;
    std::string language, mode, model;
    bool streaming;
  } cases[] = {
      {"only model", R"({"polish_model": "gpt-x"})", "en", "normal", "gpt-x", false},
      {"empty mode reads normal", R"({"formatting_mode": ""})", "en", "normal", "", false},
      {"empty language stays empty", R"({"language": ""})", "", "normal", "", false},
      {"any letter case",
       R"({"Language": "fr", "FORMATTING_MODE": "legal", "Polish_Streaming": true})", "fr", "legal",
       "", true},
      {"nulls keep defaults",
       R"({"language": null, "formatting_mode": null, "polish_model": null, "polish_streaming": null})",
       "en", "normal", "", false},
      {"unknown keys ignored", R"({"theme": {"a": [1, {"b": null}]}, "n": 5, "polish_model": "m"})",
       "en", "normal", "m", false},
      {"later key wins", R"({"language": "fr", "Language": "de", "language": "it"})", "it",
       "normal", "", false},
      {"null document", "null", "en", "normal", "", false},
      {"unvalidated values", R"({"language": "zz", "formatting_mode": "shouty"})", "zz", "shouty",
       "", false},
  };
  // Each case overwrites the same file and loads a fresh record, so no value carries over. In the
  // duplicate case the three spellings count as one key: fr, then de, then it, and it remains.
  for (const auto& c : cases) {
    writeAll(file_, c.json);
    auto cfg = Load();
    ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().message();
    EXPECT_EQ((*cfg)->GetLanguage(), c.language) << c.name;
    EXPECT_EQ((*cfg)->GetFormattingMode(), c.mode) << c.name;
    EXPECT_EQ((*cfg)->GetPolishModel(), c.model) << c.name;
    EXPECT_EQ((*cfg)->GetPolishStreaming(), c.streaming) << c.name;
  }
}

// The last case has both a wrong type and a cut-off text. It must report the syntax error, so a
// type error may not be returned before the whole text has been parsed.
TEST_F(ConfigTest, InvalidFileFailsNamingTheFile) {
  struct Case {
    std::string json;
    std::string detail;  // expected after "<path>: ", or "" to check the prefix only
  } cases[] = {
      {"", ""},
      {"{", ""},
      {"not json", ""},
      {R"({"language": "en"} x)", ""},
      {R"({"language": 5})", R"("language" must be a string, found number)"},
      {R"({"Polish_Streaming": "yes"})", R"("Polish_Streaming" must be a boolean, found string)"},
      {R"({"polish_model": {}})", R"("polish_model" must be a string, found object)"},
      {R"(["language"])", "expected a JSON object, found array"},
      {R"({"language": 5, "formatting_mode": )", ""},  // the syntax error wins
  };
  for (const auto& c : cases) {
    writeAll(file_, c.json);
    auto cfg = Load();
    ASSERT_FALSE(cfg.has_value()) << c.json;
    const std::string& msg = cfg.error().message();
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test.
    EXPECT_EQ(msg.rfind(file_.string() + ": ", 0), 0u) << msg;
    // Cases with a detail must match to the last character. Those without one must still be syntax
    // errors, but the position and the parser's wording are left open.
    if (!c.detail.empty()) {
      EXPECT_EQ(msg, file_.string() + ": " + c.detail);
    } else {
      EXPECT_NE(msg.find("parse error at line"), std::string::npos) << msg;
    }
  }
}

TEST_F(ConfigTest, IndicatorIsCheckedAndKeptOnlyWhenChosen) {
  auto none = mustLoad();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->GetIndicator(), "auto");
  ASSERT_TRUE(none->SetLanguage("fr"));
  // The getter answers "auto" for an unset indicator, yet a save must not write that default into
  // the user's file.
  EXPECT_EQ(readAll(file_).find("indicator"), std::string::npos) << readAll(file_);

  // "auto" is in the list although it equals the default: a value the file states must survive a
  // save. The formatting mode is changed just to force the rewrite.
  for (const char* word : {"auto", "always", "never"}) {
    writeAll(file_, std::string(R"({"indicator": ")") + word + "\"}");
    auto c = mustLoad();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->GetIndicator(), word);
    ASSERT_TRUE(c->SetFormattingMode("legal"));
    EXPECT_NE(readAll(file_).find(std::string("\"indicator\": \"") + word + "\""),
              std::string::npos)
        << readAll(file_);
  }
  writeAll(file_, R"({"indicator": "sometimes"})");
  auto bad = Load();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            file_.string() + R"(: indicator must be "auto", "always" or "never", not "sometimes")");
  // A wrong type gets the general type message, not the list of allowed words.
  writeAll(file_, R"({"indicator": false})");
  bad = Load();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            file_.string() + R"(: "indicator" must be a string, found boolean)");
}

TEST_F(ConfigTest, HotkeyIsCheckedAndKeptOnlyWhenChosen) {
  auto none = mustLoad();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->GetHotkey().Name, "Right Alt");

  // Both the key's name and its value are matched loosely: "HotKey" is accepted, and "scroll-lock"
  // finds Scroll Lock. The save then normalises the key to "hotkey" but keeps the value as the
  // user spelled it.
  writeAll(file_, R"({"HotKey": "scroll-lock", "language": "de"})");
  auto c = mustLoad();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->GetHotkey().Name, "Scroll Lock");
  ASSERT_TRUE(c->SetFormattingMode("legal"));
  EXPECT_EQ(readAll(file_),
            "{\n"
            "  \"language\": \"de\",\n"
            "  \"formatting_mode\": \"legal\",\n"
            "  \"polish_api_key\": \"\",\n"
            "  \"polish_model\": \"\",\n"
            "  \"polish_streaming\": false,\n"
            "  \"hotkey\": \"scroll-lock\"\n"
            "}")
      << "the user's choice survives a save from the menu";

  // A choice from the menu is written by the key's name and reads back.
  ASSERT_TRUE(c->SetHotkey(*hotkey::FindKey("f13")));
  EXPECT_EQ(c->GetHotkey().Name, "F13");
  // A second record proves the choice came from the disk, not from the memory of the first.
  auto again = mustLoad();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetHotkey().Name, "F13");
  EXPECT_NE(readAll(file_).find("\"hotkey\": \"F13\""), std::string::npos) << readAll(file_);

  // The message lists every accepted key in order, so adding, renaming or reordering keys changes
  // this expected text.
  writeAll(file_, R"({"hotkey": "Left Alt"})");
  auto bad = Load();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            file_.string() +
                ": unknown hotkey \"Left Alt\" — choose one of: Right Alt, Right Ctrl, Menu, Right "
                "Super, Scroll Lock, Pause, F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, "
                "F24");
  writeAll(file_, R"({"hotkey": 13})");
  bad = Load();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), file_.string() + R"(: "hotkey" must be a string, found number)");
}

TEST_F(ConfigTest, ContinueTextIsOffUntilChosenAndThenKept) {
  auto none = mustLoad();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->GetContinueText());
  ASSERT_TRUE(none->SetLanguage("de"));
  EXPECT_EQ(readAll(file_).find("continueText"), std::string::npos) << "not written unless set";
  ASSERT_TRUE(none->SetContinueText(true));
  EXPECT_TRUE(none->GetContinueText());
  // Checking the end of the file shows that the optional key follows the fixed ones, with the
  // comma placed before it and none after.
  EXPECT_TRUE(readAll(file_).ends_with(",\n  \"continueText\": true\n}")) << readAll(file_);
  EXPECT_TRUE(mustLoad()->GetContinueText());

  // Covers an explicit false under a differently cased name, and a null, which counts as not set.
  for (const char* text : {R"({"continuetext": false})", R"({"continueText": null})"}) {
    SCOPED_TRACE(text);
    writeAll(file_, text);
    EXPECT_FALSE(mustLoad()->GetContinueText());
  }
  writeAll(file_, R"({"continueText": "yes"})");
  auto bad = Load();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            file_.string() + R"(: "continueText" must be a boolean, found string)");
}

TEST_F(ConfigTest, HistorySettingsAreCheckedAndKeptOnlyWhenChosen) {
  auto none = mustLoad();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->GetHistory());
  EXPECT_EQ(none->GetHistoryDays(), 30);
  EXPECT_EQ(none->GetHistoryMax(), 5000);

  // The upper-case HISTORYDAYS is read, and the save below writes it back as historyDays.
  writeAll(file_, R"({"history": false, "HISTORYDAYS": 7, "historyMax": 100})");
  auto c = mustLoad();
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->GetHistory());
  EXPECT_EQ(c->GetHistoryDays(), 7);
  EXPECT_EQ(c->GetHistoryMax(), 100);
  ASSERT_TRUE(c->SetLanguage("fr"));
  EXPECT_EQ(readAll(file_),
            "{\n"
            "  \"language\": \"fr\",\n"
            "  \"formatting_mode\": \"normal\",\n"
            "  \"polish_api_key\": \"\",\n"
            "  \"polish_model\": \"\",\n"
            "  \"polish_streaming\": false,\n"
            "  \"history\": false,\n"
            "  \"historyDays\": 7,\n"
            "  \"historyMax\": 100\n"
            "}")
      << "a history turned off stays off after a save from the menu";

  // The type is checked before the range: "30" in quotes is reported as a string, while 0, -5 and
  // 1.5 are numbers and get the range message. 18446744073709551615 is 2^64 - 1, too large for
  // int64_t; it must be refused, not wrapped to -1.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"historyDays": 0})", R"("historyDays" must be a whole number from 1 to 1000000000)"},
      {R"({"historyMax": -5})", R"("historyMax" must be a whole number from 1 to 1000000000)"},
      {R"({"historyDays": 1.5})", R"("historyDays" must be a whole number from 1 to 1000000000)"},
      {R"({"historyMax": 18446744073709551615})",
       R"("historyMax" must be a whole number from 1 to 1000000000)"},
      {R"({"historyDays": "30"})", R"("historyDays" must be a number, found string)"},
      {R"({"history": "no"})", R"("history" must be a boolean, found string)"},
      {R"({"history": 0})", R"("history" must be a boolean, found number)"},
  };
  for (const auto& [text, message] : bad) {
    SCOPED_TRACE(text);
    writeAll(file_, text);
    auto r = Load();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), file_.string() + ": " + message);
  }
  writeAll(file_, R"({"history": null, "historyDays": null})");
  auto nulls = mustLoad();
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->GetHistory());
  EXPECT_EQ(nulls->GetHistoryDays(), 30);
}

TEST_F(ConfigTest, ParseErrorDoesNotRevealTheKey) {
  // The string is never closed, so parsing fails right at the key. An error that quoted the input
  // near the failure would carry the secret into messages and logs.
  writeAll(file_, "{\"polish_api_key\": \"sk-live-0123456789");
  auto cfg = Load();
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message().find("0123456789"), std::string::npos) << cfg.error().message();
}

TEST_F(ConfigTest, UnreadableFileFails) {
  // A folder gives a read error whatever the user's rights; removing read permission would not
  // stop a test run as root.
  fs::create_directories(file_);  // a folder where the file should be
  auto cfg = Load();
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(), "read " + file_.string() + ": Is a directory");
}

TEST_F(ConfigTest, LoadWithoutHomeFails) {
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  // Either variable alone would be enough to find a folder, so both are unset. TearDown removes
  // home_ by its stored path and does not need HOME.
  auto cfg = Load();
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(), "no settings folder: neither $XDG_CONFIG_HOME nor $HOME is set");
}

// The empty formatting mode is saved as empty although its getter would answer "normal": a save
// writes the stored value, not the substituted one. The unknown "theme" disappears because the
// file is built from the record's own fields.
TEST_F(ConfigTest, SaveWritesAllKeysAndDropsUnknownOnes) {
  writeAll(
      file_,
      R"({"Polish_Model": "m", "theme": "dark", "formatting_mode": "", "polish_api_key": "k"})");
  auto c = mustLoad();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SetLanguage("pt"));
  EXPECT_EQ(readAll(file_),
            "{\n"
            "  \"language\": \"pt\",\n"
            "  \"formatting_mode\": \"\",\n"
            "  \"polish_api_key\": \"k\",\n"
            "  \"polish_model\": \"m\",\n"
            "  \"polish_streaming\": false\n"
            "}");

  // Values that need escaping are written as valid JSON and read back unchanged.
  const std::string odd = "a\"b\\c\n\x01\xC3\xA9";
  ASSERT_TRUE(c->SetLanguage(odd));
  EXPECT_NE(readAll(file_).find(R"("language": "a\"b\\c\n\u0001é",)"), std::string::npos)
      << readAll(file_);
  auto again = mustLoad();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetLanguage(), odd);
}

TEST_F(ConfigTest, SaveKeepsPermissionsAndLeavesNoTemporaryFiles) {
  writeAll(file_, "{}");
  ::chmod(dir_.c_str(), 0755);
  ::chmod(file_.c_str(), 0640);
  // The modes set above differ from the 0700 and 0600 given to new entries, so a save that applied
  // those defaults to existing ones would fail here.
  auto c = mustLoad();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SetLanguage("de"));
  EXPECT_EQ(modeOf(dir_), 0755u);
  EXPECT_EQ(modeOf(file_), 0640u);
  EXPECT_EQ(listDir(dir_), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigTest, FailedSaveKeepsValueInMemoryAndLeavesNoTemporaryFiles) {
  auto c = mustLoad();
  ASSERT_TRUE(c);
  // Must come after the load, which would itself fail on a folder. The folder is not empty, so no
  // rename can replace it, and the save fails even for root.
  fs::create_directories(file_ / "blocker");  // a folder where the file should be
  auto st = c->SetLanguage("fr");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("write " + file_.string() + ": ", 0), 0u)
      << st.error().message();
  EXPECT_EQ(c->GetLanguage(), "fr");
  // The name listed is the blocking folder itself; a temporary file left by the failed save would
  // be a second entry.
  EXPECT_EQ(listDir(dir_), std::vector<std::string>{"config.json"});
  EXPECT_TRUE(fs::exists(file_ / "blocker"));
}

// A save that renamed a new file over the link would leave a plain file there and the real one
// unchanged. The two checks at the end catch both halves of that.
TEST_F(ConfigTest, SaveWritesThroughASymbolicLink) {
  fs::path real = home_ / "dotfiles" / "kelo.json";
  writeAll(real, "{}");
  fs::create_directories(dir_);
  fs::create_symlink(real, file_);
  auto c = mustLoad();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SetLanguage("nl"));
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_NE(readAll(real).find("\"language\": \"nl\""), std::string::npos);
}

TEST_F(ConfigTest, PolishKeyFallsBackToEnvironmentAtEachCall) {
  struct Case {
    const char* file_key;
    const char* env;  // nullptr: unset
    const char* want;
  } cases[] = {
      {"", nullptr, ""},
      {"", "env-key", "env-key"},
      {"file-key", "env-key", "file-key"},
      {"file-key", nullptr, "file-key"},
  };
  for (const auto& c : cases) {
    writeAll(file_, std::string(R"({"polish_api_key": ")") + c.file_key + "\"}");
    ::unsetenv("OPENAI_API_KEY");
    // Loaded while the variable is unset, so a fallback value captured at load time would be empty
    // and fail the second case.
    auto cfg = mustLoad();
    ASSERT_TRUE(cfg);
    if (c.env != nullptr) ::setenv("OPENAI_API_KEY", c.env, 1);  // after Load: read at the call
    EXPECT_EQ(cfg->GetPolishAPIKey(), c.want) << c.file_key << " / " << (c.env ? c.env : "unset");
  }
}

TEST_F(ConfigTest, ConcurrentSavesNeverInterleave) {
  auto c = mustLoad();
  ASSERT_TRUE(c);
  // Puts a saved file in place before the threads start, so the reader does not begin with a
  // missing file, which would load as defaults and prove nothing.
  ASSERT_TRUE(c->SetLanguage("en"));

  // The lengths differ widely on purpose: a short text written over a long one in place could
  // leave a tail behind, which the reader would see as invalid JSON.
  const std::vector<std::string> langs = {"en", "de", "fr", "a-much-longer-language-code-value"};
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    // w is captured by value because the loop changes it while threads start; the rest may be
    // captured by reference since all threads are joined before the test ends.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        // Even turns set the language and odd ones the mode, so the writers compete over both
        // fields. For example, w = 1 and i = 2 picks langs[3], the long value; i = 1 sets "legal"
        // and i = 3 "normal".
        bool ok = (i % 2 == 0) ? c->SetLanguage(langs[(w + i) % langs.size()]).has_value()
                               : c->SetFormattingMode(i % 4 == 1 ? "legal" : "normal").has_value();
        if (!ok) failures++;
      }
    });
  }
  // Every state of the file that a reader can see is a whole, valid file.
  std::thread reader([&] {
    // Each pass loads a separate record from disk, then calls getters on the shared one, so reads
    // also run against the setters in memory.
    while (!done) {
      auto seen = LoadFile(file_);
      if (!seen) {
        ADD_FAILURE() << seen.error().message();
        return;
      }
      (void)c->GetLanguage();
      (void)c->GetPolishAPIKey();
    }
  });
  for (auto& t : writers) t.join();
  // Set only after the writers have joined, so the reader keeps going through the last save.
  done = true;
  reader.join();

  EXPECT_EQ(failures, 0);
  auto last = LoadFile(file_);
  ASSERT_TRUE(last.has_value());
  // Guards against a stale last write: if one save took its text before another's change but
  // reached the disk after it, the file would end up behind the record.
  EXPECT_EQ((*last)->GetLanguage(), c->GetLanguage());
  EXPECT_EQ((*last)->GetFormattingMode(), c->GetFormattingMode());
  EXPECT_EQ(listDir(dir_), std::vector<std::string>{"config.json"});
}

TEST(AppID, DefaultAndOverride) {
  ::unsetenv("KELO_APP_ID");
  EXPECT_EQ(AppID(), "dev.kelo.Kelo");
  ::setenv("KELO_APP_ID", "", 1);
  // A variable that is set but empty counts as unset.
  EXPECT_EQ(AppID(), "dev.kelo.Kelo");
  ::setenv("KELO_APP_ID", "com.example.Dictate", 1);
  // The earlier calls returned the default, so this also shows that the first answer is not
  // cached.
  EXPECT_EQ(AppID(), "com.example.Dictate");
  ::unsetenv("KELO_APP_ID");
}

}  // namespace
}  // namespace config
