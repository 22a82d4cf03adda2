// `kelo debug` and `kelo login` through the real executable: flags, key
// resolution, errors and exit statuses.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "config/app_id.h"
#include "keychain/private_bus.h"
#include "keychain/store.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) { return testsupport::ReadFile(p.string()); }

struct Outcome {
  int status = -1;
  std::string out, err;
};

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelo-cli-XXXXXX";
    dir_ = mkdtemp(tmpl);
    home_ = dir_ / "home";
    fs::create_directories(home_ / ".config" / "kelo");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs kelo with only the given environment (plus PATH and HOME), bounded
  // in time so a command that waits for a key cannot hang the test.
  Outcome Kelo(const std::string& args, std::map<std::string, std::string> env = {},
               const std::string& input = "") {
    std::ofstream(dir_ / "in") << input;
    env.emplace("HOME", home_.string());
    env.emplace("PATH", "/usr/bin:/bin");
    std::string cmd = "env -i";
    for (auto& [k, v] : env) cmd += " " + k + "='" + v + "'";
    cmd += " timeout 20 " KELO_BINARY " " + args + " <" + (dir_ / "in").string() + " >" +
           (dir_ / "out").string() + " 2>" + (dir_ / "err").string();
    int rc = std::system(cmd.c_str());
    Outcome o;
    o.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    o.out = slurp(dir_ / "out");
    o.err = slurp(dir_ / "err");
    return o;
  }

  fs::path keyFile() const { return home_ / ".config" / "kelo" / "api_key"; }

  fs::path dir_, home_;
};

TEST_F(CommandTest, DebugKeyResolutionFailures) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* file;  // api_key content, or null for no file
    std::string err;
  } cases[] = {
      {"no key anywhere",
       {},
       nullptr,
       "Error: no API key found — set TALVERN_API_KEY or write key to "},
      {"empty variable falls back to a missing file",
       {{"TALVERN_API_KEY", ""}},
       nullptr,
       "Error: no API key found — set TALVERN_API_KEY or write key to "},
      {"white space only", {{"TALVERN_API_KEY", ""}}, " \n\t \n", "Error: api_key file is empty: "},
      {"empty file", {}, "", "Error: api_key file is empty: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(keyFile());
    if (c.file) std::ofstream(keyFile()) << c.file;
    auto o = Kelo("debug", c.env);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind(c.err + keyFile().string() + "\n", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("Usage:"), std::string::npos) << "the usage follows the error";
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(CommandTest, DebugRejectsAnInvalidSettingsFile) {
  std::ofstream(home_ / ".config" / "kelo" / "config.json") << "{not json";
  auto o = Kelo("debug", {{"TALVERN_API_KEY", "k"}});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("Error: load config: ", 0), 0u) << o.err;
  EXPECT_EQ(o.out, "");
}

TEST_F(CommandTest, DebugWithAKeyFileStartsAndReportsAMissingDisplay) {
  // The key file's trailing newline and spaces are not part of the key; the
  // run gets as far as the hotkey listener, which needs an X display.
  std::ofstream(keyFile()) << "the-key\n   ";
  std::ofstream(home_ / ".config" / "kelo" / "config.json") << R"({"formatting_mode":"legal"})";
  auto o = Kelo("debug --max-delay 1.5 --url ws://127.0.0.1:1/v2");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out,
            "kelo debug — hold Right Alt to speak, Ctrl-C to quit\n"
            "mode: legal  language: en\n\n");
  EXPECT_EQ(o.err.rfind("Error: ", 0), 0u) << o.err;
  EXPECT_NE(o.err.find("DISPLAY"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("[lifecycle]"), std::string::npos) << "the process log is discarded";
}

// Every text that names the push-to-talk key names the chosen one: the flag
// wins over the settings file, which wins over Right Alt.
TEST_F(CommandTest, DebugNamesTheChosenHotkey) {
  struct Case {
    const char* flag;
    const char* setting;
    const char* named;
  } cases[] = {
      {"", nullptr, "Right Alt"},
      {"", "pause", "Pause"},
      {"--hotkey f13", "pause", "F13"},
      {"--hotkey 'Right Ctrl'", nullptr, "Right Ctrl"},
  };
  fs::path settings = home_ / ".config" / "kelo" / "config.json";
  for (auto& c : cases) {
    SCOPED_TRACE(c.named);
    fs::remove(settings);
    if (c.setting) std::ofstream(settings) << R"({"hotkey": ")" << c.setting << R"("})";
    auto o = Kelo(std::string("debug ") + c.flag, {{"TALVERN_API_KEY", "k"}});
    EXPECT_EQ(o.status, 1) << "no display";
    const std::string line =
        std::string("kelo debug — hold ") + c.named + " to speak, Ctrl-C to quit\n";
    EXPECT_EQ(o.out.rfind(line, 0), 0u) << o.out;
  }
}

TEST_F(CommandTest, DebugRejectsAnUnknownHotkey) {
  const std::string choices =
      "choose one of: Right Alt, Right Ctrl, Menu, Right Super, Scroll Lock, Pause, F13, F14, F15, "
      "F16, F17, F18, F19, F20, F21, F22, F23, F24\n";
  auto o = Kelo("debug --hotkey 'Left Alt'", {{"TALVERN_API_KEY", "k"}});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("Error: unknown hotkey \"Left Alt\" — " + choices, 0), 0u) << o.err;
  EXPECT_EQ(o.out, "");

  std::ofstream(home_ / ".config" / "kelo" / "config.json") << R"({"hotkey": "AltGr"})";
  o = Kelo("debug", {{"TALVERN_API_KEY", "k"}});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(
      o.err.rfind("Error: load config: " + (home_ / ".config" / "kelo" / "config.json").string() +
                      ": unknown hotkey \"AltGr\" — " + choices,
                  0),
      0u)
      << o.err;
}

