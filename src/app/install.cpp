// `kelo install` and `kelo uninstall`: kelo in ~/.local/bin, run by a systemd
// user service that starts with the graphical session and again after a
// failure.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/commands.h"
#include "app/install_unit.h"
#include "base/file.h"
#include "base/format.h"
#include "base/process.h"
#include "base/text.h"
#include "config/app_id.h"
#include "config/deployment.h"
#include "permissions/permissions.h"
#include "rt/vocab.h"
#include "tray/shell_module.h"

namespace app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLocalsvc = "kelo-localsvc";

std::string errnoText(int err) { return std::generic_category().message(err); }

// Where everything goes, all under the home folder.
struct Layout {
  fs::path home, bin, lib, icons, units, logDir;
  fs::path envFile;                    // the service's secrets
  std::string keloUnit, localsvcUnit;  // unit names

  fs::path share() const { return icons.parent_path(); }  // the help page
  fs::path keloUnitFile() const { return units / keloUnit; }
  fs::path localsvcUnitFile() const { return units / localsvcUnit; }
};

base::Result<Layout> layout() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::Fail("HOME is not set");
  fs::path h = fs::path(home).lexically_normal();
  if (!h.is_absolute()) return base::Fail("HOME is not an absolute path: " + h.string());
  if (h.has_parent_path() && !h.has_filename()) h = h.parent_path();  // drop a trailing '/'
  std::string id = config::AppID();
  if (!IsUnitName(id)) {
    return base::Fail("the app identifier " + base::Quote(id) +
                      " cannot name a systemd unit (letters, digits, ':', '_', '.', '-')");
  }
  Layout l;
  l.home = h;
  l.bin = h / ".local" / "bin";
  l.lib = h / ".local" / "lib" / "kelo";  // where tray mode looks from ~/.local/bin
  l.icons = h / ".local" / "share" / "kelo" / "icons";
  l.units = h / ".config" / "systemd" / "user";
  l.logDir = h / ".local" / "state" / "kelo";
  l.envFile = h / ".config" / "kelo" / (id + ".env");
  l.keloUnit = id + ".service";
  l.localsvcUnit = id + ".localsvc.service";
  return l;
}

base::Result<fs::path> runningExecutable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return base::Fail("cannot find executable path");
  fs::path resolved = fs::canonical(exe, ec);
  return ec ? exe : resolved;
}

bool isLoopback(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host = rest.substr(0, rest.rfind(':'));
  return host == "127.0.0.1" || host == "localhost";
}

// The local service stands in for the outside services wherever the
// deployment points at this machine.
bool usesLocalService() {
  auto d = config::LoadDeployment();
  for (const auto& url : {d.workosBaseURL, d.rtKeyURL, d.userPortalURL, rt::DefaultURL()}) {
    if (isLoopback(url)) return true;
  }
  return false;
}

// kelo-localsvc beside kelo, or in the build tree that kelo was built in.
fs::path findLocalsvc(const fs::path& exe) {
  std::error_code ec;
  fs::path dir = exe.parent_path();
  fs::path beside = dir / kLocalsvc;
  if (fs::is_regular_file(beside, ec)) return beside;
  if (dir.filename() == "app" && dir.parent_path().filename() == "src") {
    fs::path built = dir.parent_path().parent_path() / "tools" / "localsvc" / kLocalsvc;
    if (fs::is_regular_file(built, ec)) return built;
  }
  return {};
}

bool sameFile(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

// Copies from into dir/name through a temporary file, so a copy that is
// running from there never sees a half-written file.
base::Result<void> copyInto(const fs::path& from, const fs::path& dir, const std::string& name,
                            mode_t mode) {
  int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Errorf("open {}: {}", from.string(), errnoText(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto out = base::AtomicFile::Create(dir, mode);
  if (!out) return base::Fail(out.error());
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Errorf("read {}: {}", from.string(), errnoText(errno)));
    if (n == 0) break;
    if (auto w = out->Write({buf.data(), static_cast<size_t>(n)}); !w) return w;
  }
  return out->Commit(dir / name);
}

// Runs systemctl --user with args. A user manager that does not answer is
// an error, not an install that never ends.
base::Result<base::Captured> systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"systemctl", "--user"};
  all.insert(all.end(), args.begin(), args.end());
  return base::RunCaptured(all, std::chrono::minutes(2));
}

