#include "app/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/text.h"

namespace app {

namespace {

std::string errnoText(int err) { return std::strerror(err); }

// The folder of the lock file. The fallback lies in a folder that others can
// write into, so it is a folder of this user's own that only they can use.
base::Result<std::string> lockDir() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') return run;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir =
      std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/kelo-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::Errorf("create {}: {}", dir, errnoText(errno)));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return base::Fail(base::Errorf("check {}: {}", dir, errnoText(errno)));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return base::Fail(
        base::Errorf("{} is not a folder of this user's own; set XDG_RUNTIME_DIR", dir));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return base::Fail(base::Errorf("chmod {}: {}", dir, errnoText(errno)));
  }
  return dir;
}

// "pid 1234, kelo debug" from the holder's lock file, made safe to print.
std::string describeHolder(int fd) {
  char buf[256];
  // The holder writes its line just after it takes the lock.
  for (int attempt = 0; attempt < 50; ++attempt) {
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n > 0) {
      std::string_view text(buf, static_cast<size_t>(n));
      if (auto nl = text.find('\n'); nl != std::string_view::npos) {
        std::string_view first = text.substr(0, nl);
        size_t sp = first.find(' ');
        std::string_view pid = first.substr(0, sp);
        std::string_view command = sp == std::string_view::npos ? "" : first.substr(sp + 1);
        return "pid " + base::text::ForTerminal(pid) + ", " + base::text::ForTerminal(command);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "pid unknown";
}

}  // namespace

base::Result<std::unique_ptr<InstanceLock>> InstanceLock::Acquire(const std::string& command) {
  auto dir = lockDir();
  if (!dir) return base::Fail(base::Wrap("lock", dir.error()));
  std::string path = *dir + "/kelo.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::Errorf("lock: open {}: {}", path, errnoText(errno)));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    std::string holder = err == EWOULDBLOCK ? describeHolder(fd) : "";
    ::close(fd);
    if (err != EWOULDBLOCK) {
      return base::Fail(base::Errorf("lock: {}: {}", path, errnoText(err)));
    }
    return base::Fail(
        base::Errorf("kelo is already running ({}); stop it before starting another", holder));
  }
  std::string line = std::to_string(::getpid()) + " kelo " + command + "\n";
  // Only the description that a second start shows depends on this.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, line.data(), line.size(), 0);
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

InstanceLock::~InstanceLock() { ::close(fd_); }

std::function<base::Result<void>()> Alone(std::string command,
                                          std::function<base::Result<void>()> action) {
  return [command = std::move(command), action = std::move(action)]() -> base::Result<void> {
    auto lock = InstanceLock::Acquire(command);
    if (!lock) return base::Fail(lock.error());
    return action();
  };
}

}  // namespace app
