// `kelo setup gnome-shortcut` against GSettings in a keyfile of the test's
// own, read back by GNOME's own gsettings.
#include "hotkey/shortcut_gnome.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/process.h"

namespace hotkey {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

constexpr const char* kMediaKeys = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* kCustom = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
const std::string kOther =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/";

// Each test gets a fresh folder that kelo and gsettings share as child processes, so it starts
// from the schema defaults and sees only what it wrote itself.
class GnomeShortcut : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelo-shortcut-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The probe has to follow the assignment of dir_, because run builds the child's environment
    // from it.
    if (run({"gsettings", "list-keys", kCustom}).status != 0) {
      GTEST_SKIP() << "GNOME's shortcut settings are not installed";
    }
  }
  void TearDown() override { testsupport::RemoveTree(dir_); }

  struct Ran {
    // Real exit codes are 0 to 255, so -1 marks a failed spawn, a death by signal or a wait that
    // ran out.
    int status = -1;
    std::string out;
  };
  // A program with the private settings; its exit status and standard output.
  Ran run(const std::vector<std::string>& argv) {
    ChildProcess::Options o;
    // The keyfile backend stores its values below XDG_CONFIG_HOME, and the dead bus address keeps
    // the children away from the user's session.
    o.env = {{"GSETTINGS_BACKEND", "keyfile"},
             {"XDG_CONFIG_HOME", dir_ + "/config"},
             {"HOME", dir_},
             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
    o.out = ChildProcess::Stream::Lines;
    o.err = ChildProcess::Stream::Lines;
    auto p = ChildProcess::Spawn(argv, o);
    if (!p) return {-1, p.error().message()};
    Ran r;
    while (auto line = (*p)->ReadLine(20s)) r.out += *line + "\n";
    // Standard output is read to its end first, then at most one error line is added. A refusal's
    // message thus shows up in out, and a stray error line breaks the exact comparisons.
    if (auto err = (*p)->ReadErrLine(1s)) r.out += *err + "\n";
    auto st = (*p)->Wait(20s);
    r.status = st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
    return r;
  }
  Ran kelo(std::vector<std::string> args) {
    args.insert(args.begin(), {KELO_BINARY, "setup", "gnome-shortcut"});
    return run(args);
  }
  std::string get(const std::string& schema, const std::string& key) {
    auto r = run({"gsettings", "get", schema, key});
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  }
  std::string ours(const std::string& key) {
    // The custom-keybinding schema has no fixed path, so gsettings must be given it as
    // schema:path.
    return get(std::string(kCustom) + ":" + kGnomeShortcutPath, key);
  }

  std::string dir_;
};

TEST_F(GnomeShortcut, AddsOursKeepsTheUsersAndRemovesOnlyOurs) {
  // The user's own shortcut first.
  ASSERT_EQ(
      run({"gsettings", "set", kMediaKeys, "custom-keybindings", "['" + kOther + "']"}).status, 0);
  ASSERT_EQ(
      run({"gsettings", "set", std::string(kCustom) + ":" + kOther, "binding", "<Super>t"}).status,
      0);

  auto r = kelo({"F13"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "F13 now toggles dictation: tap it to start, tap it again to stop (GNOME runs "
            "shortcuts only when a key goes down, so holding it to talk is not possible)\n");
  // gsettings prints values as GVariant text with a newline. Ours comes second because a new path
  // is appended to the list.
  const std::string both = "['" + kOther + "', '" + kGnomeShortcutPath + "']\n";
  EXPECT_EQ(get(kMediaKeys, "custom-keybindings"), both);
  EXPECT_EQ(ours("binding"), "'F13'\n");
  // The command itself contains single quotes, so GVariant text wraps it in double quotes instead
  // of the usual single ones.
  EXPECT_EQ(ours("command"), "\"'" + std::string(KELO_BINARY) + "' ptt toggle\"\n");

  // Again with another key: the same entry, the new key.
  ASSERT_EQ(kelo({"scroll-lock"}).status, 0);
  EXPECT_EQ(get(kMediaKeys, "custom-keybindings"), both);
  EXPECT_EQ(ours("binding"), "'Scroll_Lock'\n");

  r = kelo({"--remove"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Removed kelo's GNOME keyboard shortcut\n");
  EXPECT_EQ(get(kMediaKeys, "custom-keybindings"), "['" + kOther + "']\n");
  EXPECT_EQ(get(std::string(kCustom) + ":" + kOther, "binding"), "'<Super>t'\n");
  EXPECT_EQ(ours("binding"), "''\n");
  // With nothing listed, RemoveGnomeShortcut gives false, which is a success with its own message
  // and not an error.
  r = kelo({"--remove"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "kelo had no GNOME keyboard shortcut\n");
}

TEST_F(GnomeShortcut, AKeyThatIsNoPushToTalkKeyIsRefusedAndNothingIsWritten) {
  // In turn: a key that is not offered, a GNOME accelerator, text with list syntax in it, and a
  // key followed by more words.
  for (const char* bad : {"F12", "<Super>t", "F13'] + ['x", "F13 ptt down"}) {
    auto r = kelo({bad});
    EXPECT_EQ(r.status, 1) << bad;
    // rfind from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.out.rfind("Error: unknown hotkey ", 0), 0u) << bad << ": " << r.out;
  }
  // An empty array shows no element type, so GVariant text spells it out as @as, an array of
  // strings.
  EXPECT_EQ(get(kMediaKeys, "custom-keybindings"), "@as []\n");
  // Without a key, the settings' push-to-talk key (Right Alt when none is set).
  ASSERT_EQ(kelo({}).status, 0);
  EXPECT_EQ(ours("binding"), "'Alt_R'\n");
}

TEST(GnomeShortcutCommand, ThePathIsQuotedAsOneWord) {
  // A single quote cannot stand inside single quotes, so the word is closed, an escaped quote
  // added and the word reopened: it's becomes it'\''s.
  EXPECT_EQ(GnomeShortcutCommand("/opt/my kelo/it's/kelo"),
            "'/opt/my kelo/it'\\''s/kelo' ptt toggle");
}

}  // namespace
}  // namespace hotkey
