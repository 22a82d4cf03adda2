// Runs kelo-localsvc as a child process for tests and benchmarks: starts it,
// learns its URL from the first line it prints, and reads its log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/error.h"

namespace localsvc {

class Child {
 public:
  // Starts binary with args (for example {"--port", "0", "--script", f}) and
  // waits up to `ready` for "listening on ws://127.0.0.1:PORT/v2".
  static base::Result<std::unique_ptr<Child>> Start(
      const std::string& binary, const std::vector<std::string>& args,
      std::chrono::milliseconds ready = std::chrono::seconds(30));
  ~Child();  // Stop()

  const std::string& URL() const { return url_; }  // ws://127.0.0.1:PORT/v2
  int Port() const { return port_; }

  // The next log line (standard error) that contains needle, waiting at most
  // timeout; lines before it are consumed.
  std::optional<std::string> WaitForLog(std::string_view needle, std::chrono::milliseconds timeout);

  pid_t Pid() const { return pid_; }

  // Sends SIGTERM and waits for the exit; returns the wait status. A child
  // still running after killAfter is killed with SIGKILL. Later calls return
  // the same status.
  int Stop(std::chrono::milliseconds killAfter = std::chrono::seconds(60));

 private:
  Child() = default;
  pid_t pid_ = -1;
  int status_ = 0;
  std::string url_;
  int port_ = 0;
  base::Channel<std::string> out_{64};
  base::Channel<std::string> log_{4096};
  std::thread outReader_, logReader_;
};

}  // namespace localsvc
