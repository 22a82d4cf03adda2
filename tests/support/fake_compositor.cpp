/*
 * Serves a Wayland socket from a thread inside the test process. Start opens the socket and either
 * keeps the bare descriptor, for the mute kind, or hands it to a wl_display, registers one global
 * per name and starts the event loop thread. From then until the destructor joins it, only that
 * thread touches the display. What the loop uses lives in Impl, whose teardown order matters.
 */
#include "support/fake_compositor.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/unique_c_ptr.h"

namespace testsupport {

namespace {

using DisplayPtr = base::UniqueCPtr<wl_display, wl_display_destroy>;

// Binding gives the client an object with no requests: enough for a client
// that only looks at what is offered.
void bindNothing(wl_client* client, void* data, uint32_t version, uint32_t id) {
  auto* iface = static_cast<const wl_interface*>(data);
  if (wl_resource_create(client, iface, static_cast<int>(version), id) == nullptr) {
    wl_client_post_no_memory(client);
  }
}

base::Result<int> listenAt(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return base::Fail("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Errorf("socket: {}", std::strerror(errno)));
  // A socket file left at this path would make bind fail.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    int err = errno;
    close(fd);
    return base::Fail(base::Errorf("listen at {}: {}", path, std::strerror(err)));
  }
  return fd;
}

}  // namespace

// Members go in reverse order: the display, and with it the globals, before the interfaces and
// names they point to. Keep display declared after both.
struct FakeCompositor::Impl {
  std::vector<std::string> names;
  std::vector<wl_interface> interfaces;  // one per name; the globals point into it
  DisplayPtr display;
  int muteFd = -1;
  std::atomic<bool> stop{false};
  std::thread loop;

  ~Impl() {
    // The loop sees this within about 50 ms, its dispatch timeout. It has to be joined before this
    // thread touches the display.
    stop = true;
    if (loop.joinable()) loop.join();
    // The display does not take its clients down with it.
    if (display) wl_display_destroy_clients(display.get());
    if (muteFd >= 0) close(muteFd);
  }
};

base::Result<std::unique_ptr<FakeCompositor>> FakeCompositor::Start(
    const std::filesystem::path& dir, std::vector<std::string> globals, bool mute) {
  auto impl = std::make_unique<Impl>();
  std::string socket = (dir / "wayland-fake").string();
  auto fd = listenAt(socket);
  if (!fd) return base::Fail(fd.error());
  if (mute) {
    // Nothing calls accept: the kernel completes connections from the listen backlog, and the
    // client waits for a reply.
    impl->muteFd = *fd;
    return std::unique_ptr<FakeCompositor>(new FakeCompositor(std::move(impl), socket));
  }
  impl->display.reset(wl_display_create());
  if (!impl->display || wl_display_add_socket_fd(impl->display.get(), *fd) != 0) {
    // The display owns the descriptor only once it has been added.
    close(*fd);
    return base::Fail("wayland-server: cannot serve " + socket);
  }
  impl->names = std::move(globals);
  // Each global keeps a pointer into this vector; growing it later would move the elements.
  impl->interfaces.reserve(impl->names.size());
  for (const auto& name : impl->names) {
    impl->interfaces.push_back(wl_interface{name.c_str(), 1, 0, nullptr, 0, nullptr});
    wl_global_create(impl->display.get(), &impl->interfaces.back(), 1, &impl->interfaces.back(),
                     bindNothing);
  }
  Impl* raw = impl.get();
  impl->loop = std::thread([raw] {
    wl_event_loop* loop = wl_display_get_event_loop(raw->display.get());
    while (!raw->stop) {
      wl_event_loop_dispatch(loop, 50);
      // Replies sit in a buffer until they are flushed.
      wl_display_flush_clients(raw->display.get());
    }
  });
  return std::unique_ptr<FakeCompositor>(new FakeCompositor(std::move(impl), socket));
}

FakeCompositor::FakeCompositor(std::unique_ptr<Impl> impl, std::string socket)
    : impl_(std::move(impl)), socket_(std::move(socket)) {}

FakeCompositor::~FakeCompositor() {
  impl_.reset();
  unlink(socket_.c_str());
}

}  // namespace testsupport
