// `kelo install` and `kelo uninstall` through the real executable, in a
// private home folder with a recording systemctl first on PATH; the units it
// writes are checked by systemd's own parser where it is installed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/install_unit.h"
#include "support/child_process.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both names come from the app identifier that applies when KELO_APP_ID is not set; a test that
// sets the variable has to build its own names.
constexpr const char* kUnit = "dev.kelo.Kelo.service";
constexpr const char* kSvcUnit = "dev.kelo.Kelo.localsvc.service";

// A deployment whose every service is elsewhere: no local service is needed.
const std::map<std::string, std::string> kRemote = {
    {"KELO_WORKOS_BASE_URL", "https://api.workos.com"},
    {"KELO_RT_KEY_URL", "https://api.talvern.example/v1/api-keys?type=rt"},
    {"KELO_USER_PORTAL_URL", "https://account.talvern.example"},
    {"KELO_RT_URL", "wss://rt.talvern.example/v2"},
};

using Outcome = testsupport::RunOutcome;

// Runs args to the end (bounded), with exactly env and in the folder cwd.
Outcome RunIn(std::vector<std::string> args, const std::map<std::string, std::string>& env,
              const fs::path& cwd) {
  // env -C changes the folder in the child alone, so the test process stays where it is. The
  // folder matters because install reads .env from it. env is given by its full path, since the
  // PATH handed over may hold nothing but the fake systemctl.
  args.insert(args.begin(), {"/usr/bin/env", "-C", cwd.string()});
  return testsupport::RunToEnd(args, {env.begin(), env.end()}, 60s);
}

// Tests that expect no systemctl call compare Calls() with an empty string, so a missing file has
// to read as empty here.
std::string Slurp(const fs::path& p) { return testsupport::ReadFile(p.string()); }

