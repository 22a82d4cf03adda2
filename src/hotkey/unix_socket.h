// Unix stream sockets with every wait bounded: the compositor's IPC and the
// push-to-talk socket are outside input, and a peer that stalls or vanishes
// must end in an error, never a hang.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace hotkey {

using Deadline = std::chrono::steady_clock::time_point;
inline Deadline After(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }
inline constexpr Deadline kNever = Deadline::max();

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A non-blocking connection to the socket at path.
base::Result<Fd> ConnectUnix(const std::string& path);

// Writes all of data by deadline.
base::Result<void> WriteAll(int fd, std::string_view data, Deadline deadline);

// Fills n bytes of buf by deadline. When stop_fd (>= 0) becomes readable
// first, fails with ErrStopped. A peer that closes early fails with
// ErrPeerClosed.
extern const base::Sentinel ErrStopped;
extern const base::Sentinel ErrPeerClosed;
base::Result<void> ReadExact(int fd, char* buf, size_t n, Deadline deadline, int stop_fd = -1);

}  // namespace hotkey
