#include "base/process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

extern char** environ;

namespace base {

Result<void> RunProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("exec: no program");
  std::vector<std::string> args = argv;
  std::vector<char*> ptrs;
  ptrs.reserve(args.size() + 1);
  for (auto& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  const std::string& prog = argv.front();
  pid_t pid = -1;
  int err = posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, ptrs.data(), environ);
  if (err != 0) {
    return Fail(Errorf("exec: {}: {}", prog, std::generic_category().message(err)));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return Fail(Errorf("wait for {}: {}", prog, std::generic_category().message(errno)));
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  if (WIFEXITED(status)) return Fail(Errorf("exit status {}", WEXITSTATUS(status)));
  return Fail(Errorf("{} killed by signal {}", prog, WTERMSIG(status)));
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
