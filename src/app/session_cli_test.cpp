// `kelo debug` and `kelo login` through the real executable: flags, key
// resolution, errors and exit statuses.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "config/app_id.h"
#include "e2e/line_process.h"
#include "keychain/store.h"
#include "support/fake_compositor.h"
#include "support/private_bus.h"
#include "support/process.h"
#include "support/xvfb.h"

namespace {

namespace fs = std::filesystem;

// Runs the built kelo binary as a child process and checks its exit status and printed text. Most
// tests take one path: the fixture makes a throwaway home and runtime folder, the test plants a
// key or settings file, and a shell command with a cleared environment runs the program and leaves
// its output in files that are read back. Prompts that need a terminal go through a
// pseudo-terminal instead, and daemons that keep running through a process helper that waits for
// printed lines. Tests that store a key start a private bus with a keyring first, then read the
// key back in this process.
std::string slurp(const fs::path& p) { return testsupport::ReadFile(p.string()); }

// A display no X server serves: the X11 layer is chosen, and fails later.
constexpr const char* kNoXServer = ":987";

// A status of -1 means no run yet, or a shell that did not exit normally. A run cut off by
// `timeout` shows as 124, so neither can pass for the 0 or 1 the tests expect.
struct Outcome {
  int status = -1;
  std::string out, err;
};

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/kelo-cli-XXXXXX";
    dir_ = mkdtemp(tmpl);
    home_ = dir_ / "home";
    // Tests write api_key and config.json with ofstream, which does not create folders and would
    // fail without a word if this one were missing.
    fs::create_directories(home_ / ".config" / "kelo");
    fs::create_directories(runDir());
    // Mode 0700, as the XDG rules ask of a runtime folder; create_directories alone would leave
    // the mode to the umask.
    fs::permissions(runDir(), fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs kelo with only the given environment (plus PATH and HOME), bounded
  // in time so a command that waits for a key cannot hang the test.
  Outcome Kelo(const std::string& args, std::map<std::string, std::string> env = {},
               const std::string& input = "") {
    // The temporary stream is closed, and so flushed, at the end of this statement, before the
    // shell opens the file. Input is written by length, so a NUL inside it gets through. With the
    // default empty input a prompt meets end of file at once.
    std::ofstream(dir_ / "in") << input;
    // emplace leaves an existing entry alone, so a HOME, PATH or XDG_RUNTIME_DIR given by the test
    // wins over these defaults. An empty value counts as an entry too.
    env.emplace("HOME", home_.string());
    env.emplace("PATH", "/usr/bin:/bin");
    env.emplace("XDG_RUNTIME_DIR", runDir().string());
    std::string cmd = "env -i";
    // Single quotes carry spaces and line breaks in a value through the shell unchanged, so a
    // value must not hold a single quote itself. args gets no such quoting: the shell splits it,
    // and a caller quotes an argument with a space, as in --hotkey 'Left Alt'.
    for (auto& [k, v] : env) cmd.append(" ").append(k).append("='").append(v).append("'");
    cmd += " timeout 20 " KELO_BINARY " " + args + " <" + (dir_ / "in").string() + " >" +
           (dir_ / "out").string() + " 2>" + (dir_ / "err").string();
    // The call returns only when the program has ended or been timed out, so both output files are
    // complete when they are read below.
    int rc = std::system(cmd.c_str());
    Outcome o;
    // system() gives a wait status, not an exit code: on Linux an exit with 1 comes back as 256
    // and has to be unpacked.
    o.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    o.out = slurp(dir_ / "out");
    o.err = slurp(dir_ / "err");
    return o;
  }

  // The program works out this same path from HOME, so error texts that name the file can be
  // compared with it.
  fs::path keyFile() const { return home_ / ".config" / "kelo" / "api_key"; }
  // The test's own runtime folder, so its daemons never meet another's.
  fs::path runDir() const { return dir_ / "run"; }

  // home_ lies inside dir_, so removing dir_ cleans up both.
  fs::path dir_, home_;
};

// An empty variable counts as no variable, so the lookup moves on to the file. There a missing
// file and a file with nothing but white space give different errors.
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
    // The cases share one home, so the file of the case before has to go; removing a file that is
    // not there is no error.
    fs::remove(keyFile());
    if (c.file) std::ofstream(keyFile()) << c.file;
    auto o = Kelo("debug", c.env);
    EXPECT_EQ(o.status, 1);
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The other tests use the same form.
    EXPECT_EQ(o.err.rfind(c.err + keyFile().string() + "\n", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("Usage:"), std::string::npos) << "the usage follows the error";
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(CommandTest, DebugRejectsAnInvalidSettingsFile) {
  std::ofstream(home_ / ".config" / "kelo" / "config.json") << "{not json";
  // The key is supplied so that a missing one cannot be what stops the run.
  auto o = Kelo("debug", {{"TALVERN_API_KEY", "k"}});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("Error: load config: ", 0), 0u) << o.err;
  EXPECT_EQ(o.out, "");
}

TEST_F(CommandTest, DebugWithAKeyFileStartsAndReportsAMissingDisplay) {
  // The key file's trailing newline and spaces are not part of the key; the
  // run gets as far as the hotkey listener, which finds no X server there.
  std::ofstream(keyFile()) << "the-key\n   ";
  std::ofstream(home_ / ".config" / "kelo" / "config.json") << R"({"formatting_mode":"legal"})";
  auto o = Kelo("debug --max-delay 1.5 --url ws://127.0.0.1:1/v2", {{"DISPLAY", kNoXServer}});
  EXPECT_EQ(o.status, 1);
  // The whole of stdout is compared, which pins the order too: banner, mode and language, then the
  // layer, all printed before the listener fails. The mode comes from the settings file written
  // above, which leaves the language out.
  EXPECT_EQ(o.out,
            "kelo debug — hold Right Alt to speak, Ctrl-C to quit\n"
            "mode: legal  language: en\n"
            "desktop layer: X11\n\n");
  EXPECT_EQ(o.err.rfind("Error: ", 0), 0u) << o.err;
  EXPECT_NE(o.err.find(kNoXServer), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("[lifecycle]"), std::string::npos) << "the process log is discarded";
}

// With no desktop layer that fits, debug and the tray commands stop before
// anything starts, saying what is missing and what the user can do.
TEST_F(CommandTest, NoDesktopLayerIsAStartError) {
  // The list leaves out zwlr_foreign_toplevel_management_v1, the protocol whose absence the KDE
  // case expects to be reported.
  const std::vector<std::string> wlroots{"wl_compositor", "wl_seat",
                                         "zwp_virtual_keyboard_manager_v1"};
  auto compositor = testsupport::FakeCompositor::Start(dir_, wlroots);
  ASSERT_TRUE(compositor) << compositor.error().message();
  const std::string socket = (*compositor)->Socket();
  fs::create_directories(dir_ / "hung");
  // The mute compositor is there to connect to but does not answer, so the program has to give up
  // by itself. Its 5000 ms limit must stay well below the 20 s of `timeout`, or the status would
  // be 124 instead of 1.
  auto hung = testsupport::FakeCompositor::Start(dir_ / "hung", wlroots, /*mute=*/true);
  ASSERT_TRUE(hung) << hung.error().message();
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::string err;
    // Two cases run with three commands and two with debug alone, 8 runs in all. The mute
    // compositor thus costs one wait of 5 s instead of three.
    bool everyCommand = true;  // else debug alone: the three share the choice
  } cases[] = {
      {"no session at all",
       {},
       "no graphical session: neither WAYLAND_DISPLAY nor DISPLAY is set (run Kelo inside the "
       "desktop session)"},
      {"KDE on Wayland (Xwayland does not count)",
       {{"WAYLAND_DISPLAY", socket},
        {"DISPLAY", kNoXServer},
        {"XDG_SESSION_TYPE", "wayland"},
        {"XDG_CURRENT_DESKTOP", "KDE"}},
       "this Wayland compositor does not offer the list of windows "
       "(zwlr_foreign_toplevel_management_v1). On KDE, Kelo types in an X11 session for now: "
       "log out, and at the login screen choose \"Plasma (X11)\" as the session"},
      {"a compositor that never answers",
       {{"WAYLAND_DISPLAY", (*hung)->Socket()}},
       "Wayland session: the Wayland compositor did not answer within 5000 ms",
       false},
      {"a compositor that has gone",
       {{"WAYLAND_DISPLAY", (dir_ / "wayland-gone").string()}},
       "Wayland session: cannot connect to the Wayland compositor " +
           (dir_ / "wayland-gone").string(),
       false},
  };
  for (const auto& c : cases) {
    for (std::string cmd : {"debug", "start", "run"}) {
      if (cmd != "debug" && !c.everyCommand) continue;
      SCOPED_TRACE(std::string(c.name) + ", " + cmd);
      // A copy, because the table is const and a key has to be added; without one the run could
      // stop at the key lookup instead.
      auto env = c.env;
      env.emplace("TALVERN_API_KEY", "k");
      // The error is looked for as a whole line. A newline is put in front of stderr for that
      // search, so the line is found both when it comes first and when log lines precede it.
      auto o = Kelo(cmd, env);
      EXPECT_EQ(o.status, 1);
      // Tray mode logs its start before the error line.
      EXPECT_NE(("\n" + o.err).find("\nError: " + c.err + "\n"), std::string::npos) << o.err;
      EXPECT_EQ(o.out, "");
    }
  }
}