std::string joined(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

// systemctl --user args, which must succeed: the error names the command,
// how it failed and what it said.
base::Result<void> mustRun(const std::vector<std::string>& args) {
  std::string what = "systemctl --user " + joined(args);
  auto r = systemctl(args);
  if (!r) return base::Fail(base::Wrap(what, r.error()));
  if (WIFEXITED(r->status) && WEXITSTATUS(r->status) == 0) return base::Ok();
  std::string how = WIFEXITED(r->status)
                        ? base::Errorf("exit status {}", WEXITSTATUS(r->status)).message()
                        : base::Errorf("killed by signal {}", WTERMSIG(r->status)).message();
  std::string text = what + ": " + how;
  std::string_view rest = r->output;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    text += "\n" + base::text::ForTerminal(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  return base::Fail(text);
}

// Failures are someone else's to report (a unit that was never loaded).
void mayRun(const std::vector<std::string>& args) { (void)systemctl(args); }

base::Result<void> removeFile(const fs::path& p, bool all) {
  std::error_code ec;
  if (all) {
    fs::remove_all(p, ec);
  } else {
    fs::remove(p, ec);
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Fail(base::Errorf("remove {}: {}", p.string(), ec.message()));
  }
  return base::Ok();
}

std::string shown(const fs::path& p) { return base::text::ForTerminal(p.string()); }

// kelo, the local service when there is one, the tray shell, the help page
// and the tray icons, into their folders under the home folder.
base::Result<void> copyFiles(const Layout& l, const fs::path& localsvc, const fs::path& shell,
                             const fs::path& icons) {
  // Through /proc: the running file, even when a rebuild has since replaced
  // or removed the one at its path. Run from the installed copy, it is in place.
  if (!sameFile("/proc/self/exe", l.bin / "kelo")) {
    if (auto ok = copyInto("/proc/self/exe", l.bin, "kelo", 0755); !ok) {
      return base::Fail(base::Wrap("copy kelo", ok.error()));
    }
  }
  if (!localsvc.empty() && !sameFile(localsvc, l.bin / kLocalsvc)) {
    if (auto ok = copyInto(localsvc, l.bin, kLocalsvc, 0755); !ok) {
      return base::Fail(base::Wrap("copy kelo-localsvc", ok.error()));
    }
  }
  if (!sameFile(shell, l.lib / tray::kShellModule)) {
    if (auto ok = base::MakeDirs(l.lib, 0755); !ok) return ok;
    if (auto ok = copyInto(shell, l.lib, tray::kShellModule, 0644); !ok) {
      return base::Fail(base::Wrap("copy the tray shell", ok.error()));
    }
  }
  if (fs::path page = permissions::InputControlHelpPage();
      !page.empty() && !sameFile(page, l.share() / permissions::kInputControlHelpFile)) {
    if (auto ok = base::MakeDirs(l.share(), 0755); !ok) return ok;
    if (auto ok = copyInto(page, l.share(), permissions::kInputControlHelpFile, 0644); !ok) {
      return base::Fail(base::Wrap("copy the help page", ok.error()));
    }
  }
  if (icons.empty() || sameFile(icons, l.icons)) return base::Ok();
  if (auto ok = base::MakeDirs(l.icons, 0755); !ok) return ok;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(icons, ec)) {
    if (e.path().extension() != ".png" || !e.is_regular_file(ec)) continue;
    if (auto ok = copyInto(e.path(), l.icons, e.path().filename().string(), 0644); !ok) {
      return base::Fail(base::Wrap("copy icons", ok.error()));
    }
  }
  if (ec) return base::Fail(base::Errorf("read {}: {}", icons.string(), ec.message()));
  return base::Ok();
}

// What the service is handed: the deployment this install decided on, the
// settings in the unit's text and the secrets in a file only the user reads.
struct ServiceSettings {
  std::vector<std::pair<std::string, std::string>> plain, secret;
};

ServiceSettings serviceSettings(const Layout& l) {
  ServiceSettings s;
  s.plain.emplace_back("HOME", l.home.string());
  std::vector<const char*> names(std::begin(config::kDeploymentVariables),
                                 std::end(config::kDeploymentVariables));
  names.push_back(rt::kURLVariable);
  for (const char* name : names) {
    const char* v = std::getenv(name);
    // Unset or empty: the service falls back to the same built-in value.
    if (v == nullptr || *v == '\0') continue;
    (base::IsSecretVariable(name) ? s.secret : s.plain).emplace_back(name, v);
  }
  // Only the working folder's .env: the caller's environment holds no key for the service.
  std::string openAIKey = dotEnvValue(".env", "OPENAI_API_KEY");
  if (!openAIKey.empty()) s.secret.emplace_back("OPENAI_API_KEY", openAIKey);
  return s;
}

struct Written {
  std::vector<std::string> units;  // the local service's first
  ServiceSettings settings;
};

// Writes the units and the environment file, each owner-only from the start.
// Every text is made before any of them is touched, so a value that cannot be
// written leaves an earlier install's units and secrets as they were.
base::Result<Written> writeUnits(const Layout& l, bool localsvc) {
  Written w{{}, serviceSettings(l)};
  std::string envText;
  if (!w.settings.secret.empty()) {
    auto text = RenderEnvironmentFile(w.settings.secret);
    if (!text) return base::Fail(base::Wrap("write " + l.envFile.string(), text.error()));
    envText = std::move(*text);
  }
  ServiceUnit kelo{"Kelo push-to-talk dictation",
                   {(l.bin / "kelo").string(), "run"},
                   w.settings.plain,
                   envText.empty() ? "" : l.envFile.string(),
                   (l.logDir / "kelo.log").string(),
                   {}};
  if (localsvc) kelo.wants.push_back(l.localsvcUnit);
  auto keloText = RenderUnit(kelo);
  if (!keloText) {
    return base::Fail(base::Wrap("write " + l.keloUnitFile().string(), keloText.error()));
  }
  ServiceUnit svc{"Kelo local services",
                  {(l.bin / kLocalsvc).string()},
                  {{"HOME", l.home.string()}},
                  "",
                  (l.logDir / "kelo-localsvc.log").string(),
                  {}};
  auto svcText = RenderUnit(svc);
  if (localsvc && !svcText) {
    return base::Fail(base::Wrap("write " + l.localsvcUnitFile().string(), svcText.error()));
  }

  if (auto ok = base::MakeDirs(l.logDir, 0755); !ok) return base::Fail(ok.error());
  if (auto ok = base::MakeDirs(l.units, 0755); !ok) return base::Fail(ok.error());
  if (!envText.empty()) {
    if (auto ok = base::MakeDirs(l.envFile.parent_path(), 0700); !ok) return base::Fail(ok.error());
    if (auto ok = base::WriteFileAtomic(l.envFile, envText, 0600); !ok) {
      return base::Fail(ok.error());
    }
  }
  if (localsvc) {
    if (auto ok = base::WriteFileAtomic(l.localsvcUnitFile(), *svcText, 0600); !ok) {
      return base::Fail(ok.error());
    }
    w.units.push_back(l.localsvcUnit);
  } else if (std::error_code ec; fs::exists(l.localsvcUnitFile(), ec)) {
    // An earlier install ran the local service; this deployment does not.
    mayRun({"disable", "--now", l.localsvcUnit});
    if (auto ok = removeFile(l.localsvcUnitFile(), false); !ok) return base::Fail(ok.error());
    if (auto ok = removeFile(l.bin / kLocalsvc, false); !ok) return base::Fail(ok.error());
  }
  if (auto ok = base::WriteFileAtomic(l.keloUnitFile(), *keloText, 0600); !ok) {
    return base::Fail(ok.error());
  }
  w.units.push_back(l.keloUnit);
  // Only once no unit names it: an earlier install's secrets this one does not hand on.
  if (envText.empty()) {
    if (auto ok = removeFile(l.envFile, false); !ok) return base::Fail(ok.error());
  }
  return w;
}

std::string names(const std::vector<std::pair<std::string, std::string>>& vars) {
  std::string s;
  for (const auto& [name, value] : vars) s += (s.empty() ? "" : ", ") + name;
  return s;
}

}  // namespace

