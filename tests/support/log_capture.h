// The process log, in a file of the test's own, for tests that check the
// lines a component writes. One at a time: the log is process-wide.
#pragma once

#include <cstdio>
#include <string>

#include "base/log.h"

namespace testsupport {

class LogCapture {
 public:
  LogCapture() : f_(std::tmpfile()) { base::SetLogOutput(f_); }
  ~LogCapture() {
    base::SetLogOutput(stderr);
    std::fclose(f_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string Text() {
    std::fflush(f_);
    std::rewind(f_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) out.append(buf, n);
    std::fseek(f_, 0, SEEK_END);
    return out;
  }

  // Whether a line contains text.
  bool Has(const std::string& text) { return Text().find(text) != std::string::npos; }

 private:
  std::FILE* f_;
};

}  // namespace testsupport