// Every text that names the push-to-talk key names the chosen one: the flag
// wins over the settings file, which wins over Right Alt.
TEST_F(CommandTest, DebugNamesTheChosenHotkey) {
  // The third case sets both sources, f13 by flag and pause by file, and expects the flag's. The
  // given spelling is not echoed: f13 is shown as F13 and pause as Pause.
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
    // Without this the second case's file would still be there in the last one, which is meant to
    // have no settings.
    fs::remove(settings);
    // The two raw strings close around the name: pause gives {"hotkey": "pause"}.
    if (c.setting) std::ofstream(settings) << R"({"hotkey": ")" << c.setting << R"("})";
    auto o =
        Kelo(std::string("debug ") + c.flag, {{"TALVERN_API_KEY", "k"}, {"DISPLAY", kNoXServer}});
    EXPECT_EQ(o.status, 1) << "no X server";
    // The banner is printed before the display is tried, so the name can be checked although the
    // run fails.
    const std::string line =
        std::string("kelo debug — hold ") + c.named + " to speak, Ctrl-C to quit\n";
    EXPECT_EQ(o.out.rfind(line, 0), 0u) << o.out;
  }
}

TEST_F(CommandTest, DebugRejectsAnUnknownHotkey) {
  const std::string choices =
      "choose one of: Right Alt, Right Ctrl, Menu, Right Super, Scroll Lock, Pause, F13, F14, F15, "
      "F16, F17, F18, F19, F20, F21, F22, F23, F24\n";
  // The tray commands take the flag too, and refuse a bad key before anything starts.
  for (const char* cmd : {"debug", "start", "run"}) {
    SCOPED_TRACE(cmd);
    // No display is given, so getting the hotkey error first shows that the flag is checked before
    // a desktop is looked for.
    auto o = Kelo(std::string(cmd) + " --hotkey 'Left Alt'", {{"TALVERN_API_KEY", "k"}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("Error: unknown hotkey \"Left Alt\" — " + choices, 0), 0u) << o.err;
    EXPECT_NE(o.err.find("Usage: kelo " + std::string(cmd) + " [OPTIONS]"), std::string::npos);
    EXPECT_EQ(o.out, "");
  }
  Outcome o;

  // A bad name in the settings file gets the same list of choices as the flag, but as a load error
  // that names the file.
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

// A command line that cannot be parsed ends with 1, the status the run-time errors have too, while
// help asked for goes to stdout with 0.
TEST_F(CommandTest, DebugFlagErrors) {
  for (const char* args : {"debug --max-delay soon", "debug --nope", "run --nope"}) {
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
  // 0.69 and 4.01 lie just outside the range. nan needs its own care, since it compares false with
  // both bounds and would slip past a plain "below or above" check. 1e999 is too large for a
  // double, and 0x and 1.5s leave characters over after the number.
  for (const char* bad : {"nan", "inf", "-inf", "-1", "0", "0.69", "4.01", "1e999", "0x", "1.5s"}) {
    for (const char* cmd : {"debug", "start", "run"}) {
      SCOPED_TRACE(std::string(cmd) + " " + bad);
      // The = ties the value to its flag, so -1 and -inf cannot be read as flags of their own.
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
  // Both ends, 0.7 and 4, belong to the range. No DISPLAY is passed, so an accepted value shows
  // itself by an error about the display instead of the flag.
  for (const char* good : {"0.7", "4", "1.5"}) {
    SCOPED_TRACE(good);
    // Accepted: the run goes on to the hotkey listener, which needs a display.
    auto o = Kelo(std::string("debug --max-delay ") + good, {{"TALVERN_API_KEY", "k"}});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("DISPLAY"), std::string::npos) << o.err;
  }
}

// Help texts are compared with each other, so wording may change as long as plain `kelo` agrees
// with `kelo help`, and `kelo help debug` with `kelo debug --help`.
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

// The service's command is there for those who start Kelo themselves (a
// tiling desktop's autostart), with the flags of start.
TEST_F(CommandTest, HelpListsRunWithTheFlagsOfStart) {
  auto root = Kelo("--help");
  EXPECT_NE(root.out.find("\n  run  "), std::string::npos) << root.out;
  EXPECT_NE(root.out.find("as the systemd user service does"), std::string::npos) << root.out;
  // Each string is matched with its type and, where there is one, the start of its default, so a
  // changed default delay fails here for all three commands.
  const std::string flags[] = {"--url TEXT=ws://", "--max-delay FLOAT:SECONDS=0.7",
                               "--hotkey TEXT"};
  for (const char* cmd : {"start", "run", "debug"}) {
    auto help = Kelo(std::string(cmd) + " --help");
    EXPECT_EQ(help.status, 0);
    for (const auto& f : flags) EXPECT_NE(help.out.find(f), std::string::npos) << cmd << ": " << f;
  }
  // Accepted: each goes on to look for the desktop, which this test has none of.
  for (const char* cmd : {"start", "run"}) {
    auto o = Kelo(std::string(cmd) + " --url ws://127.0.0.1:9/v2 --max-delay 1.5 --hotkey f13");
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("Error: no graphical session"), std::string::npos) << cmd << ": " << o.err;
  }
}

TEST_F(CommandTest, VersionNamesTheBuild) {
  // regex_match below needs the whole output to fit, final newline included: "kelo 0.1.0
  // (1a2b3c4)" on one line passes, a second line does not.
  auto o = Kelo("--version");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  // "kelo 0.1.0", with the commit in brackets when built from git.
  EXPECT_TRUE(
      std::regex_match(o.out, std::regex(R"(kelo \d+\.\d+\.\d+( \([0-9A-Za-z._/+-]+\))?\n)")))
      << o.out;
  EXPECT_EQ(Kelo("start --version").status, 1) << "the root's flag alone";
}

TEST_F(CommandTest, HelpSaysHowItRunsOnLinux) {
  auto o = Kelo("--help");
  EXPECT_NE(o.out.find("Install kelo to ~/.local/bin and register it as a systemd user service"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("Remove the systemd user service and the installed kelo"),
            std::string::npos);
  // These words belong to macOS, where launchd and the Applications folder take the place of
  // systemd and ~/.local/bin.
  for (const char* mac : {"launchd", "Kelo.app", "Applications"}) {
    EXPECT_EQ(o.out.find(mac), std::string::npos) << mac;
  }
}

// The message follows the count: two leftover words give "arguments were", one gives "argument
// was".
TEST_F(CommandTest, UnexpectedWordsAreNamedInOrder) {
  auto o = Kelo("run now please");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("Error: The following arguments were not expected: now please\n", 0), 0u)
      << o.err;
  o = Kelo("uninstall now");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("Error: The following argument was not expected: now\n", 0), 0u) << o.err;
}

// What a shell offers after loading `kelo completion SHELL`, for the words
// typed so far.
std::string offered(const fs::path& dir, const std::string& shell, const std::string& line) {
  // The script is generated by the program and loaded into a real shell. The answer is the offered
  // words in sorted order, each followed by a space, such as "bash fish zsh ", or an empty string
  // when nothing is offered.
  fs::path script = dir / ("completion." + shell);
  std::string gen = "timeout 20 " KELO_BINARY " completion " + shell + " >" + script.string();
  // This text equals no expected list, so a failed generation also shows where the test expects an
  // empty answer.
  if (std::system(gen.c_str()) != 0) return "(no script)";
  fs::path out = dir / "offered";
  std::string cmd;
  if (shell == "bash") {
    std::string words;
    // >> skips white space, so a trailing blank would be lost without the marker: "kelo " becomes
    // the words kelo and |, while "kelo de" becomes kelo and de|.
    std::istringstream in(line + "|");  // the last word may be empty
    for (std::string w; in >> w;) words += " \"" + w + "\"";
    // words ends with the marker and a quote, so the marker sits at size - 2. Taking it out turns
    // "kelo" "|" into "kelo" "", the empty word being completed.
    words.replace(words.size() - 2, 1, "");  // the marker, not the quote
    // Sets by hand what bash fills in when Tab is pressed: the words, and the index of the one
    // being completed, which is the last. For "kelo de" there are 2 words, so the index is 1. The
    // completion function leaves its answer in COMPREPLY, printed here one per line.
    cmd = "timeout 20 bash -c 'source " + script.string() + "; COMP_WORDS=(" + words +
          "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _kelo_complete; "
          "for w in \"${COMPREPLY[@]}\"; do echo \"$w\"; done'";
  } else {
    // fish can be asked directly: complete -C prints the candidates for a line. A description may
    // follow each after a tab, and cut drops it. --no-config keeps the user's own fish settings
    // out.
    cmd = "timeout 20 fish --no-config -c 'source " + script.string() + "; complete -C \"" + line +
          "\"' | cut -f1";
  }
  // The C locale sorts by byte value, so the order is the same on every machine: --help comes
  // before -h because '-' is below 'h'.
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
  // With -n zsh parses the script without running it, so for zsh only the syntax is checked; the
  // offered words are tried in bash and fish.
  EXPECT_EQ(testsupport::Shell("timeout 20 zsh -n " + (dir_ / "zsh.sh").string()), 0);

  EXPECT_EQ(offered(dir_, "bash", "kelo "),
            "completion debug help history install login ptt run setup signin start status "
            "uninstall ");
  EXPECT_EQ(offered(dir_, "bash", "kelo status --"), "--follow --help --json ");
  EXPECT_EQ(offered(dir_, "bash", "kelo -"), "--help -h ");
  EXPECT_EQ(offered(dir_, "bash", "kelo run --"), "--help --hotkey --max-delay --url ");
  EXPECT_EQ(offered(dir_, "bash", "kelo de"), "debug ");
  EXPECT_EQ(offered(dir_, "bash", "kelo debug --"), "--help --hotkey --max-delay --url ");
  EXPECT_EQ(offered(dir_, "bash", "kelo debug --url "), "") << "a value, not a word";
  // This argument has a fixed set of values, so they are offered, unlike the free text of --url
  // above.
  EXPECT_EQ(offered(dir_, "bash", "kelo completion "), "bash fish zsh ");
  EXPECT_EQ(offered(dir_, "bash", "kelo help u"), "uninstall ");
  EXPECT_EQ(offered(dir_, "fish", "kelo de"), "debug ");
  EXPECT_EQ(offered(dir_, "fish", "kelo start --m"), "--max-delay ");
  EXPECT_EQ(offered(dir_, "fish", "kelo completion "), "bash fish zsh ");
}

// A key counts only once its line is finished. Blank lines are empty keys, while text that ends
// without a newline is refused as end of input, so a key cut off on the way is not stored.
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
  // The keyring lives on a bus of the test's own, so the key of whoever runs the tests is not
  // touched.
  auto bus = testsupport::PrivateBus::Start(/*with_keyring=*/true);
  ASSERT_TRUE(bus.has_value()) << bus.error().message();
  (*bus)->Export();
  auto o = Kelo("login",
                {{"DBUS_SESSION_BUS_ADDRESS", (*bus)->Address()},
                 {"HOME", (*bus)->Home().string()},
                 {"XDG_RUNTIME_DIR", std::getenv("XDG_RUNTIME_DIR")}},
                "  sk-live-123 \t\n");
  EXPECT_EQ(o.status, 0) << o.err;
  // Prompt and reply share a line because the input comes from a file, and nothing echoes its
  // newline.
  EXPECT_EQ(o.out, "Talvern API key: API key saved.\n");
  // Opens the store in this process and loads the key from there, so the check does not rest on
  // the program's own message.
  auto store = keychain::NewSystemStore(config::AppID());
  auto got = store->Load(keychain::kAPIKey);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "sk-live-123");
}