// Each test gets its own tree under /tmp: dist holds the kelo to install, home_ receives it,
// fakebin holds the recording systemctl, work is the folder kelo runs in and run serves
// systemd-analyze as its runtime folder. A test calls Kelo(), then compares the files under home_
// and the text from Calls().
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
    char tmpl[] = "/tmp/kelo-install-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    SetHome(dir_ / "home");
    fs::create_directories(dir_ / "dist" / "bin");
    fs::create_directories(dir_ / "dist" / "share" / "kelo" / "icons");
    fs::create_directories(dir_ / "dist" / "lib" / "kelo");
    fs::create_directories(dir_ / "fakebin");
    fs::create_directories(dir_ / "work");
    fs::create_directories(dir_ / "run");
    // This folder becomes XDG_RUNTIME_DIR, which by the XDG rules belongs to its owner alone.
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    // The binary is large: a link costs nothing, and kelo sees the link's path.
    std::error_code ec;
    fs::create_hard_link(KELO_BINARY, dist("kelo"), ec);
    // A hard link cannot cross file systems; when /tmp is on another one than the build, a real
    // copy takes its place.
    if (ec) fs::copy_file(KELO_BINARY, dist("kelo"));
    std::ofstream(dir_ / "dist" / "share" / "kelo" / "icons" / "kelo-idle-symbolic.png") << "png";
    // Icons are picked by their .png extension, so this file must not turn up in the home folder.
    std::ofstream(dir_ / "dist" / "share" / "kelo" / "icons" / "notes.txt") << "not an icon";
    std::ofstream(dir_ / "dist" / "share" / "kelo" / "input-control.html") << "page";
    // install checks only that the shell is a regular file and then copies it, so any text will
    // do, and the text later tells which shell was installed.
    std::ofstream(distShell()) << "shell";
    // Each run is recorded as one line before it may fail, so failed calls show up too. A run
    // fails with status 3 when its arguments contain SYSTEMCTL_FAIL: with "restart", daemon-reload
    // and enable pass and only the restart fails, while "--user" fails every call. The script
    // keeps to shell builtins because PATH holds no other programs.
    Script(dir_ / "fakebin" / "systemctl",
           "echo \"$*\" >> \"$SYSTEMCTL_CALLS\"\n"
           "case \"$*\" in *\"${SYSTEMCTL_FAIL:-never}\"*)\n"
           "  echo \"Failed to connect to bus: No medium found\" >&2; exit 3;;\n"
           "esac\n");
  }
  void TearDown() override { testsupport::RemoveTree(dir_); }

  // The temporary stream closes at the end of its statement, so the script is complete before
  // anything runs it; Linux can refuse to execute a file that is still open for writing.
  static void Script(const fs::path& p, const std::string& body) {
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
  }

  // The path helpers below work from home_ on each call, so a test may move the home folder at any
  // point before it installs.
  void SetHome(const fs::path& h) {
    home_ = h;
    fs::create_directories(home_);
  }
  fs::path dist(const std::string& name) const { return dir_ / "dist" / "bin" / name; }
  // Lies in the same place relative to dist/bin as ~/.local/lib/kelo does to ~/.local/bin, so the
  // distributed and the installed kelo find their shell by the same rule.
  fs::path distShell() const { return dir_ / "dist" / "lib" / "kelo" / "kelo-tray-gtk.so"; }
  fs::path bin(const std::string& name) const { return home_ / ".local" / "bin" / name; }
  fs::path shell() const { return home_ / ".local" / "lib" / "kelo" / "kelo-tray-gtk.so"; }
  fs::path unit(const std::string& name) const {
    return home_ / ".config" / "systemd" / "user" / name;
  }
  // The file is named after the app identifier, so a test that sets KELO_APP_ID must pass the same
  // identifier here.
  fs::path envFile(const std::string& id = "dev.kelo.Kelo") const {
    return home_ / ".config" / "kelo" / (id + ".env");
  }
  fs::path logPath() const { return home_ / ".local" / "state" / "kelo" / "kelo.log"; }
  // Beside kelo is the first place findLocalsvc looks. Without this file a local deployment still
  // installs, but with kelo alone.
  void AddLocalsvc() { Script(dist("kelo-localsvc"), "exit 0\n"); }

  // kelo (the distributed copy unless program is given) with only the
  // environment a service manager would need, plus extra.
  Outcome Kelo(const std::string& command, std::map<std::string, std::string> extra = {},
               const fs::path& program = {}) {
    // Built from nothing, so a KELO_ variable or a key in the shell that runs the tests cannot
    // change the result.
    std::map<std::string, std::string> env = {
        {"HOME", home_.string()},
        {"PATH", (dir_ / "fakebin").string()},
        {"SYSTEMCTL_CALLS", (dir_ / "calls").string()},
    };
    for (auto& [k, v] : extra) env[k] = v;
    // An entry in extra can add or replace a variable but not take one away, so the value
    // "(unset)" marks a HOME that must be missing altogether.
    if (extra.count("HOME") && extra["HOME"] == "(unset)") env.erase("HOME");
    return RunIn({(program.empty() ? dist("kelo") : program).string(), command}, env,
                 dir_ / "work");
  }

  // The systemctl calls since the last look.
  std::string Calls() {
    // Reading empties the record. Tests also call this and drop the result, to leave the calls of
    // a preparing install out of the next comparison.
    std::string c = Slurp(dir_ / "calls");
    fs::remove(dir_ / "calls");
    return c;
  }

  // systemd's verdict on a unit file; "" when it accepts it without a
  // warning (or systemd-analyze is not installed).
  std::string Verify(const fs::path& unitFile) {
    // The real systemd-analyze runs here with a PATH of its own, not with the fakebin folder.
    if (!fs::exists("/usr/bin/systemd-analyze")) return "";
    auto r = RunIn({"/usr/bin/systemd-analyze", "--user", "verify", unitFile.string()},
                   {{"HOME", home_.string()},
                    {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                    {"PATH", "/usr/bin:/bin"}},
                   dir_);
    // The status goes in front so that a rejection without any output still differs from the empty
    // string that means accepted.
    if (r.status != 0) return "status " + std::to_string(r.status) + ": " + r.out + r.err;
    return r.out + r.err;
  }

  // dir_ is the root that TearDown removes; home_ lies inside it, so it needs no removal of its
  // own.
  fs::path dir_, home_;
};

// The whole text install should write for kelo. extra names a unit that kelo wants; it goes into
// both Wants= and After=, since wanting a unit does not order the two starts. env holds finished
// Environment= lines, placed after HOME. Nothing is escaped here, so this suits only a home folder
// without special characters.
std::string KeloUnit(const std::string& home, const std::string& extra = "",
                     const std::string& env = "") {
  // With a restart 3 seconds after each failure and at most 10 starts in 300 seconds, a kelo that
  // fails at once uses up its starts in about 27 seconds (nine waits of 3), and systemd then gives
  // up.
  return "[Unit]\n"
         "Description=Kelo push-to-talk dictation\n"
         "PartOf=graphical-session.target\n" +
         (extra.empty() ? "" : "Wants=" + extra + "\n") + "After=graphical-session.target" +
         (extra.empty() ? "" : " " + extra) +
         "\n"
         "StartLimitIntervalSec=300\n"
         "StartLimitBurst=10\n"
         "\n"
         "[Service]\n"
         "ExecStart=\"" +
         home + "/.local/bin/kelo\" \"run\"\n" +
         "Restart=on-failure\n"
         "RestartSec=3\n"
         "Environment=\"HOME=" +
         home + "\"\n" + env + "StandardOutput=append:" + home +
         "/.local/state/kelo/kelo.log\n"
         "StandardError=append:" +
         home +
         "/.local/state/kelo/kelo.log\n"
         "\n"
         "[Install]\n"
         "WantedBy=graphical-session.target\n";
}

