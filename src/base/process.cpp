#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (streams.nullInput) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (streams.output >= 0) posix_spawn_file_actions_adddup2(&fa, streams.output, 1);
  if (streams.errors >= 0) posix_spawn_file_actions_adddup2(&fa, streams.errors, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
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
  int err = posix_spawnp(&pid, args.ptrs[0], &fa, &attr, args.ptrs.data(), env.ptrs.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) return Fail(Errorf("exec: {}: {}", argv.front(), errnoText(err)));
  return pid;
}

Result<pid_t> StartProgram(const std::vector<std::string>& argv, std::chrono::milliseconds grace) {
  auto pid = Spawn(argv);
  if (!pid) return pid;
  struct Watch {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<int> status;
    bool answered = false;  // the caller has its answer; later news is logged
  };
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
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) continue;
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (c.output.size() < maxBytes) {
      c.output.append(buf, std::min(static_cast<size_t>(got), maxBytes - c.output.size()));
    }
  }
  ::close(fds[0]);
  if (late) ::kill(-*pid, SIGKILL);
  while (waitpid(*pid, &c.status, 0) < 0) {
    if (errno != EINTR) return Fail(Errorf("wait for {}: {}", argv.front(), errnoText(errno)));
  }
  if (late) return Fail(Errorf("{}: no end within {}", argv.front(), FormatDuration(limit)));
  return c;
}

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

}  // namespace base
