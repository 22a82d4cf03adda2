// The real kelo (or the key driver) as a child process whose standard output
// is read line by line, for whole-program tests and benchmarks. Its standard
// error goes to a file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"

namespace e2e {

class LineProcess {
 public:
  // Runs binary with args; env entries are set in the child.
  LineProcess(const std::string& binary, const std::vector<std::string>& args,
              const std::vector<std::pair<std::string, std::string>>& env,
              const std::string& errFile) {
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::ChildProcess::Options opts;
    opts.env = env;
    opts.err = testsupport::ChildProcess::Stream::File;
    opts.errFile = errFile;
    if (auto p = testsupport::ChildProcess::Spawn(argv, opts)) process_ = std::move(*p);
  }

  // SIGINT, as the user stops it, then reaps it.
  void Stop() {
    if (process_) process_->Stop(SIGINT, std::chrono::seconds(30));
  }

  pid_t Pid() const { return process_ ? process_->Pid() : -1; }

  // The next line starting with prefix, within timeout; every line read is
  // kept in printed().
  std::optional<std::string> WaitLine(const std::string& prefix,
                                      std::chrono::milliseconds timeout) {
    if (!process_) return std::nullopt;
    auto until = std::chrono::steady_clock::now() + timeout;
    while (auto l = process_->ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(
               until - std::chrono::steady_clock::now()))) {
      printed_ += *l + "\n";
      if (l->rfind(prefix, 0) == 0) return l;
    }
    return std::nullopt;
  }
  const std::string& printed() const { return printed_; }

 private:
  std::unique_ptr<testsupport::ChildProcess> process_;
  std::string printed_;
};

}  // namespace e2e