TEST_F(CommandTest, KeysWithControlCharactersAreRefusedWhereRead) {
  // A key is sent as "Authorization: Bearer <key>": a line break in it would
  // add a header of the sender's choosing.
  const std::string injected = "abc\r\nX-Injected: yes";
  // Covers the three ways a key comes in: prompt, variable and file. The NUL case passes its
  // length, 6 for a, b, NUL, c, d and newline, since a plain literal would end after ab. Bytes C2
  // 9B are UTF-8 for the control character U+009B; the literal is split after them because a hex
  // escape takes in every hex digit that follows, and the 2 of 2J is one.
  struct Case {
    const char* name;
    const char* args;
    std::map<std::string, std::string> env;
    std::string file, input, err;
  } cases[] = {
      {"login, CR inside",
       "login",
       {},
       "",
       "abc\rX-Injected: yes\n",
       "Error: API key contains a control character\n"},
      {"login, escape",
       "login",
       {},
       "",
       "ab\x1b]0;title\x07\n",
       "Error: API key contains a control character\n"},
      {"login, NUL",
       "login",
       {},
       "",
       std::string("ab\0cd\n", 6),
       "Error: API key contains a control character\n"},
      {"login, C1",
       "login",
       {},
       "",
       "ab\xc2\x9b"
       "2J\n",
       "Error: API key contains a control character\n"},
      {"variable",
       "debug",
       {{"TALVERN_API_KEY", injected}},
       "",
       "",
       "Error: TALVERN_API_KEY contains a control character\n"},
      {"file",
       "debug",
       {},
       injected + "\n",
       "",
       "Error: api_key file contains a control character: " + keyFile().string() + "\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(keyFile());
    if (!c.file.empty()) std::ofstream(keyFile()) << c.file;
    auto o = Kelo(c.args, c.env, c.input);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind(c.err, 0), 0u) << o.err;
    // Neither command may get further than the key: login would print "saved", debug its banner.
    EXPECT_EQ(o.out.find("saved"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("kelo debug"), std::string::npos) << o.out;
  }
}

// `kelo login` on a real terminal: the pseudo-terminal's other end is what
// the user's screen would show.
class LoginTerminalTest : public CommandTest {
 protected:
  void SetUp() override {
    // The base comes first here and last in TearDown, so the temporary folder is there as long as
    // the child and the bus are.
    CommandTest::SetUp();
    auto bus = testsupport::PrivateBus::Start(/*with_keyring=*/true);
    ASSERT_TRUE(bus.has_value()) << bus.error().message();
    bus_ = std::move(*bus);
    bus_->Export();
  }
  void TearDown() override {
    // pid_ is -1 when there is no child left to stop. The check matters: kill with -1 would signal
    // every process this user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    // The bus goes after the child that talks to it.
    bus_.reset();
    CommandTest::TearDown();
  }

  void Start() {
    // envp below points into these strings, so they are all built before an address is taken and
    // live until execve. XDG_RUNTIME_DIR must be set in this process, since a string cannot be
    // made from a null pointer.
    std::vector<std::string> env = {"HOME=" + bus_->Home().string(), "PATH=/usr/bin:/bin",
                                    "DBUS_SESSION_BUS_ADDRESS=" + bus_->Address(),
                                    std::string("XDG_RUNTIME_DIR=") + getenv("XDG_RUNTIME_DIR")};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // forkpty makes the new terminal the child's controlling terminal and its standard input,
    // output and error. That is what lets a typed Ctrl-C become a signal. The parent keeps the
    // other end in master_.
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      char* argv[] = {const_cast<char*>(KELO_BINARY), const_cast<char*>("login"), nullptr};
      execve(KELO_BINARY, argv, envp.data());
      // Reached only when execve fails. _exit ends the child at once, without running the test
      // program's exit handlers in a second process.
      _exit(127);
    }
  }

  // Reads the screen until it holds want, or until the program has gone
  // (EIO) or 20 s have passed.
  bool ReadUntil(const std::string& want) {
    // One deadline for the whole call: each poll gets only the time still left, so a slow trickle
    // of output cannot stretch the wait.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // screen_ is kept between calls, so text that was already read counts as found. A test that
    // waits for the same words a second time has to clear it first.
    while (screen_.find(want) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[256];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return screen_.find(want) != std::string::npos;
      screen_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  bool Echoing() {
    // Both ends share one set of terminal settings, so what the program changed on its side can be
    // read from master_, even after it has ended.
    termios t{};
    EXPECT_EQ(tcgetattr(master_, &t), 0);
    return (t.c_lflag & ECHO) != 0;
  }

  // The exit status, or 128 + the signal that ended it; -1 after 20 s.
  int Wait() {
    // 2000 rounds with a pause of 10 ms make the 20 s. WNOHANG keeps waitpid from blocking, so a
    // stuck program fails the test instead of hanging it.
    for (int i = 0; i < 2000; ++i) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        // The process is reaped and its number may be used again, so it is forgotten before
        // TearDown could signal it.
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      usleep(10000);
    }
    return -1;
  }

  std::unique_ptr<testsupport::PrivateBus> bus_;
  pid_t pid_ = -1;
  int master_ = -1;
  std::string screen_;
};

TEST_F(LoginTerminalTest, KeyIsNotShownWhileTyped) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(ReadUntil("Talvern API key: ")) << screen_;
  // Asked as soon as the prompt is seen, so echo has to be off before the prompt is printed;
  // otherwise the first characters typed could show.
  EXPECT_FALSE(Echoing());
  const std::string key = "sk-live-hidden-4242";
  ASSERT_EQ(write(master_, (key + "\n").data(), key.size() + 1),
            static_cast<ssize_t>(key.size() + 1));
  // Reading on to this message also brings in whatever the terminal echoed before it, which the
  // search for the key below relies on.
  ASSERT_TRUE(ReadUntil("API key saved.")) << screen_;
  EXPECT_EQ(Wait(), 0) << screen_;
  EXPECT_EQ(screen_.find(key), std::string::npos) << screen_;
  EXPECT_TRUE(Echoing()) << "echo is back after the key";
  auto got = keychain::NewSystemStore(config::AppID())->Load(keychain::kAPIKey);
  EXPECT_EQ(got.value_or("<error>"), key);
}