// A missing file gives 0, which fails a comparison with 0600 or 0755 instead of throwing. The mask
// keeps the set-user, set-group and sticky bits, so an unexpected one is noticed as well.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The built-in deployment points at this machine, but dist has no kelo-localsvc here: findLocalsvc
// returns an empty path and install goes on with kelo alone, without an error.
TEST_F(InstallTest, InstallsKeloAsAUserServiceOfTheDesktopSession) {
  auto r = Kelo("install");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string home = home_.string();
  EXPECT_EQ(r.out, "Installing kelo to " + home +
                       "/.local/bin…\n"
                       "\n"
                       "✓ Installed to " +
                       home +
                       "/.local/bin/kelo\n"
                       "\n"
                       "kelo starts with your desktop session, and again after a failure.\n"
                       "  Unit:     " +
                       home +
                       "/.config/systemd/user/dev.kelo.Kelo.service\n"
                       "  Settings: HOME\n"
                       "  Status:   systemctl --user status dev.kelo.Kelo.service\n"
                       "  Log:      " +
                       home + "/.local/state/kelo/kelo.log\n");
  EXPECT_EQ(Slurp(unit(kUnit)), KeloUnit(home));
  EXPECT_EQ(ModeOf(unit(kUnit)), 0600u);
  EXPECT_EQ(ModeOf(bin("kelo")), 0755u);
  // Equal sizes show that the copy loop read a large file to its end.
  EXPECT_EQ(fs::file_size(bin("kelo")), fs::file_size(KELO_BINARY));
  // dist's kelo is normally a hard link to the build's binary. Were the installed file a link as
  // well, the test that overwrites it in place would write into that binary.
  EXPECT_FALSE(fs::equivalent(bin("kelo"), dist("kelo"))) << "a copy, not a link";
  EXPECT_TRUE(fs::is_directory(logPath().parent_path()));
  EXPECT_EQ(Slurp(home_ / ".local/share/kelo/icons/kelo-idle-symbolic.png"), "png");
  EXPECT_FALSE(fs::exists(home_ / ".local/share/kelo/icons/notes.txt"));
  EXPECT_EQ(Slurp(home_ / ".local/share/kelo/input-control.html"), "page");
  EXPECT_EQ(ModeOf(home_ / ".local/share/kelo/input-control.html"), 0644u);
  EXPECT_TRUE(fs::exists(fs::path(KELO_BINARY).parent_path() / "input-control.html"))
      << "the build tree's kelo has its help page beside it";
  EXPECT_EQ(Slurp(shell()), "shell");
  EXPECT_EQ(ModeOf(shell()), 0644u);
  EXPECT_FALSE(fs::exists(unit(kSvcUnit)));
  // The reload has to come before the restart, or systemd would act on the unit as it last read
  // it.
  EXPECT_EQ(Calls(),
            "--user daemon-reload\n"
            "--user enable dev.kelo.Kelo.service\n"
            "--user restart dev.kelo.Kelo.service\n");
  EXPECT_EQ(Verify(unit(kUnit)), "");
}

