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

// Where a child's standard streams come from and go; by default ours.
struct ChildStreams {
  bool nullInput = false;  // standard input from /dev/null
  int output = -1;         // a descriptor for standard output, or -1
  int errors = -1;         // a descriptor for standard error, or -1
  int input = -1;          // a descriptor for standard input, or -1
};

// Starts argv[0] (looked up on PATH) in a process group of its own, with
// descriptors 0-2 only, our environment without the secrets, default signal
// handling and no signal blocked, and returns its pid for the caller to wait
// for. "exec: PROG: reason" when it cannot start.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const ChildStreams& streams = {});

struct Captured {
  int status = 0;  // wait status
  std::string output;
};

// Runs argv to its end, standard input from /dev/null and standard output and
// error captured together (the first maxBytes). One that has not ended within
// limit is killed with its group and is the error "PROG: no end within 1m30s".
Result<Captured> RunCaptured(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                             size_t maxBytes = 64 << 10);

// Starts argv[0] (looked up on PATH) in a process group of its own and
// returns its pid without waiting for it to end: a browser or settings
// window may stay open for hours. A program that cannot start or ends with a
// failure within grace is the error ("exec: PROG: reason", "exit status N",
// "PROG killed by signal N"); one that fails later is logged. It is reaped
// when it ends, never left a zombie.
Result<pid_t> StartProgram(const std::vector<std::string>& argv,
                           std::chrono::milliseconds grace = std::chrono::seconds(1));

// Runs argv with input on its standard input (never in its arguments, where
// every user of the machine can read them) and waits up to timeout for it to
// end; its output is discarded. For a program that forks to stay behind (a
// clipboard owner) only the first process is waited for. A failure adds the
// first line it wrote on standard error: "PROG: exit status N: line"; one
// still running at the timeout is killed ("PROG: no answer within 5s").
Result<void> RunWithInput(const std::vector<std::string>& argv, std::string_view input,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5));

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
