// Drives a kelo-testwin process from a test: start it, focus its fields, and
// read what they contain. The contents come over a pipe from the window
// itself, so they do not depend on the typing or accessibility code under test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "support/child_process.h"

namespace testsupport {

class TestWindow {
 public:
  // Starts the window (on $DISPLAY) and waits until it is mapped and active.
  static base::Result<std::unique_ptr<TestWindow>> Create(
      const std::string& title = "kelo-testwin");
  ~TestWindow();  // closes the window and reaps the process

  bool FocusEntry();
  bool FocusView();
  bool Activate();  // raise and focus the window; true when it became active
  std::string EntryText();
  std::string ViewText();
  bool SetEntryText(const std::string& s);
  bool SetViewText(const std::string& s);
  unsigned long WindowId();
  pid_t Pid() const { return process_->Pid(); }

  // Polls EntryText()/ViewText() until it equals want or the timeout passes;
  // returns the last text seen. Typed text arrives asynchronously.
  std::string WaitEntryText(const std::string& want,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::string WaitViewText(const std::string& want,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  TestWindow() = default;
  std::string call(const std::string& line, std::chrono::milliseconds timeout);
  std::string readLine(std::chrono::milliseconds timeout);
  std::string waitText(const char* cmd, const std::string& want, std::chrono::milliseconds timeout);

  std::unique_ptr<ChildProcess> process_;
};

// Where the kelo-testwin executable is (set at build time).
const char* TestWindowPath();

}  // namespace testsupport
