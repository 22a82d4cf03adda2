// Running another program: no shell, the arguments passed as they are.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace base {

// Runs argv[0] (looked up on PATH) with the arguments and waits for it.
// Errors: "exec: PROG: reason" when it cannot start, "exit status N",
// "PROG killed by signal N".
Result<void> RunProgram(const std::vector<std::string>& argv);

// Whether an executable of that name is on PATH.
bool OnPath(const std::string& prog);

}  // namespace base
