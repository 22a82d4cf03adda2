// A child process for tests and benchmarks: spawned with its arguments and
// environment in a process group of its own, its output read line by line
// with a timeout, and the whole group ended when the object goes away, so a
// failing test leaves nothing running.
//
//   auto p = testsupport::ChildProcess::Spawn({"kelo-localsvc", "--port", "0"});
//   auto line = (*p)->ReadLine(10s);          // std::nullopt: timeout or end
//   int status = (*p)->Stop(SIGTERM, 10s);    // wait status
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/error.h"

namespace testsupport {

class ChildProcess {
 public:
  // Where a standard stream of the child goes.
  enum class Stream {
    Lines,    // a pipe read line by line (ReadLine / ReadErrLine)
    Null,     // /dev/null
    Inherit,  // the test's own
    File,     // a file, truncated (Options::stderrFile; standard error only)
  };

  struct Options {
    std::vector<std::pair<std::string, std::string>> env;  // set (or replaced) in the child
    std::vector<std::string> unsetEnv;                     // names removed in the child
    bool clearEnv = false;  // start from an empty environment instead of the test's
    // SIGTERM to the child when the spawning thread ends, so a daemon does not
    // outlive a test process that crashed. Spawn from the main thread.
    bool dieWithTest = false;
    Stream out = Stream::Lines;
    Stream err = Stream::Inherit;
    std::string errFile;
    bool stdinPipe = false;  // Write() and CloseStdin(); else stdin is /dev/null
    int displayFd = -1;      // >= 0: a pipe on this fd, read with ReadFd3Line()
  };

  // Runs args[0] (looked up in PATH when it has no slash).
  static base::Result<std::unique_ptr<ChildProcess>> Spawn(const std::vector<std::string>& args,
                                                           Options opts);
  static base::Result<std::unique_ptr<ChildProcess>> Spawn(const std::vector<std::string>& args) {
    return Spawn(args, Options{});
  }
  ~ChildProcess();  // Stop(SIGTERM, 5 s), then SIGKILL to the group
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // The next line of standard output (or error), without its line break;
  // empty once the timeout passes or the stream has ended.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  std::optional<std::string> ReadErrLine(std::chrono::milliseconds timeout);
  // The next line that starts with (or contains) text; lines before it are
  // consumed.
  std::optional<std::string> WaitLine(std::string_view prefix, std::chrono::milliseconds timeout);
  std::optional<std::string> WaitErrLine(std::string_view needle,
                                         std::chrono::milliseconds timeout);
  // A line the child writes on Options::displayFd.
  std::optional<std::string> ReadFdLine(std::chrono::milliseconds timeout);

  bool Write(std::string_view data);  // to standard input; false once it is closed
  void CloseStdin();

  // The wait status once the child has exited within timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Sends sig to the process group, waits up to grace, then SIGKILL; returns
  // the wait status. Later calls return the same status.
  int Stop(int sig = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Sends sig to the process group (SIGSTOP, SIGCONT, ...).
  bool Signal(int sig) const;

 private:
  ChildProcess() = default;
  void readLines(int fd, base::Channel<std::string>* ch);
  void reap(bool block);

  pid_t pid_ = -1;
  std::optional<int> status_;
  int in_ = -1;
  int fd3_ = -1;
  base::Channel<std::string> out_{4096};
  base::Channel<std::string> err_{4096};
  std::atomic<bool> stopping_{false};  // readers stop at the next quiet moment
  std::thread outReader_, errReader_;
};

// What a program run to its end gave: exit status (-1 when it did not exit
// within the wait, or was killed) and its two outputs, line by line.
struct RunOutcome {
  int status = -1;
  std::string out, err;
};
// Runs args with exactly env (nothing of the test's own), waiting up to wait
// for its output to end and as long again for its exit.
RunOutcome RunToEnd(const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env,
                    std::chrono::milliseconds wait);

}  // namespace testsupport
