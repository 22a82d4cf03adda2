#include "auth/browser.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace auth {

base::Result<void> openBrowser(const std::string& url) {
  std::string prog = "xdg-open";
  std::string arg = url;
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = -1;
  int err = posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ);
  if (err != 0) {
    return base::Fail(base::Errorf("exec: xdg-open: {}", std::generic_category().message(err)));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return base::Fail(
          base::Errorf("wait for xdg-open: {}", std::generic_category().message(errno)));
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return base::Ok();
  if (WIFEXITED(status)) return base::Fail(base::Errorf("exit status {}", WEXITSTATUS(status)));
  return base::Fail(base::Errorf("xdg-open killed by signal {}", WTERMSIG(status)));
}

}  // namespace auth
