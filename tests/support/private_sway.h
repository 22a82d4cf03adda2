// A headless sway of a test's own (scripts/headless-desktop.sh start-wayland),
// to stop or kill under the code that talks to it. Stopped and removed when
// the object goes, and when the test process exits.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

class PrivateSway {
 public:
  PrivateSway();  // Socket() is "" when it did not start
  ~PrivateSway();
  PrivateSway(const PrivateSway&) = delete;
  PrivateSway& operator=(const PrivateSway&) = delete;

  // The compositor's socket, a path for WAYLAND_DISPLAY.
  const std::string& Socket() const { return socket_; }
  pid_t Pid() const { return sway_; }

 private:
  std::string dir_, socket_;
  pid_t sway_ = 0;
};

}  // namespace testsupport
