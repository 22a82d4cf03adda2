// A child process whose standard output arrives line by line, for
// whole-program tests and benchmarks. Its standard error goes to a file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"

namespace e2e {

class LineProcess {
 public:
  // Runs binary with args; env entries ("NAME=value") are set in the child.
  LineProcess(const std::string& binary, const std::vector<std::string>& args,
              const std::vector<std::pair<std::string, std::string>>& env,
              const std::string& errFile) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      if (FILE* e = std::fopen(errFile.c_str(), "w")) dup2(fileno(e), 2);
      for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(binary.c_str())};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      return;
    }
    reader_ = std::thread([this, fd = fds[0]] {
      std::string buf;
      char c;
      while (read(fd, &c, 1) == 1) {
        if (c == '\n') {
          lines_.Send(buf);
          buf.clear();
        } else {
          buf.push_back(c);
        }
      }
      if (!buf.empty()) lines_.Send(buf);
      close(fd);
      lines_.Close();
    });
  }
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  ~LineProcess() {
    Stop();
    if (reader_.joinable()) reader_.join();
  }

  // SIGINT, as the user stops it, then reaps it.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGINT);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  pid_t Pid() const { return pid_; }

  // The next line starting with prefix, within timeout; every line read is
  // kept in printed().
  std::optional<std::string> WaitLine(const std::string& prefix,
                                      std::chrono::milliseconds timeout) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
    while (auto l = lines_.Receive(ctx)) {
      printed_ += *l + "\n";
      if (l->rfind(prefix, 0) == 0) {
        cancel();
        return l;
      }
    }
    cancel();
    return std::nullopt;
  }
  const std::string& printed() const { return printed_; }

 private:
  pid_t pid_ = -1;
  base::Channel<std::string> lines_{1024};
  std::thread reader_;
  std::string printed_;
};

}  // namespace e2e
