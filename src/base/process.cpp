/*
 * Starts child programs and reports how they ended. Spawn does the launching for the three
 * runners: StartProgram leaves the child running after a short grace period, RunCaptured collects
 * its output, and RunWithInput feeds it data. Each child leads its own process group, which lets
 * the runners kill it on timeout together with whatever it started there. Raw wait statuses become
 * errors through outcome, except in RunCaptured, which hands the status to its caller. The
 * remaining functions filter the environment, search PATH and raise the open file limit.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/log.h"

extern char** environ;

namespace base {

namespace {

// A NULL-terminated array of pointers into strings it owns.
struct CStrings {
  // ptrs points into these strings, so items must not change once the constructor has run.
  std::vector<std::string> items;
  std::vector<char*> ptrs;
  explicit CStrings(std::vector<std::string> v) : items(std::move(v)) {
    ptrs.reserve(items.size() + 1);
    for (auto& s : items) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
};

std::string errnoText(int err) { return std::generic_category().message(err); }

Result<void> outcome(const std::string& prog, int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  // This text lacks the program's name while the signal text below starts with it; RunWithInput
  // evens that out.
  if (WIFEXITED(status)) return Fail(Errorf("exit status {}", WEXITSTATUS(status)));
  return Fail(Errorf("{} killed by signal {}", prog, WTERMSIG(status)));
}

int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;  // not ours to wait for after all
  }
  return status;
}

}  // namespace

// No socket, pipe or file of ours reaches a browser, and whatever this thread
// blocks or ignores, the child starts with the defaults.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const ChildStreams& streams) {
  if (argv.empty()) return Fail("exec: no program");
  CStrings args(argv);
  CStrings env(ChildEnvironment());
  // File actions run in the child in the order added, so the closefrom must stay last: the
  // descriptors being duplicated have to be open until then. A stream left at a negative number is
  // inherited.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (streams.input >= 0) {
    posix_spawn_file_actions_adddup2(&fa, streams.input, 0);
  } else if (streams.nullInput) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (streams.output >= 0) posix_spawn_file_actions_adddup2(&fa, streams.output, 1);
  if (streams.errors >= 0) posix_spawn_file_actions_adddup2(&fa, streams.errors, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // SETPGROUP with group 0 makes the child's pid its group id as well, and the kill(-pid) calls
  // further down rely on that.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigdefault(&attr, &defaults);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself rather than setting errno.
  int err = posix_spawnp(&pid, args.ptrs[0], &fa, &attr, args.ptrs.data(), env.ptrs.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) return Fail(Errorf("exec: {}: {}", argv.front(), errnoText(err)));
  return pid;
}

// A failure within grace is returned; a later one can only be logged. With a grace of 500 ms, exit
// status 1 after 20 ms gives an error, while after 3 s the caller already has the pid and the log
// gets the line. A clean early exit also returns the pid, though that process has been reaped.
Result<pid_t> StartProgram(const std::vector<std::string>& argv, std::chrono::milliseconds grace) {
  auto pid = Spawn(argv);
  if (!pid) return pid;
  struct Watch {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<int> status;
    bool answered = false;  // the caller has its answer; later news is logged
  };
  // Shared, because the detached thread may outlive this call by as long as the child runs.
  auto w = std::make_shared<Watch>();
  std::thread([w, prog = argv.front(), p = *pid] {
    int status = waitFor(p);
    std::lock_guard<std::mutex> l(w->mu);
    w->status = status;
    w->cv.notify_all();
    if (!w->answered) return;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      Logf("{}: exit status {}", prog, WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      Logf("{} killed by signal {}", prog, WTERMSIG(status));
    }
  }).detach();
  std::unique_lock<std::mutex> l(w->mu);
  w->cv.wait_for(l, grace, [&] { return w->status.has_value(); });
  // Set under the lock that wait_for took back, so the thread either stored its status before this
  // point or sees answered and logs: no failure is both returned and logged.
  w->answered = true;
  if (w->status) {
    if (auto r = outcome(argv.front(), *w->status); !r) return Fail(r.error());
  }
  return *pid;
}

Result<Captured> RunCaptured(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                             size_t maxBytes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe: " + errnoText(errno));
  // Both output streams share one pipe. Our copy of the write end is closed right after, or read
  // would never report the end.
  auto pid = Spawn(argv, {true, fds[1], fds[1]});
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return Fail(pid.error());
  }
  Captured c;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool late = false;
  char buf[4096];
  // Until every writer is gone: the program and anything it left running.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      late = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // The cap keeps the cast to int in range for long limits; a wait that runs out just goes round
    // to the deadline check.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) continue;
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Output past maxBytes is read and dropped, so the child never blocks on a full pipe. With
    // maxBytes 5000 and two reads of 4096, the second adds 904 bytes.
    if (c.output.size() < maxBytes) {
      c.output.append(buf, std::min(static_cast<size_t>(got), maxBytes - c.output.size()));
    }
  }
  ::close(fds[0]);
  // The kill comes before waitpid, which would otherwise wait for a program that is still running.
  if (late) ::kill(-*pid, SIGKILL);
  while (waitpid(*pid, &c.status, 0) < 0) {
    if (errno != EINTR) return Fail(Errorf("wait for {}: {}", argv.front(), errnoText(errno)));
  }
  if (late) return Fail(Errorf("{}: no end within {}", argv.front(), FormatDuration(limit)));
  return c;
}

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Never negative, since poll takes a negative timeout as forever. Less than a millisecond counts
// as 0.
int msLeft(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The first line of what a child wrote on standard error, made safe to show.
std::string firstLine(int fd) {
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n <= 0) return "";
  std::string_view s(buf, static_cast<size_t>(n));
  s = s.substr(0, s.find('\n'));
  std::string out;
  // The unsigned cast keeps bytes from 0x80 up, as in UTF-8 text; as negative chars they would be
  // blanked too.
  for (char c : s) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  return out;
}

}  // namespace

Result<void> RunWithInput(const std::vector<std::string>& argv, std::string_view input,
                          std::chrono::milliseconds timeout) {
  // A socket, not a pipe: a child that ends without reading must give us
  // EPIPE, not a SIGPIPE that ends this process.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return Fail(Errorf("socketpair: {}", errnoText(errno)));
  }
  Fd ours(sv[0]), theirs(sv[1]);
  int ep[2];
  if (::pipe2(ep, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", errnoText(errno)));
  Fd errRead(ep[0]), errWrite(ep[1]);
  Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  auto pid = Spawn(
      argv, {.nullInput = false, .output = null.fd, .errors = errWrite.fd, .input = theirs.fd});
  // With our copy of the child's end closed, sending fails once no process holds it, instead of
  // filling a buffer nobody reads.
  theirs.reset();
  errWrite.reset();
  null.reset();
  if (!pid) return Fail(pid.error());
  ::fcntl(errRead.fd, F_SETFL, O_NONBLOCK);

  const auto until = std::chrono::steady_clock::now() + timeout;
  const std::string& prog = argv.front();
  size_t sent = 0;
  while (sent < input.size()) {
    pollfd p{ours.fd, POLLOUT, 0};
    int r = ::poll(&p, 1, msLeft(until));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // the timeout: judged below
    ssize_t n =
        ::send(ours.fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) break;  // it stopped reading; its status tells why
    sent += static_cast<size_t>(n);
  }
  // Closing our end is how a child that reads to the end of its input learns there is no more.
  ours.reset();

  int status = 0;
  while (true) {
    // waitpid has no timeout, hence WNOHANG and a 5 ms sleep; 0 means still running.
    pid_t w = ::waitpid(*pid, &status, WNOHANG);
    if (w == *pid) break;
    if (w < 0 && errno != EINTR) return Fail(Errorf("{}: wait: {}", prog, errnoText(errno)));
    if (msLeft(until) == 0) {
      ::kill(-*pid, SIGKILL);
      waitFor(*pid);
      return Fail(Errorf("{}: no answer within {}", prog, FormatDuration(timeout)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (auto r = outcome(prog, status); !r) {
    std::string line = firstLine(errRead.fd);
    std::string msg = r.error().message();
    // Gives "tool: exit status 3", but leaves "tool killed by signal 9" without a second name.
    if (msg.rfind(prog, 0) != 0) msg = prog + ": " + msg;
    return Fail(line.empty() ? msg : msg + ": " + line);
  }
  // Checked after the status, because a failing exit explains a short send better. This catches a
  // child that exits with 0 before taking everything.
  if (sent < input.size())
    return Fail(Errorf("{}: took only {} of {} bytes", prog, sent, input.size()));
  return Ok();
}

// Matches whole names, case included, so a new secret variable stays out of child processes only
// once it is listed here.
bool IsSecretVariable(std::string_view name) {
  static constexpr std::string_view kSecrets[] = {
      "OPENAI_API_KEY",    "TALVERN_API_KEY",        "KELO_WORKOS_CLIENT_SECRET",
      "KELO_LOCALSVC_KEY", "KELO_LOCALSVC_CHAT_KEY", "KELO_LOCALSVC_CLIENT_SECRET",
  };
  for (auto s : kSecrets) {
    if (name == s) return true;
  }
  return false;
}

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (IsSecretVariable(kv.substr(0, kv.find('=')))) continue;
    env.emplace_back(kv);
  }
  return env;
}

// Names containing a slash give false, as they bypass the PATH search. An empty entry means the
// current folder: "/usr/bin::/bin" tries /usr/bin, then ".", then /bin.
bool OnPath(const std::string& prog) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || prog.empty() || prog.find('/') != std::string::npos) return false;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string file = std::string(dir.empty() ? std::string_view(".") : dir) + "/" + prog;
    if (access(file.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

void RaiseOpenFileLimit() {
  constexpr rlim_t kMost = 65536;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  // A hard limit of 4096 gives 4096, one of 524288 gives 65536. The soft limit is never lowered,
  // and a failed setrlimit leaves things as they were.
  rlim_t want = lim.rlim_max == RLIM_INFINITY ? kMost : std::min(lim.rlim_max, kMost);
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= want) return;
  lim.rlim_cur = want;
  static_cast<void>(setrlimit(RLIMIT_NOFILE, &lim));
}

}  // namespace base
