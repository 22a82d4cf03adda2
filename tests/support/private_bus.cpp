/*
 * Builds a throwaway home with its own dbus-daemon and, on request, a gnome-keyring-daemon. The
 * bus has to come first: startBus reads the address the daemon prints, and startKeyring hands it
 * to the keyring and to the helper that waits for it. Failures are returned as errors naming the
 * stage, and the destructor of the partly built object then clears up. Export comes after a
 * successful Start and gives the test process the same home and bus as the children.
 */
#include "support/private_bus.h"

#include <libsecret/secret.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace testsupport {
namespace {

namespace fs = std::filesystem;
constexpr std::chrono::milliseconds kStartTimeout = std::chrono::seconds(10);

std::string errnoText(int err) { return std::generic_category().message(err); }

// The test's environment with the session variables replaced.
ChildProcess::Options childOptions(const fs::path& scratch, const fs::path& home,
                                   const std::string& address) {
  ChildProcess::Options o;
  o.unsetEnv = {
      "DBUS_SESSION_BUS_ADDRESS", "DBUS_STARTER_ADDRESS",  "DBUS_STARTER_BUS_TYPE", "DISPLAY",
      "WAYLAND_DISPLAY",          "GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK"};
  o.env = {{"HOME", home.string()},
           {"XDG_DATA_HOME", (home / ".local" / "share").string()},
           {"XDG_CONFIG_HOME", (home / ".config").string()},
           {"XDG_CACHE_HOME", (home / ".cache").string()},
           {"XDG_RUNTIME_DIR", (scratch / "run").string()}};
  // The bus daemon is started with an empty address, since it has none yet; the keyring and the
  // waiter get the real one.
  if (!address.empty()) o.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", address);
  o.dieWithTest = true;
  return o;
}

}  // namespace

base::Result<std::unique_ptr<PrivateBus>> PrivateBus::Start(bool with_keyring) {
  // Owned from the start, so each early return below runs the destructor, which stops the daemons
  // already running and removes the scratch directory.
  std::unique_ptr<PrivateBus> b(new PrivateBus());
  std::string tmpl = (fs::temp_directory_path() / "kelo-bus-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards. If it fails,
  // scratch_ stays empty and the destructor deletes nothing.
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
    // The enclosing block closes the stream, and so flushes it, before dbus-daemon reads the file.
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
  // With --nofork the daemon remains our direct child, so bus_ controls the daemon itself.
  // --print-address=1 sends the address to standard output, where ReadLine picks it up.
  auto bus = ChildProcess::Spawn(
      {"dbus-daemon", "--config-file=" + conf.string(), "--nofork", "--print-address=1"},
      childOptions(scratch_, home_, ""));
  if (!bus) return base::Fail(bus.error());
  bus_ = std::move(*bus);
  // The configuration names only a directory to listen in; the daemon chooses the socket name, so
  // this line is the way to learn the full address.
  auto line = bus_->ReadLine(kStartTimeout);
  if (!line) return base::Fail("address: no answer in time");
  address_ = *line;
  return base::Ok();
}

// Needs address_ from startBus. The daemon's launch alone does not show that it is ready, so
// success here means that the secrets name has an owner on the bus.
base::Result<void> PrivateBus::startKeyring() {
  auto opts = childOptions(scratch_, home_, address_);
  opts.stdinPipe = true;
  opts.out = ChildProcess::Stream::Null;
  auto keyring = ChildProcess::Spawn(
      {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, opts);
  if (!keyring) return base::Fail(keyring.error());
  keyring_ = std::move(*keyring);
  // The empty password. It must be a line: input that ends at once counts as
  // no password, and then no login keyring is created.
  keyring_->Write("\n");
  keyring_->CloseStdin();

  // gdbus wait returns as soon as the name has an owner, or fails at its timeout.
  auto waitOpts = childOptions(scratch_, home_, address_);
  waitOpts.out = ChildProcess::Stream::Null;
  auto waiter = ChildProcess::Spawn(
      {"gdbus", "wait", "--session", "--timeout",
       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStartTimeout).count()),
       "org.freedesktop.secrets"},
      waitOpts);
  if (!waiter) return base::Fail(waiter.error());
  // gdbus gives up after 10 seconds and this wait after 15, so normally gdbus reports the timeout
  // itself through its exit status.
  auto status = (*waiter)->Wait(kStartTimeout + std::chrono::seconds(5));
  // Still running, killed by a signal and a non-zero exit all count as the service not appearing.
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return base::Fail("did not appear on the bus");
  }
  return base::Ok();
}

// Changes the environment of the whole process and overwrites existing values. Call it before
// libsecret or GDBus first connects to the session bus, since they keep that connection, and
// before other threads read the environment.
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
  // Reset by hand because members are destroyed only after this body, and both daemons should have
  // let go of their files before the scratch directory is removed.
  keyring_.reset();
  bus_.reset();
  if (!scratch_.empty()) {
    // The error code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }
}

}  // namespace testsupport