base::Result<void> installCommand() {
  auto l = layout();
  if (!l) return base::Fail(l.error());
  auto exe = runningExecutable();
  if (!exe) return base::Fail(exe.error());
  fs::path localsvc = usesLocalService() ? findLocalsvc(*exe) : fs::path();
  // Without it the service could not show its menu, and would fail each start.
  fs::path shell = tray::ShellModulePath();
  if (std::error_code ec; !fs::is_regular_file(shell, ec)) {
    return base::Fail("tray shell not found: " + shell.string());
  }

  if (auto ok = base::MakeDirs(l->bin, 0755); !ok) return ok;
  std::printf("Installing %s to %s…\n", localsvc.empty() ? "kelo" : "kelo and kelo-localsvc",
              shown(l->bin).c_str());
  std::fflush(stdout);
  if (auto ok = copyFiles(*l, localsvc, shell, tray::IconDir()); !ok) return ok;
  auto written = writeUnits(*l, !localsvc.empty());
  if (!written) return base::Fail(written.error());
  const std::vector<std::string>& units = written->units;

  if (auto ok = mustRun({"daemon-reload"}); !ok) return ok;
  std::vector<std::string> enable = {"enable"}, restart = {"restart"};
  enable.insert(enable.end(), units.begin(), units.end());
  restart.insert(restart.end(), units.begin(), units.end());
  if (auto ok = mustRun(enable); !ok) return ok;
  // A restart, not a start: an earlier copy may still be running.
  if (auto ok = mustRun(restart); !ok) return ok;

  std::printf("\n✓ Installed to %s\n", shown(l->bin / "kelo").c_str());
  std::printf("\nkelo starts with your desktop session, and again after a failure.\n");
  std::printf("  Unit:     %s\n", shown(l->keloUnitFile()).c_str());
  std::printf("  Settings: %s\n", names(written->settings.plain).c_str());
  if (!written->settings.secret.empty()) {
    std::printf("  Secrets:  %s, in %s (readable by you alone)\n",
                names(written->settings.secret).c_str(), shown(l->envFile).c_str());
  }
  if (!localsvc.empty()) {
    std::printf("  Local services: %s\n", shown(l->localsvcUnitFile()).c_str());
  }
  std::printf("  Status:   systemctl --user status %s\n", l->keloUnit.c_str());
  std::printf("  Log:      %s\n", shown(l->logDir / "kelo.log").c_str());
  return base::Ok();
}

