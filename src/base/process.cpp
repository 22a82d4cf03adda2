#include "base/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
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

// Starts argv in a group of its own, with descriptors 0-2 only (no socket,
// pipe or file of ours reaches a browser), our secrets left out of its
// environment, and default signal handling whatever this thread blocks or
// ignores.
Result<pid_t> spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("exec: no program");
  CStrings args(argv);
  CStrings env(ChildEnvironment());
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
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

Result<pid_t> StartProgram(const std::vector<std::string>& argv, std::chrono::milliseconds grace) {
  auto pid = spawn(argv);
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

void RaiseOpenFileLimit() {
  constexpr rlim_t kMost = 65536;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t want = lim.rlim_max == RLIM_INFINITY ? kMost : std::min(lim.rlim_max, kMost);
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= want) return;
  lim.rlim_cur = want;
  static_cast<void>(setrlimit(RLIMIT_NOFILE, &lim));
}

}  // namespace base
