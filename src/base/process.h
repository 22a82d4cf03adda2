// Running another program: no shell, the arguments passed as they are. A
// child gets only descriptors 0-2, default signal handling, and our
// environment without the secrets we read.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Starts argv[0] (looked up on PATH) in a process group of its own and
// returns its pid without waiting for it to end: a browser or settings
// window may stay open for hours. A program that cannot start or ends with a
// failure within grace is the error ("exec: PROG: reason", "exit status N",
// "PROG killed by signal N"); one that fails later is logged. It is reaped
// when it ends, never left a zombie.
Result<pid_t> StartProgram(const std::vector<std::string>& argv,
                           std::chrono::milliseconds grace = std::chrono::seconds(1));

// Whether an environment variable carries a secret that no child may see.
bool IsSecretVariable(std::string_view name);

// Our environment as "NAME=value" entries, without the secret variables.
std::vector<std::string> ChildEnvironment();

// Whether an executable of that name is on PATH.
bool OnPath(const std::string& prog);

// Raises this process's soft limit of open descriptors to its hard limit
// (at most 65536, so a child that closes every descriptor up to the limit
// stays quick). Nothing of ours uses select(), which a descriptor past 1024
// would break.
void RaiseOpenFileLimit();

}  // namespace base