base::Result<void> uninstallCommand() {
  auto l = layout();
  if (!l) return base::Fail(l.error());
  std::vector<std::string> units;
  std::error_code ec;
  for (const auto& [name, file] : {std::pair{l->keloUnit, l->keloUnitFile()},
                                   std::pair{l->localsvcUnit, l->localsvcUnitFile()}}) {
    if (fs::exists(file, ec)) units.push_back(name);
  }
  if (!units.empty()) {
    std::vector<std::string> disable = {"disable", "--now"};
    disable.insert(disable.end(), units.begin(), units.end());
    mayRun(disable);
    fs::remove(l->keloUnitFile(), ec);
    fs::remove(l->localsvcUnitFile(), ec);
    mayRun({"daemon-reload"});
  }
  for (const auto& p : {l->bin / "kelo", l->bin / kLocalsvc}) {
    if (auto ok = removeFile(p, false); !ok) return ok;
  }
  if (auto ok = removeFile(l->envFile, false); !ok) return ok;
  if (auto ok = removeFile(l->lib, true); !ok) return ok;
  if (auto ok = removeFile(l->icons, true); !ok) return ok;
  if (auto ok = removeFile(l->share() / permissions::kInputControlHelpFile, false); !ok) return ok;
  fs::remove(l->icons.parent_path(), ec);  // only when empty
  std::printf("Uninstalled.\n");
  return base::Ok();
}

}  // namespace app
