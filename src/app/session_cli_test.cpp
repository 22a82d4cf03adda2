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

TEST_F(CommandTest, MaxDelayMustBeWithinTheServiceRange) {
  for (const char* bad : {"nan", "inf", "-inf", "-1", "0", "0.69", "4.01", "1e999", "0x", "1.5s"}) {
    for (const char* cmd : {"debug", "start"}) {
      SCOPED_TRACE(std::string(cmd) + " " + bad);
      auto o = Kelo(std::string(cmd) + " --max-delay=" + bad, {{"TALVERN_API_KEY", "k"}});
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.err.rfind(std::string("Error: --max-delay: must be a number of seconds from 0.7 "
                                        "to 4, not \"") +
                                bad + "\"\n",
                            0),
                0u)
          << o.err;
      EXPECT_EQ(o.out, "");
    }
  }
  for (const char* good : {"0.7", "4", "1.5"}) {
    SCOPED_TRACE(good);
    // Accepted: the run goes on to the hotkey listener, which needs a display.
    auto o = Kelo(std::string("debug --max-delay ") + good, {{"TALVERN_API_KEY", "k"}});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("DISPLAY"), std::string::npos) << o.err;
  }
}

TEST_F(CommandTest, HelpCommand) {
  auto root = Kelo("");
  auto help = Kelo("help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, root.out) << "the root help";
  EXPECT_NE(help.out.find("Push-to-talk dictation via Talvern"), std::string::npos);

  auto debug = Kelo("help debug");
  EXPECT_EQ(debug.status, 0);
  EXPECT_EQ(debug.out, Kelo("debug --help").out);

  auto unknown = Kelo("help nosuch");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err.rfind("Error: unknown help topic \"nosuch\"\n", 0), 0u) << unknown.err;
  EXPECT_EQ(unknown.out, "");
}

TEST_F(CommandTest, HelpSaysHowItRunsOnLinux) {
  auto o = Kelo("--help");
  EXPECT_NE(o.out.find("Install kelo to ~/.local/bin and register as a systemd user service"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("Remove the systemd user service and the installed kelo"),
            std::string::npos);
  for (const char* mac : {"launchd", "Kelo.app", "Applications"}) {
    EXPECT_EQ(o.out.find(mac), std::string::npos) << mac;
  }
}

TEST_F(CommandTest, UnexpectedWordsAreNamedInOrder) {
  auto o = Kelo("run --url x");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("Error: The following arguments were not expected: --url x\n", 0), 0u)
      << o.err;
  o = Kelo("uninstall now");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("Error: The following argument was not expected: now\n", 0), 0u) << o.err;
}

// What a shell offers after loading `kelo completion SHELL`, for the words
// typed so far.
std::string offered(const fs::path& dir, const std::string& shell, const std::string& line) {
  fs::path script = dir / ("completion." + shell);
  std::string gen = "timeout 20 " KELO_BINARY " completion " + shell + " >" + script.string();
  if (std::system(gen.c_str()) != 0) return "(no script)";
  fs::path out = dir / "offered";
  std::string cmd;
  if (shell == "bash") {
    std::string words;
    std::istringstream in(line + "|");  // the last word may be empty
    for (std::string w; in >> w;) words += " \"" + w + "\"";
    words.replace(words.size() - 2, 1, "");  // the marker, not the quote
    cmd = "timeout 20 bash -c 'source " + script.string() + "; COMP_WORDS=(" + words +
          "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _kelo_complete; "
          "for w in \"${COMPREPLY[@]}\"; do echo \"$w\"; done'";
  } else {
    cmd = "timeout 20 fish --no-config -c 'source " + script.string() + "; complete -C \"" + line +
          "\"' | cut -f1";
  }
  std::system((cmd + " | LC_ALL=C sort | tr '\\n' ' ' >" + out.string()).c_str());
  return slurp(out);
}

TEST_F(CommandTest, CompletionComesFromTheCommandTree) {
  for (const char* shell : {"bash", "zsh", "fish"}) {
    auto o = Kelo(std::string("completion ") + shell);
    EXPECT_EQ(o.status, 0) << shell << ": " << o.err;
    EXPECT_NE(o.out.find("debug"), std::string::npos) << shell;
    EXPECT_NE(o.out.find("max-delay"), std::string::npos) << shell;
    EXPECT_EQ(o.out.find("replay"), std::string::npos) << shell << ": hidden commands stay hidden";
  }
  EXPECT_EQ(Kelo("completion powershell").status, 1);
  EXPECT_EQ(Kelo("completion").status, 1);

  // Each script is valid for its shell, and offers what the tree has.
  std::ofstream(dir_ / "zsh.sh") << Kelo("completion zsh").out;
  EXPECT_EQ(testsupport::Shell("timeout 20 zsh -n " + (dir_ / "zsh.sh").string()), 0);

  EXPECT_EQ(offered(dir_, "bash", "kelo "), "completion debug help install login start uninstall ");
  EXPECT_EQ(offered(dir_, "bash", "kelo -"), "--help -h ");
  EXPECT_EQ(offered(dir_, "bash", "kelo de"), "debug ");
  EXPECT_EQ(offered(dir_, "bash", "kelo debug --"), "--help --max-delay --url ");
  EXPECT_EQ(offered(dir_, "bash", "kelo debug --url "), "") << "a value, not a word";
  EXPECT_EQ(offered(dir_, "bash", "kelo completion "), "bash fish zsh ");
  EXPECT_EQ(offered(dir_, "bash", "kelo help u"), "uninstall ");
  EXPECT_EQ(offered(dir_, "fish", "kelo de"), "debug ");
  EXPECT_EQ(offered(dir_, "fish", "kelo start --m"), "--max-delay ");
  EXPECT_EQ(offered(dir_, "fish", "kelo completion "), "bash fish zsh ");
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
