// One daemon per user session: `start`, `run` and `debug` each hold a lock
// for as long as they run, so two of them never dictate the same speech.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace app {

class InstanceLock {
 public:
  // Takes the lock for command ("debug"), or fails naming the process that
  // holds it. The lock lives in $XDG_RUNTIME_DIR, or when that is unset in
  // a folder of the user's own under $TMPDIR or /tmp.
  static base::Result<std::unique_ptr<InstanceLock>> Acquire(const std::string& command);
  ~InstanceLock();

  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

// action, run while holding the lock for command.
std::function<base::Result<void>()> Alone(std::string command,
                                          std::function<base::Result<void>()> action);

}  // namespace app
