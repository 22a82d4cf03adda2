// For tests: a bare X server of our own, started with some extensions left
// out, to see how the X11 layers fail without them.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace testsupport {

class Xvfb {
 public:
  // Starts Xvfb without the named extensions ("XTEST", "XInputExtension").
  explicit Xvfb(const std::vector<std::string>& disabled) {
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp"};
    for (const auto& e : disabled) {
      args.push_back("-extension");
      args.push_back(e);
    }
    ChildProcess::Options opts;
    opts.out = ChildProcess::Stream::Null;
    opts.err = ChildProcess::Stream::Null;
    opts.displayFd = 3;
    auto p = ChildProcess::Spawn(args, opts);
    if (!p) return;
    process_ = std::move(*p);
    if (auto num = process_->ReadFdLine(std::chrono::seconds(10)); num && !num->empty()) {
      display_ = ":" + *num;
    }
  }
  const std::string& display() const { return display_; }  // "" when it did not start

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string display_;
};

}  // namespace testsupport
