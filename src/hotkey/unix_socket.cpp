/*
 * Connects, sends and receives on Unix stream sockets, with poll() doing the waiting. ConnectUnix
 * hands out a non-blocking descriptor, which lets WriteAll try send() first and wait when the
 * buffer is full, while ReadExact waits before it reads. Deadlines are absolute, so retries after
 * a partial transfer or a signal share one time budget.
 */
#include "hotkey/unix_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hotkey {

const base::Sentinel ErrStopped{"stopped"};
const base::Sentinel ErrPeerClosed{"the peer closed the connection"};

namespace {

// Milliseconds left until deadline for poll(): -1 for never.
int pollTimeout(Deadline deadline) {
  // Without this case the cap below would turn never into a timeout after about 12 days.
  if (deadline == kNever) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // The cast drops fractions, so 0.4 ms left would become 0 and time out early; adding 1 waits 1
  // ms instead.
  return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

base::Result<Fd> ConnectUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave one byte of sun_path for the ending NUL, which the zeroed addr supplies.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return base::Fail(base::Errorf("bad socket path \"{}\"", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::Errorf("socket: {}", std::strerror(errno)));
  // A Unix socket connects at once or not at all (EAGAIN: its queue is full).
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(base::Errorf("connect to {}: {}", path, std::strerror(errno)));
  }
  return fd;
}

base::Result<void> WriteAll(int fd, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return base::Fail(base::Errorf("send: {}", std::strerror(errno)));
    pollfd p{fd, POLLOUT, 0};
    int r = poll(&p, 1, pollTimeout(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return base::Fail("the peer does not take what is sent");
  }
  return base::Ok();
}

base::Result<void> ReadExact(int fd, char* buf, size_t n, Deadline deadline, int stop_fd) {
  size_t got = 0;
  while (got < n) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int r = poll(p, stop_fd >= 0 ? 2 : 1, pollTimeout(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Fail(base::Errorf("poll: {}", std::strerror(errno)));
    // Tested before the timeout and the data, so a stop wins when both are ready; a hangup on
    // stop_fd counts too.
    if (stop_fd >= 0 && p[1].revents) return base::Fail(ErrStopped.error());
    if (r == 0) return base::Fail("the peer sent nothing in time");
    // Asks for no more than is missing, so later bytes stay in the socket for the next call.
    ssize_t k = recv(fd, buf + got, n - got, 0);
    if (k > 0) {
      got += static_cast<size_t>(k);
    } else if (k == 0) {
      return base::Fail(ErrPeerClosed.error());
    } else if (errno != EINTR && errno != EAGAIN) {
      return base::Fail(base::Errorf("recv: {}", std::strerror(errno)));
    }
  }
  return base::Ok();
}

}  // namespace hotkey
