// A Wayland server of the test's own that lists the globals it is given and
// nothing more, or one that takes the connection and never answers: what a
// compositor without Kelo's protocols, or a hung one, looks like to a client.
//
//   auto c = FakeCompositor::Start(dir, {"wl_seat"});
//   setenv("WAYLAND_DISPLAY", (*c)->Socket().c_str(), 1);
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace testsupport {

class FakeCompositor {
 public:
  // The socket is dir/wayland-fake. mute: accept connections, answer nothing.
  static base::Result<std::unique_ptr<FakeCompositor>> Start(const std::filesystem::path& dir,
                                                             std::vector<std::string> globals,
                                                             bool mute = false);
  ~FakeCompositor();
  FakeCompositor(const FakeCompositor&) = delete;
  FakeCompositor& operator=(const FakeCompositor&) = delete;

  // The socket's absolute path, as WAYLAND_DISPLAY accepts it.
  const std::string& Socket() const { return socket_; }

 private:
  struct Impl;
  explicit FakeCompositor(std::unique_ptr<Impl> impl, std::string socket);
  std::unique_ptr<Impl> impl_;
  std::string socket_;
};

}  // namespace testsupport