// The cases share one home folder and their order counts: the first two leave a local service
// behind, the remote one must retire it, and the last must bring it back from the build tree.
TEST_F(InstallTest, InstallsTheLocalServiceOnlyForALocalDeployment) {
  AddLocalsvc();
  // A build tree: kelo in src/app, the local service in tools/localsvc.
  fs::path built = dir_ / "build" / "src" / "app" / "kelo";
  fs::create_directories(built.parent_path());
  fs::create_directories(dir_ / "build" / "tools" / "localsvc");
  // Both names lie under dir_, so on one file system, and the link needs no copy to fall back on.
  fs::create_hard_link(dist("kelo"), built);
  std::ofstream(built.parent_path() / "kelo-tray-gtk.so") << "built shell";
  std::ofstream(built.parent_path() / "input-control.html") << "built page";
  // The words after # do nothing when the script runs; they tell it apart from the script
  // AddLocalsvc put beside the distributed kelo.
  Script(dir_ / "build" / "tools" / "localsvc" / "kelo-localsvc", "exit 0 # built\n");
  // An empty program means the distributed kelo; local says whether the local service should be
  // installed. The recogniser's address counts as this machine because isLoopback drops the
  // scheme, then the path /v2 and last the port :9 before it compares the host.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    fs::path program;
    bool local;
  } cases[] = {
      {"built-in deployment", {}, {}, true},
      {"only the recogniser on this machine", {{"KELO_RT_URL", "ws://127.0.0.1:9/v2"}}, {}, true},
      {"remote deployment", kRemote, {}, false},
      {"kelo in its build tree", {}, built, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Kelo("install", c.env, c.program);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string home = home_.string();
    EXPECT_EQ(fs::exists(bin("kelo-localsvc")), c.local);
    if (c.local) {
      // No kelo-localsvc lies beside kelo in src/app, so findLocalsvc goes on to tools/localsvc.
      // The marker must therefore appear exactly when the build tree's kelo did the install.
      EXPECT_EQ(Slurp(bin("kelo-localsvc")).find("# built") != std::string::npos,
                !c.program.empty());
    }
    if (!c.program.empty()) {
      EXPECT_TRUE(fs::exists(home_ / ".local/share/kelo/icons/kelo-recording-symbolic.png"))
          << "a build tree's kelo installs the source tree's icons";
      EXPECT_EQ(Slurp(home_ / ".local/share/kelo/input-control.html"), "built page")
          << "and the help page beside it";
    }
    EXPECT_EQ(Slurp(shell()), c.program.empty() ? "shell" : "built shell");
    EXPECT_EQ(fs::exists(unit(kSvcUnit)), c.local);
    std::string env;
    // In the order the unit lists them.
    for (const char* name :
         {"KELO_WORKOS_BASE_URL", "KELO_RT_KEY_URL", "KELO_USER_PORTAL_URL", "KELO_RT_URL"}) {
      // The addresses in these cases hold no quote, backslash or percent sign, so the unit shows
      // them unescaped.
      if (c.env.count(name)) env += "Environment=\"" + (name + ("=" + c.env.at(name))) + "\"\n";
    }
    EXPECT_EQ(Slurp(unit(kUnit)), KeloUnit(home, c.local ? kSvcUnit : "", env));
    // writeUnits lists the local service before kelo, and install passes that one list to both
    // enable and restart.
    std::string units = c.local ? std::string(kSvcUnit) + " " + kUnit : kUnit;
    // The disable is expected ahead of the reload because writeUnits runs it while the old unit
    // file still exists, then removes the file and the executable.
    std::string calls;
    // Going from a local deployment to a remote one retires the local service.
    if (!c.local) calls.append("--user disable --now ").append(kSvcUnit).append("\n");
    calls.append("--user daemon-reload\n--user enable ").append(units);
    calls.append("\n--user restart ").append(units).append("\n");
    EXPECT_EQ(Calls(), calls);
    if (c.local) {
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // that the output begins with this text.
      EXPECT_EQ(r.out.rfind("Installing kelo and kelo-localsvc to " + home + "/.local/bin…\n", 0),
                0u)
          << r.out;
      EXPECT_NE(r.out.find("  Local services: " + unit(kSvcUnit).string() + "\n"),
                std::string::npos)
          << r.out;
      EXPECT_EQ(ModeOf(unit(kSvcUnit)), 0600u);
      std::string svc = Slurp(unit(kSvcUnit));
      EXPECT_NE(svc.find("ExecStart=\"" + home + "/.local/bin/kelo-localsvc\"\n"),
                std::string::npos)
          << svc;
      EXPECT_NE(
          svc.find("StandardOutput=append:" + home + "/.local/state/kelo/kelo-localsvc.log\n"),
          std::string::npos)
          << svc;
      EXPECT_EQ(Verify(unit(kSvcUnit)), "");
      EXPECT_EQ(Verify(unit(kUnit)), "");
    }
  }
}

TEST_F(InstallTest, InstallingAgainReplacesEverythingAndRegistersOnce) {
  ASSERT_EQ(Kelo("install").status, 0);
  const std::string first = Slurp(unit(kUnit));
  // Drops the first install's calls, so that the comparison below sees only the second's.
  Calls();
  // Damage what the first install left: the second puts it right.
  std::ofstream(bin("kelo")) << "not kelo";
  std::ofstream(unit(kUnit)) << "[Unit]\n";
  // This is 0644, wider than what install writes: the second install must not keep the mode of the
  // file it replaces.
  fs::permissions(unit(kUnit), fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::group_read | fs::perms::others_read);

  auto r = Kelo("install");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::file_size(bin("kelo")), fs::file_size(KELO_BINARY));
  EXPECT_EQ(Slurp(unit(kUnit)), first);
  EXPECT_EQ(ModeOf(unit(kUnit)), 0600u);
  // The real enable would add a folder of links for graphical-session.target here. The fake one
  // only records, so the unit must be the single entry.
  size_t files = 0;
  for (auto& e : fs::directory_iterator(unit(kUnit).parent_path())) files += e.exists() ? 1 : 0;
  EXPECT_EQ(files, 1u) << "no temporary or second unit left behind";
  EXPECT_EQ(Calls(),
            "--user daemon-reload\n"
            "--user enable dev.kelo.Kelo.service\n"
            "--user restart dev.kelo.Kelo.service\n");

  // Run from the installed copy, install leaves the copy whole and registers again.
  r = Kelo("install", {}, bin("kelo"));
  ASSERT_EQ(r.status, 0) << r.err;
  // The running file and the target are one and the same here, which copyFiles finds out by
  // comparing the files, so it skips this copy.
  EXPECT_EQ(fs::file_size(bin("kelo")), fs::file_size(KELO_BINARY));
  EXPECT_EQ(Slurp(unit(kUnit)), first);
  EXPECT_EQ(Slurp(home_ / ".local/share/kelo/icons/kelo-idle-symbolic.png"), "png");
  EXPECT_NE(Calls().find("--user restart dev.kelo.Kelo.service\n"), std::string::npos);
}

