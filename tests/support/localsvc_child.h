// Runs kelo-localsvc as a child process for tests and benchmarks: starts it,
// learns its URL from the first line it prints, and reads its log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/child_process.h"

namespace localsvc {

class Child {
 public:
  // Starts binary with args (for example {"--port", "0", "--script", f}) and
  // waits up to `ready` for "listening on ws://127.0.0.1:PORT/v2".
  static base::Result<std::unique_ptr<Child>> Start(
      const std::string& binary, const std::vector<std::string>& args,
      std::chrono::milliseconds ready = std::chrono::seconds(30));

  const std::string& URL() const { return url_; }  // ws://127.0.0.1:PORT/v2
  int Port() const { return port_; }

  // The next log line (standard error) that contains needle, waiting at most
  // timeout; lines before it are consumed.
  std::optional<std::string> WaitForLog(std::string_view needle,
                                        std::chrono::milliseconds timeout) {
    return process_->WaitErrLine(needle, timeout);
  }

  // Waits until the recogniser has its first decoder (or failed to build it),
  // which takes longer the busier the machine: a test that times the first
  // stream waits for this first. Not for a scripted service.
  bool WaitRecogniser(std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    return WaitForLog("recogniser: ", timeout).has_value();
  }

  pid_t Pid() const { return process_->Pid(); }

  // The log lines not yet consumed, for a failure message.
  std::string UnreadLog() {
    std::string log;
    while (auto l = process_->ReadErrLine(std::chrono::milliseconds(0))) log += *l + "\n";
    return log;
  }

  // Sends SIGTERM and waits for the exit; returns the wait status. A child
  // still running after killAfter is killed with SIGKILL. Later calls return
  // the same status.
  int Stop(std::chrono::milliseconds killAfter = std::chrono::seconds(60)) {
    return process_->Stop(SIGTERM, killAfter);
  }

 private:
  Child() = default;
  std::unique_ptr<testsupport::ChildProcess> process_;
  std::string url_;
  int port_ = 0;
};

}  // namespace localsvc