TEST_F(CommandTest, DebugFlagErrors) {
  for (const char* args : {"debug --max-delay soon", "debug --nope", "run --url x"}) {
    SCOPED_TRACE(args);
    auto o = Kelo(args, {{"TALVERN_API_KEY", "k"}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("Error: ", 0), 0u) << o.err;
  }
  auto help = Kelo("debug --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("API key resolution order:\n  1. TALVERN_API_KEY environment variable\n"
                          "  2. ~/.config/kelo/api_key (plain text file)"),
            std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("--max-delay"), std::string::npos);
}

TEST_F(CommandTest, LoginRejectsEmptyAndUnfinishedInputAndStoresNothing) {
  struct Case {
    std::string input, err;
  } cases[] = {
      {"\n", "Error: API key cannot be empty\n"},
      {"   \t \n", "Error: API key cannot be empty\n"},
      {"no-newline", "Error: EOF\n"},
      {"", "Error: EOF\n"},
  };
  for (auto& c : cases) {
    // No secret service on the (absent) bus: reaching the store would fail differently.
    auto o = Kelo("login", {}, c.input);
    EXPECT_EQ(o.status, 1) << c.input;
    EXPECT_EQ(o.out, "Talvern API key: ");
    EXPECT_EQ(o.err.rfind(c.err, 0), 0u) << o.err;
  }
}

TEST_F(CommandTest, LoginStoresTheTrimmedKey) {
  auto bus = keychain::testing::PrivateBus::Start(/*with_keyring=*/true);
  ASSERT_TRUE(bus.has_value()) << bus.error().message();
  (*bus)->Export();
  auto o = Kelo("login",
                {{"DBUS_SESSION_BUS_ADDRESS", (*bus)->Address()},
                 {"HOME", (*bus)->Home().string()},
                 {"XDG_RUNTIME_DIR", std::getenv("XDG_RUNTIME_DIR")}},
                "  sk-live-123 \t\n");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Talvern API key: API key saved.\n");
  auto store = keychain::NewSystemStore(config::AppID());
  auto got = store->Load(keychain::kAPIKey);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "sk-live-123");
}

}  // namespace
