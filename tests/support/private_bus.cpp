#include "keychain/private_bus.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

extern char** environ;

namespace keychain::testing {
namespace {

namespace fs = std::filesystem;
constexpr int kStartTimeoutMs = 10000;

std::string errnoText(int err) { return std::generic_category().message(err); }

// The parent's environment with the session variables replaced.
std::vector<std::string> childEnv(const fs::path& scratch, const fs::path& home,
                                  const std::string& address) {
  static const char* drop[] = {"DBUS_SESSION_BUS_ADDRESS",
                               "DBUS_STARTER_ADDRESS",
                               "DBUS_STARTER_BUS_TYPE",
                               "HOME",
                               "XDG_DATA_HOME",
                               "XDG_CONFIG_HOME",
                               "XDG_CACHE_HOME",
                               "XDG_RUNTIME_DIR",
                               "DISPLAY",
                               "WAYLAND_DISPLAY",
                               "GNOME_KEYRING_CONTROL",
                               "SSH_AUTH_SOCK"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    bool keep = true;
    for (const char* d : drop) {
      size_t n = std::strlen(d);
      if (v.size() > n && v.substr(0, n) == d && v[n] == '=') keep = false;
    }
    if (keep) env.emplace_back(v);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_DATA_HOME=" + (home / ".local" / "share").string());
  env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
  env.push_back("XDG_RUNTIME_DIR=" + (scratch / "run").string());
  if (!address.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
  return env;
}

std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts argv[0] (looked up in PATH) with the given descriptors as its
// standard input and output; it gets SIGTERM if this process dies.
base::Result<pid_t> spawn(std::vector<std::string> argv, std::vector<std::string> env, int in_fd,
                          int out_fd) {
  auto args = cstrings(argv);
  auto envp = cstrings(env);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return base::Fail(base::Errorf("fork: {}", errnoText(errno)));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(126);
    if (in_fd >= 0) ::dup2(in_fd, 0);
    if (out_fd >= 0) ::dup2(out_fd, 1);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Waits up to timeout_ms for pid to end; true when it did (and was reaped).
bool waitExit(pid_t pid, int timeout_ms, int* status) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    ::close(pidfd);
    if (r == 0) return false;
  }
  while (::waitpid(pid, status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  int status = 0;
  ::kill(pid, SIGTERM);
  if (!waitExit(pid, 5000, &status)) {
    ::kill(pid, SIGKILL);
    waitExit(pid, 5000, &status);
  }
  pid = -1;
}

// One line from fd, waiting at most timeout_ms in total.
base::Result<std::string> readLine(int fd, int timeout_ms) {
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return base::Fail("no answer in time");
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return base::Fail("closed before a whole line");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

base::Result<std::unique_ptr<PrivateBus>> PrivateBus::Start(bool with_keyring) {
  std::unique_ptr<PrivateBus> b(new PrivateBus());
  std::string tmpl = (fs::temp_directory_path() / "kelo-bus-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr)
    return base::Fail(base::Errorf("mkdtemp: {}", errnoText(errno)));
  b->scratch_ = tmpl;
  b->home_ = b->scratch_ / "home";
  for (const fs::path& d : {b->home_ / ".local" / "share", b->home_ / ".config",
                            b->home_ / ".cache", b->scratch_ / "run"}) {
    std::error_code ec;
    fs::create_directories(d, ec);
    if (ec) return base::Fail(base::Errorf("create {}: {}", d.string(), ec.message()));
  }
  ::chmod((b->scratch_ / "run").c_str(), 0700);

  if (auto st = b->startBus(); !st) return base::Fail(base::Wrap("dbus-daemon", st.error()));
  if (with_keyring) {
    if (auto st = b->startKeyring(); !st)
      return base::Fail(base::Wrap("gnome-keyring-daemon", st.error()));
  }
  return b;
}

base::Result<void> PrivateBus::startBus() {
  // Only what the test starts runs on this bus: no service files, so nothing
  // is activated on demand behind the test's back.
  fs::path conf = scratch_ / "bus.conf";
  {
    std::ofstream f(conf);
    f << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:dir="
      << scratch_.string()
      << "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
    if (!f) return base::Fail(base::Errorf("write {}", conf.string()));
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::Errorf("pipe: {}", errnoText(errno)));
  auto pid =
      spawn({"dbus-daemon", "--config-file=" + conf.string(), "--nofork", "--print-address=1"},
            childEnv(scratch_, home_, ""), -1, fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return base::Fail(pid.error());
  }
  bus_pid_ = *pid;
  auto line = readLine(fds[0], kStartTimeoutMs);
  ::close(fds[0]);
  if (!line) return base::Fail(base::Wrap("address", line.error()));
  address_ = *line;
  return base::Ok();
}

base::Result<void> PrivateBus::startKeyring() {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return base::Fail(base::Errorf("pipe: {}", errnoText(errno)));
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto env = childEnv(scratch_, home_, address_);
  auto pid = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                   env, in[0], devnull);
  ::close(in[0]);
  // The empty password. It must be a line: input that ends at once counts as
  // no password, and then no login keyring is created.
  (void)!::write(in[1], "\n", 1);
  ::close(in[1]);
  if (devnull >= 0) ::close(devnull);
  if (!pid) return base::Fail(pid.error());
  keyring_pid_ = *pid;

  // gdbus wait returns as soon as the name has an owner, or fails at its timeout.
  auto waiter = spawn({"gdbus", "wait", "--session", "--timeout",
                       std::to_string(kStartTimeoutMs / 1000), "org.freedesktop.secrets"},
                      env, -1, -1);
  if (!waiter) return base::Fail(waiter.error());
  int status = 0;
  if (!waitExit(*waiter, kStartTimeoutMs + 5000, &status) || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    pid_t w = *waiter;
    stop(w);
    return base::Fail("did not appear on the bus");
  }
  return base::Ok();
}

void PrivateBus::Export() const {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home_ / ".local" / "share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home_ / ".cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (scratch_ / "run").c_str(), 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
}

PrivateBus::~PrivateBus() {
  // libsecret keeps one service proxy per process; drop it so the next bus
  // gets a fresh one.
  secret_service_disconnect();
  stop(keyring_pid_);
  stop(bus_pid_);
  if (!scratch_.empty()) {
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }
}

}  // namespace keychain::testing