TEST_F(LoginTerminalTest, InterruptedPromptGivesTheEchoBack) {
  struct Case {
    const char* name;
    // Takes the child's pid and the terminal's near end. Ctrl-C is typed as byte 3, which the
    // terminal turns into SIGINT, so the prompt must switch off echo without switching off signal
    // keys. The other two signals go straight to the process.
    std::function<void(pid_t, int)> interrupt;
    int signal;
  } cases[] = {
      {"Ctrl-C", [](pid_t, int master) { (void)!write(master, "\x03", 1); }, SIGINT},
      {"SIGTERM", [](pid_t pid, int) { kill(pid, SIGTERM); }, SIGTERM},
      {"hang-up", [](pid_t pid, int) { kill(pid, SIGHUP); }, SIGHUP},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Otherwise the prompt of the round before would satisfy ReadUntil before the new child has
    // printed its own.
    screen_.clear();
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(ReadUntil("Talvern API key: ")) << screen_;
    (void)!write(master_, "sk-half", 7);
    ASSERT_FALSE(Echoing());
    c.interrupt(pid_, master_);
    // The expected values are 130 for SIGINT, 143 for SIGTERM and 129 for SIGHUP.
    EXPECT_EQ(Wait(), 128 + c.signal) << "the signal still ends the program";
    EXPECT_TRUE(Echoing());
    EXPECT_EQ(screen_.find("sk-half"), std::string::npos);
    // Start overwrites master_, so each round closes its own; -1 then keeps TearDown from closing
    // the number again.
    close(master_);
    master_ = -1;
  }
  auto got = keychain::NewSystemStore(config::AppID())->Load(keychain::kAPIKey);
  EXPECT_TRUE(base::Is(got.error(), keychain::ErrNoCredentials)) << "nothing was stored";
}