TEST_F(InstallTest, UninstallRemovesTheServiceAndTheFiles) {
  AddLocalsvc();
  ASSERT_EQ(Kelo("install").status, 0);
  // A known text in place of whatever the log holds, to show later that uninstall left it alone.
  std::ofstream(logPath()) << "earlier run\n";
  Calls();

  auto r = Kelo("uninstall");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Uninstalled.\n");
  // uninstall names only units whose files exist, and kelo before the local service, the reverse
  // of install's order.
  EXPECT_EQ(Calls(), "--user disable --now " + std::string(kUnit) + " " + kSvcUnit +
                         "\n--user daemon-reload\n");
  // The kelo folder under share goes only because it is empty by then: uninstall removes the icons
  // and the help page, then the folder with a call that leaves a filled one in place.
  for (auto& p : {bin("kelo"), bin("kelo-localsvc"), unit(kUnit), unit(kSvcUnit),
                  home_ / ".local/share/kelo", home_ / ".local/lib/kelo"}) {
    EXPECT_FALSE(fs::exists(p)) << p;
  }
  EXPECT_EQ(Slurp(logPath()), "earlier run\n") << "the log is the user's to keep";

  // Nothing left to remove, and systemctl failing or missing: still done.
  for (const auto& env : std::vector<std::map<std::string, std::string>>{
           {}, {{"SYSTEMCTL_FAIL", "--user"}}, {{"PATH", (dir_ / "work").string()}}}) {
    r = Kelo("uninstall", env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Uninstalled.\n");
  }
  // With no unit file left, uninstall does not run systemctl at all, which is why a failing or
  // missing one made no difference above.
  EXPECT_EQ(Calls(), "");
}

// Unlike the repeated uninstalls above, the unit file still exists here, so systemctl really runs
// and fails. mayRun drops that result, and the files must go all the same.
TEST_F(InstallTest, UninstallKeepsGoingWhenSystemctlFails) {
  ASSERT_EQ(Kelo("install").status, 0);
  auto r = Kelo("uninstall", {{"SYSTEMCTL_FAIL", "--user"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(unit(kUnit)));
  EXPECT_FALSE(fs::exists(bin("kelo")));
}

// The first three cases get as far as systemctl, with the files already written; the others stop
// earlier, in layout() or while writeUnits makes its texts. A line break is refused because the
// rest of the value would be read as further lines of the unit or the environment file.
TEST_F(InstallTest, FailuresNameWhatFailed) {
  // env is laid over the usual environment, and dotEnv, unless null, becomes the .env in the
  // working folder. err is compared only as a beginning, since the usage text follows the error.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* dotEnv;
    std::string err;  // how standard error begins
  } cases[] = {
      {"no systemctl",
       {{"PATH", (dir_ / "work").string()}},
       nullptr,
       "Error: systemctl --user daemon-reload: exec: systemctl: No such file or directory\n"},
      {"no user session",
       {{"SYSTEMCTL_FAIL", "daemon-reload"}},
       nullptr,
       "Error: systemctl --user daemon-reload: exit status 3\n"
       "Failed to connect to bus: No medium found\n"},
      {"start refused",
       {{"SYSTEMCTL_FAIL", "restart"}},
       nullptr,
       "Error: systemctl --user restart dev.kelo.Kelo.service: exit status 3\n"
       "Failed to connect to bus: No medium found\n"},
      {"no home", {{"HOME", "(unset)"}}, nullptr, "Error: HOME is not set\n"},
      {"relative home", {{"HOME", "home"}}, nullptr, "Error: HOME is not an absolute path: home\n"},
      {"app identifier",
       {{"KELO_APP_ID", "dev/kelo"}},
       nullptr,
       "Error: the app identifier \"dev/kelo\" cannot name a systemd unit"},
      {"control character in the key",
       {},
       "OPENAI_API_KEY=sk-\x1b[2Jx\n",
       "Error: write " + envFile().string() +
           ": OPENAI_API_KEY holds a line break or control character, which an environment "
           "file cannot hold\n"},
      {"line break in a setting",
       {{"KELO_USER_PORTAL_URL", "https://a.example\n[Service]\nExecStartPre=/bin/rm -rf ~"}},
       nullptr,
       "Error: write " + unit(kUnit).string() +
           ": KELO_USER_PORTAL_URL holds a line break or control character, which a systemd "
           "unit cannot hold\n"},
      {"setting not UTF-8",
       {{"KELO_WORKOS_CLIENT_ID", "client_\xff\xfe"}},
       nullptr,
       "Error: write " + unit(kUnit).string() +
           ": KELO_WORKOS_CLIENT_ID is not UTF-8 text, which a systemd unit cannot hold\n"},
      {"line break in a secret",
       {{"KELO_WORKOS_CLIENT_SECRET", "sk_1\nKELO_APP_ID=evil"}},
       nullptr,
       "Error: write " + envFile().string() +
           ": KELO_WORKOS_CLIENT_SECRET holds a line break or control character, which an "
           "environment file cannot hold\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // install reads this file from the working folder, so one left by an earlier case would change
    // the next.
    fs::remove(dir_ / "work" / ".env");
    if (c.dotEnv) std::ofstream(dir_ / "work" / ".env") << c.dotEnv;
    auto r = Kelo("install", c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Usage:"), std::string::npos);
    // The last case's secret starts with sk_1: the error may name the variable but must not repeat
    // its value.
    EXPECT_EQ(r.err.find("sk_1"), std::string::npos) << "a secret is never shown";
  }
}

// install looks for the shell before it makes a folder or copies a file, so neither kelo nor a
// systemctl call may be found afterwards.
TEST_F(InstallTest, WithoutTheTrayShellNothingIsInstalled) {
  fs::remove(distShell());
  auto r = Kelo("install");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: tray shell not found: " + distShell().string() + "\n", 0), 0u)
      << r.err;
  EXPECT_FALSE(fs::exists(bin("kelo")));
  EXPECT_EQ(Calls(), "");
}

TEST_F(InstallTest, AFileWhereAFolderGoesIsAnError) {
  for (const fs::path& blocked :
       {home_ / ".local" / "bin", home_ / ".config" / "systemd" / "user"}) {
    SCOPED_TRACE(blocked);
    // Starts each case afresh: only the parent is made, so that a plain file can take the folder's
    // place. A blocked bin stops install at its first folder; a blocked unit folder stops it after
    // kelo is copied but before systemctl runs.
    fs::remove_all(home_);
    fs::create_directories(blocked.parent_path());
    std::ofstream(blocked) << "a file";
    auto r = Kelo("install");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error: mkdir " + blocked.string() + ": ", 0), 0u) << r.err;
    EXPECT_EQ(Calls(), "");
  }
}

TEST_F(InstallTest, ValuesAreEscapedForTheUnitSyntax) {
  // Every character systemd treats specially in a home folder's name, and a
  // key whose quotes are part of it.
  SetHome(dir_ / "my home %h \\n \"quoted\" it's $HOME");
  // dotEnvValue takes the first plain assignment, so the comment and the export line are passed
  // over and "second" comes too late. Blanks around the value are trimmed but its quotes stay, so
  // the key both starts and ends with a double quote.
  std::ofstream(dir_ / "work" / ".env") << "# the key\nexport OPENAI_API_KEY=no\n"
                                        << "OPENAI_API_KEY = \"sk-a\\b%c$d\" \n"
                                        << "OPENAI_API_KEY=second\n";
  auto r = Kelo("install");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string d = dir_.string();
  std::string text = Slurp(unit(kUnit));
  // The rules differ by directive. All four double the percent sign, which would start a
  // specifier. Only ExecStart= expands variables, so only there $ becomes $$. The two quoted forms
  // escape backslashes and quotes, while the two file paths keep them as they are. ExecStart= also
  // goes through env here, which makes the odd path an argument instead of the program's name.
  for (const std::string& line : {
           "ExecStart=/usr/bin/env \"" + d +
               "/my home %%h \\\\n \\\"quoted\\\" it's $$HOME/.local/bin/kelo\" \"run\"\n",
           "Environment=\"HOME=" + d + "/my home %%h \\\\n \\\"quoted\\\" it's $HOME\"\n",
           "EnvironmentFile=" + d +
               "/my home %%h \\n \"quoted\" it's $HOME/.config/kelo/dev.kelo.Kelo.env\n",
           "StandardOutput=append:" + d +
               "/my home %%h \\n \"quoted\" it's $HOME/.local/state/kelo/kelo.log\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
  // Inside the outer quotes, the key's own quotes, its backslash and its $ each get a backslash.
  // The percent sign stays single, as an environment file has no specifiers.
  EXPECT_EQ(Slurp(envFile()), "OPENAI_API_KEY=\"\\\"sk-a\\\\b%c\\$d\\\"\"\n");
  EXPECT_EQ(Verify(unit(kUnit)), "");
  EXPECT_TRUE(fs::exists(bin("kelo")));
}

using Vars = std::map<std::string, std::string>;

// What systemd makes of the unit's Environment="NAME=value" lines (C escapes
// and %% inside the quotes), and the path of its EnvironmentFile=.
Vars UnitEnvironment(const std::string& text, std::string* envFile) {
  Vars vars;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("EnvironmentFile=", 0) == 0) {
      std::string path;
      // 16 is the length of EnvironmentFile=. Of each %% the first sign is kept and the second
      // skipped, so %%h reads as %h.
      for (size_t i = 16; i < line.size(); ++i) {
        path += line[i];
        if (line[i] == '%') ++i;  // only %% appears
      }
      *envFile = path;
    }
    if (line.rfind("Environment=\"", 0) != 0) continue;
    std::string v;
    // 13 is the length of Environment= with its opening quote.
    size_t i = 13;
    for (; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\') {
        char e = line[++i];
        // Only an escaped backslash or quote is decoded here; another escape fails the test, so
        // that it cannot pass as a plain character.
        if (e != '\\' && e != '"') ADD_FAILURE() << "escape \\" << e << " in " << line;
        v += e;
      } else if (line[i] == '%') {
        if (line[++i] != '%') ADD_FAILURE() << "specifier in " << line;
        v += '%';
      } else {
        v += line[i];
      }
    }
    // The loop must have stopped on a quote that is the line's last character. If the closing
    // quote is missing, i equals the size and this fails too.
    EXPECT_EQ(i + 1, line.size()) << "text after the closing quote: " << line;
    // Splits at the first equals sign, so a value may hold more of them, as the key address ending
    // in ?type=rt does.
    vars[v.substr(0, v.find('='))] = v.substr(v.find('=') + 1);
  }
  return vars;
}

// What systemd makes of an environment file of NAME="value" lines (shell
// double quotes: a backslash keeps one of \ " ` $ and is kept before others).
Vars EnvironmentFileVars(const std::string& text) {
  Vars vars;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find("=\"");
    if (eq == std::string::npos) {
      ADD_FAILURE() << "not NAME=\"value\": " << line;
      continue;
    }
    std::string v;
    size_t i = eq + 2;
    for (; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && std::string_view("\\\"`$").find(line[i + 1]) == std::string::npos) {
        v += line[i];
      } else if (line[i] == '\\') {
        // Steps over the backslash, so that the line below adds the character it protects: \$
        // gives $.
        ++i;
      }
      v += line[i];
    }
    EXPECT_EQ(i + 1, line.size()) << "text after the closing quote: " << line;
    vars[line.substr(0, eq)] = v;
  }
  return vars;
}

// Follows one service through four stages, each building on the files the last one left: an
// install with settings and secrets, one refused for a bad value, one without secrets, and an
// install followed by uninstall.
TEST_F(InstallTest, TheServiceGetsTheDeploymentItWasInstalledWith) {
  const std::string id = "com.example.Dictate", unitName = id + ".service";
  // Outer blanks, quotes, a backslash, $, backticks and comment signs: characters that a bare
  // value in an environment file could lose or have changed, so the value must come back whole
  // through the quoting.
  const std::string secret = " sk_\"q\" \\b $HOME `id` %h 'x' #c ;d ";
  Vars env = kRemote;
  env["KELO_APP_ID"] = id;
  env["KELO_WORKOS_CLIENT_ID"] = "client \"q\" \\n %h $HOME ${PATH} 'x' é";
  env["KELO_CALLBACK_PORT"] = "54322";
  env["KELO_WORKOS_CLIENT_SECRET"] = secret;
  env["OPENAI_API_KEY"] = "sk-from-the-shell";  // not the service's: only the .env counts
  std::ofstream(dir_ / "work" / ".env") << "OPENAI_API_KEY = sk-\"a\"\\$b\n";
  const fs::path unitFile = unit(unitName);
  mode_t old = ::umask(0);  // the files are owner-only whatever the umask
  auto r = Kelo("install", env);
  ::umask(old);
  ASSERT_EQ(r.status, 0) << r.err;

  const std::string text = Slurp(unitFile);
  std::string envPath;
  // Starts from everything kelo was given, takes out what must not stand in the unit and adds the
  // HOME that install writes itself. Comparing whole maps also catches a variable that should not
  // be there.
  Vars want = env;
  want.erase("KELO_WORKOS_CLIENT_SECRET");
  want.erase("OPENAI_API_KEY");
  want["HOME"] = home_.string();
  EXPECT_EQ(UnitEnvironment(text, &envPath), want) << text;
  EXPECT_EQ(envPath, envFile(id).string());
  EXPECT_EQ(EnvironmentFileVars(Slurp(envFile(id))),
            (Vars{{"KELO_WORKOS_CLIENT_SECRET", secret}, {"OPENAI_API_KEY", "sk-\"a\"\\$b"}}));
  EXPECT_EQ(ModeOf(envFile(id)), 0600u);
  EXPECT_EQ(ModeOf(unitFile), 0600u);
  // The first two are how the secret values begin; the third shows that not even the name of the
  // client secret stands in the unit.
  for (const char* hidden : {"sk_", "sk-", "SECRET"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden << " in\n" << text;
  }
  EXPECT_EQ(r.out.find("sk_"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("sk-"), std::string::npos) << r.out;
  EXPECT_EQ(Verify(unitFile), "");
  // The names appear in the order serviceSettings collects them, with HOME first and the
  // recogniser's address last, not in the sorted order of the map above.
  EXPECT_NE(r.out.find("  Unit:     " + unitFile.string() +
                       "\n"
                       "  Settings: HOME, KELO_WORKOS_BASE_URL, KELO_WORKOS_CLIENT_ID, "
                       "KELO_RT_KEY_URL, KELO_CALLBACK_PORT, KELO_USER_PORTAL_URL, KELO_APP_ID, "
                       "KELO_RT_URL\n"
                       "  Secrets:  KELO_WORKOS_CLIENT_SECRET, OPENAI_API_KEY, in " +
                       envFile(id).string() +
                       " (readable by you alone)\n"
                       "  Status:   systemctl --user status " +
                       unitName + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Calls(), "--user daemon-reload\n--user enable " + unitName + "\n--user restart " +
                         unitName + "\n");

  // A value that cannot be written changes nothing already installed.
  const std::string secrets = Slurp(envFile(id));
  Vars hostile = env;
  // RenderUnit refuses the line break, and writeUnits makes all its texts before it touches a
  // file. So the unit and the secrets stay as they were, and install ends before its first
  // systemctl call.
  hostile["KELO_RT_URL"] = "wss://rt.example/v2\nExecStartPre=/bin/false";
  EXPECT_EQ(Kelo("install", hostile).status, 1);
  EXPECT_EQ(Slurp(unitFile), text);
  EXPECT_EQ(Slurp(envFile(id)), secrets);
  EXPECT_EQ(Calls(), "");

  // Without secrets the file goes, and the user's own drop-in stays.
  fs::path dropIn = unitFile.string() + ".d/override.conf";
  // systemd merges the .conf files in a folder named after the unit plus .d, so users can change
  // the service there; install must write only its own unit file.
  fs::create_directories(dropIn.parent_path());
  std::ofstream(dropIn) << "[Service]\nEnvironment=OPENAI_BASE_URL=http://127.0.0.1:9\n";
  // Both sources of secrets have to go. The key from the shell is still in env, so the missing
  // environment file also shows that this key does not count.
  fs::remove(dir_ / "work" / ".env");
  env.erase("KELO_WORKOS_CLIENT_SECRET");
  ASSERT_EQ(Kelo("install", env).status, 0);
  EXPECT_FALSE(fs::exists(envFile(id)));
  EXPECT_EQ(Slurp(unitFile).find("EnvironmentFile="), std::string::npos);
  EXPECT_EQ(Slurp(dropIn), "[Service]\nEnvironment=OPENAI_BASE_URL=http://127.0.0.1:9\n");
  EXPECT_EQ(Verify(unitFile), "");

  // uninstall, under the same identifier, removes the environment file too.
  env["KELO_WORKOS_CLIENT_SECRET"] = secret;
  ASSERT_EQ(Kelo("install", env).status, 0);
  ASSERT_TRUE(fs::exists(envFile(id)));
  Calls();
  // The identifier is what leads uninstall to these files: without it, it would look for the
  // default names and leave them in place.
  r = Kelo("uninstall", {{"KELO_APP_ID", id}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(unitFile));
  EXPECT_FALSE(fs::exists(envFile(id)));
  EXPECT_EQ(Calls(), "--user disable --now " + unitName + "\n--user daemon-reload\n");
}

// Calls the function directly, without the executable. An empty result stands alike for no file,
// no assignment and an empty value, and install treats each of them as no key.
TEST(DotEnvValue, ReadsTheFirstPlainAssignment) {
  char tmpl[] = "/tmp/kelo-dotenv-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path file = fs::path(tmpl) / ".env";
  // The wanted values show the rules: a name must match in case and be followed by an equals sign,
  // blanks and a carriage return at the ends are trimmed, and quotes stay. The line is split at
  // its first equals sign, so first=1 is kept whole.
  struct Case {
    const char* content;
    const char* want;
  } cases[] = {
      {"OPENAI_API_KEY = abc\n", "abc"},
      {"# OPENAI_API_KEY = abc\n", ""},
      {"export OPENAI_API_KEY=abc\n", ""},
      {"OPENAI_API_KEY=\"abc\"\n", "\"abc\""},
      {"OPENAI_API_KEY='a b'\r\n", "'a b'"},
      {"OTHER=1\n  OPENAI_API_KEY=first=1  \nOPENAI_API_KEY=second\n", "first=1"},
      {"openai_api_key=lower\nOPENAI_API_KEY\n", ""},
      {"OPENAI_API_KEY=", ""},
      {"OPENAI_API_KEY=last line without newline", "last line without newline"},
      {"", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.content);
    // The stream is a temporary, so the text is flushed and the file closed before dotEnvValue
    // opens it.
    std::ofstream(file, std::ios::trunc) << c.content;
    EXPECT_EQ(app::dotEnvValue(file, "OPENAI_API_KEY"), c.want);
  }
  EXPECT_EQ(app::dotEnvValue(fs::path(tmpl) / "missing", "OPENAI_API_KEY"), "");
  EXPECT_EQ(app::dotEnvValue(tmpl, "OPENAI_API_KEY"), "") << "a folder";
  fs::remove_all(tmpl);
}

}  // namespace