TEST_F(CommandTest, DebugOnAnXServerUsesTheX11Layer) {
  testsupport::Xvfb x({});
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  // With a working display debug keeps running, so Kelo(), which waits for the end, does not fit
  // here. The process is watched for one line and then stopped.
  e2e::LineProcess kelo(KELO_BINARY, {"debug", "--url", "ws://127.0.0.1:1/v2"},
                        {{"HOME", home_.string()},
                         {"DISPLAY", x.display()},
                         {"XDG_SESSION_TYPE", "x11"},
                         {"XDG_RUNTIME_DIR", runDir().string()},
                         {"TALVERN_API_KEY", "k"}},
                        (dir_ / "kelo.err").string());
  EXPECT_TRUE(kelo.WaitLine("desktop layer: X11", std::chrono::seconds(20)))
      << kelo.printed() << slurp(dir_ / "kelo.err");
  kelo.Stop();
}

TEST_F(CommandTest, OneDaemonPerSession) {
  testsupport::Xvfb x({});
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  // The key sits in the file so that the first daemon and the later runs all find it without a
  // variable.
  std::ofstream(keyFile()) << "k\n";
  e2e::LineProcess first(
      KELO_BINARY, {"debug", "--url", "ws://127.0.0.1:1/v2"},
      {{"HOME", home_.string()}, {"DISPLAY", x.display()}, {"XDG_RUNTIME_DIR", runDir().string()}},
      (dir_ / "first.err").string());
  // The others start only after this banner. A refused daemon prints nothing to stdout, so the
  // banner shows that the first one holds the lock.
  ASSERT_TRUE(first.WaitLine("kelo debug — hold Right Alt to speak", std::chrono::seconds(20)))
      << slurp(dir_ / "first.err");

  // The text names the holder, not the one refused, so it says "kelo debug" for start and run as
  // well. All runs share runDir(), where they meet.
  const std::string refusal = "Error: kelo is already running (pid " + std::to_string(first.Pid()) +
                              ", kelo debug); stop it before starting another\n";
  for (const char* args : {"debug", "start", "run"}) {
    SCOPED_TRACE(args);
    auto o = Kelo(args, {{"DISPLAY", x.display()}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind(refusal, 0), 0u) << o.err;
    EXPECT_EQ(o.out, "") << "a refused daemon prints nothing else";
  }

  // Stopping the holder has to free the lock, or the next run would be refused too.
  first.Stop();
  auto after = Kelo("debug");  // no display: it gets past the lock and fails there
  EXPECT_EQ(after.status, 1);
  EXPECT_EQ(after.err.find("already running"), std::string::npos) << after.err;
  EXPECT_NE(after.err.find("DISPLAY"), std::string::npos) << after.err;
}

TEST_F(CommandTest, LockFolderWithoutARuntimeFolder) {
  // Without XDG_RUNTIME_DIR the lock goes to a private folder under TMPDIR,
  // where another user could have put something first.
  const fs::path own = dir_ / ("kelo-" + std::to_string(getuid()));
  // The variable is passed empty, not left out, because Kelo() would fill in the fixture's folder.
  // An empty value is treated as unset.
  const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", ""},
                                                  {"TMPDIR", dir_.string()}};

  auto first = Kelo("debug", env);  // no key: it fails after taking the lock
  EXPECT_NE(first.err.find("no API key found"), std::string::npos) << first.err;
  EXPECT_TRUE(fs::exists(own / "kelo.lock"));
  // The mask keeps the nine read, write and execute bits, so a special bit on the folder does not
  // upset the comparison.
  EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);

  fs::permissions(own, fs::perms::all);  // made loose by someone: tightened again
  Kelo("debug", env);
  EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);

  fs::remove_all(own);
  fs::create_directories(dir_ / "elsewhere");
  // The link's target belongs to this same user, so a check that followed the link would find
  // nothing amiss. The refusal shows that the link itself is looked at.
  fs::create_directory_symlink(dir_ / "elsewhere", own);
  auto o = Kelo("debug", env);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("Error: lock: " + own.string() +
                            " is not a folder of this user's own; set XDG_RUNTIME_DIR\n",
                        0),
            0u)
      << o.err;
  // The refusal must come before anything is written through the link.
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "kelo.lock"));
}

}  // namespace
