#include "hotkey/ptt.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/file.h"
#include "hotkey/unix_socket.h"

namespace hotkey {

namespace {

// Bounds the command in bytes, without its newline. SendPtt derives its limit for the answer from
// it too.
constexpr size_t kMaxLine = 64;
constexpr size_t kMaxClients = 16;

struct Requests {
  std::mutex mu;
  std::map<std::string, std::function<base::Result<void>()>> handlers;  // guarded by mu
};

Requests& requests() {
  static Requests r;
  return r;
}

// The answer of a request word's handler; none when no handler has the word.
std::optional<std::string> request(const std::string& line) {
  std::function<base::Result<void>()> handler;
  {
    auto& r = requests();
    std::lock_guard l(r.mu);
    auto it = r.handlers.find(line);
    if (it == r.handlers.end()) return std::nullopt;
    handler = it->second;
  }
  auto done = handler();
  return done ? std::string("ok\n") : "error: " + done.error().message() + "\n";
}

struct Client {
  Fd fd;
  std::string line;
  Deadline deadline;
};

// A `kelo status --follow`: what it has not read yet, and the state it was
// last given.
struct Follower {
  Fd fd;
  std::string out;
  uint64_t generation = 0;
};

enum class Read { Waiting, Done, Follow };

// Best effort: the answer is short and the socket fresh, so it fits at once;
// a client that does not read it loses nothing of ours.
void answer(int fd, std::string_view text) {
  (void)send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// NUL bytes at either end go as well, since strchr also finds the string's terminator.
std::string trim(std::string_view s) {
  while (!s.empty() && std::strchr(" \t\r\n", s.front())) s.remove_prefix(1);
  while (!s.empty() && std::strchr(" \t\r\n", s.back())) s.remove_suffix(1);
  return std::string(s);
}

base::Result<void> privateFolder(const std::filesystem::path& dir) {
  if (auto r = base::MakeDirs(dir, 0700); !r) return r;
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a folder is refused here.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail(base::Errorf("{} is not a folder", dir.string()));
  }
  if (st.st_uid != geteuid()) {
    return base::Fail(base::Errorf("{} belongs to another user", dir.string()));
  }
  // Any group or other permission bit triggers the chmod: 0755 & 077 is 055, so the folder is set
  // to 0700.
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
    return base::Fail(base::Errorf("chmod {}: {}", dir.string(), std::strerror(errno)));
  }
  return base::Ok();
}

}  // namespace

void HandleRequest(std::string word, std::function<base::Result<void>()> handler) {
  auto& r = requests();
  std::lock_guard l(r.mu);
  r.handlers[std::move(word)] = std::move(handler);
}

base::Result<std::string> PttSocketPath() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  // A relative path is treated like a missing one, since it would depend on the working directory.
  if (!run || run[0] != '/') return base::Fail("XDG_RUNTIME_DIR is not set");
  return std::string(run) + "/kelo/ptt.sock";
}

struct PttServer::Impl {
  Options options;
  Sink sink;
  Fd listener;
  Fd wake;
  Fd changed;  // readable when the state has changed
  std::thread thread;
  std::list<Client> clients;
  std::list<Follower> followers;

  std::mutex mu;
  Key hotkey;                          // guarded by mu
  std::string status{kUnknownStatus};  // guarded by mu
  uint64_t generation = 1;             // guarded by mu; bumped by each new status
  // The last toggle asked for, taken or not: a held key's repeats keep
  // being repeats however long it is held.
  std::optional<base::Clock::TimePoint> last_toggle;

  std::pair<std::string, uint64_t> currentStatus() {
    std::lock_guard l(mu);
    return {status + "\n", generation};
  }

  // One line from a client: the answer it gets.
  std::string run(const std::string& line) {
    Key key;
    {
      std::lock_guard l(mu);
      key = hotkey;
    }
    if (line == "status") return currentStatus().first;
    const Event down{key.Keycode(), kKeyDown, !key.Word.empty()};
    Event up = down;
    up.EventType = kKeyUp;
    bool taken = false;
    if (line == "down") {
      taken = sink(down);
    } else if (line == "up") {
      taken = sink(up);
    } else if (line == "toggle") {
      const auto now = options.clock->Now();
      const bool repeat = last_toggle && now - *last_toggle < options.toggle_repeat;
      last_toggle = now;
      if (repeat) return "ok\n";
      taken = sink(down) && sink(up);
    } else if (line == "type" || line.rfind("type ", 0) == 0) {
      return typeEntry(line.substr(std::min<size_t>(5, line.size())));
    } else if (auto answer = request(line)) {
      return *answer;
    } else {
      return fmt::format("error: unknown command \"{}\": use down, up, toggle, status or follow\n",
                         line.substr(0, kMaxLine));
    }
    return taken ? "ok\n" : "error: kelo is busy, try again\n";
  }

  std::string typeEntry(const std::string& arg) {
    int64_t id = 0;
    auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), id);
    if (ec != std::errc() || end != arg.data() + arg.size() || id <= 0) {
      return "error: type needs the id of a dictation in the history\n";
    }
    if (!options.type) return "error: this kelo does not type from the history\n";
    std::string why = options.type(id);
    return why.empty() ? "ok\n" : "error: " + why + "\n";
  }

  void accept() {
    Fd fd(accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, so the client cannot choose the uid it is judged by.
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
      answer(fd.get(), "error: permission denied: only the user running kelo may use it\n");
      return;
    }
    if (clients.size() >= kMaxClients) {
      answer(fd.get(), "error: kelo is busy, try again\n");
      return;
    }
    // The deadline is set once, here. Sending a few bytes at a time does not extend it.
    clients.push_back({std::move(fd), "", After(options.line_wait)});
  }

  // Reads what c has sent.
  Read read(Client& c) {
    char buf[128];
    for (;;) {
      ssize_t n = recv(c.fd.get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN ? Read::Waiting : Read::Done;
      // A client may end its line by closing its side instead of a newline.
      const bool eof = n == 0;
      c.line.append(buf, static_cast<size_t>(n));
      auto nl = c.line.find('\n');
      if (nl == std::string::npos && c.line.size() > kMaxLine) {
        answer(c.fd.get(), "error: the command is too long\n");
        return Read::Done;
      }
      if (nl != std::string::npos || eof) {
        std::string line = trim(std::string_view(c.line).substr(0, nl));
        if (nl == std::string::npos && line.empty()) return Read::Done;
        if (line.size() > kMaxLine) {
          answer(c.fd.get(), "error: the command is too long\n");
        } else if (line == "follow" && !eof) {
          return Read::Follow;
        } else {
          answer(c.fd.get(), run(line));
        }
        return Read::Done;
      }
    }
  }

  void follow(Client& c) {
    if (followers.size() >= options.max_followers) {
      answer(c.fd.get(), fmt::format("error: kelo already has {} followers, try again later\n",
                                     options.max_followers));
      return;
    }
    auto [line, generation] = currentStatus();
    followers.push_back({std::move(c.fd), std::move(line), generation});
    flush(followers.back());
  }

  // Sends what f has not read yet, as far as its socket takes it; false when
  // f is gone.
  static bool flush(Follower& f) {
    while (!f.out.empty()) {
      ssize_t n = send(f.fd.get(), f.out.data(), f.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN;
      f.out.erase(0, static_cast<size_t>(n));
    }
    return true;
  }

  // A follower that has not read what it was sent only loses the changes in
  // between; one that leaves too much unread is let go, so that no follower
  // holds the daemon up or its memory.
  void publish() {
    eventfd_t ignored;
    (void)eventfd_read(changed.get(), &ignored);
    auto [line, generation] = currentStatus();
    for (auto it = followers.begin(); it != followers.end();) {
      bool keep = true;
      if (it->generation != generation) {
        it->generation = generation;
        if (it->out.size() + line.size() > options.follower_backlog) {
          keep = false;
        } else {
          it->out += line;
          keep = flush(*it);
        }
      }
      it = keep ? std::next(it) : followers.erase(it);
    }
  }

  // A follower has sent something (which is ignored), closed, or can take
  // more; false when it is gone.
  static bool serve(Follower& f, short revents) {
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
    if (revents & POLLIN) {
      char buf[256];
      for (;;) {
        ssize_t n = recv(f.fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return false;
        if (n < 0) {
          if (errno != EAGAIN) return false;
          break;
        }
      }
    }
    return (revents & POLLOUT) == 0 || flush(f);
  }

  void loop() {
    for (;;) {
      std::vector<pollfd> fds = {
          {wake.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}, {changed.get(), POLLIN, 0}};
      Deadline next = kNever;
      for (auto& f : followers) {
        fds.push_back({f.fd.get(), static_cast<short>(POLLIN | (f.out.empty() ? 0 : POLLOUT)), 0});
      }
      for (auto& c : clients) {
        fds.push_back({c.fd.get(), POLLIN, 0});
        next = std::min(next, c.deadline);
      }
      int timeout = -1;
      if (next != kNever) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            next - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<long long>(0, left.count() + 1));
      }
      int r = poll(fds.data(), fds.size(), timeout);
      if (r < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      const auto now = std::chrono::steady_clock::now();
      size_t i = 3;
      // Only those polled: a follower added below was not.
      const size_t polledFollowers = followers.size();
      auto fit = followers.begin();
      for (size_t k = 0; k < polledFollowers; ++k, ++i) {
        fit = serve(*fit, fds[i].revents) ? std::next(fit) : followers.erase(fit);
      }
      for (auto it = clients.begin(); it != clients.end(); ++i) {
        Read r = Read::Waiting;
        if (fds[i].revents) r = read(*it);
        if (r == Read::Follow) follow(*it);
        // A client that says nothing in time is let go, so it holds up no one.
        if (r == Read::Waiting && now >= it->deadline) {
          answer(it->fd.get(), "error: no command in time\n");
          r = Read::Done;
        }
        it = r != Read::Waiting ? clients.erase(it) : std::next(it);
      }
      if (fds[2].revents & POLLIN) publish();
      if (fds[1].revents & POLLIN) accept();
    }
  }
};

PttServer::PttServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

void PttServer::SetHotkey(const Key& key) {
  std::lock_guard l(impl_->mu);
  impl_->hotkey = key;
}

void PttServer::SetStatus(std::string json) {
  {
    std::lock_guard l(impl_->mu);
    if (json == impl_->status) return;
    impl_->status = std::move(json);
    ++impl_->generation;
  }
  (void)eventfd_write(impl_->changed.get(), 1);
}

PttServer::~PttServer() {
  (void)eventfd_write(impl_->wake.get(), 1);
  // The thread uses impl_ through a raw pointer, so it must have ended before impl_ is destroyed.
  if (impl_->thread.joinable()) impl_->thread.join();
  unlink(impl_->options.path.c_str());
}

base::Result<std::unique_ptr<PttServer>> PttServer::Create(const Options& options, Sink sink) {
  auto fail = [&](base::Error e) {
    return base::Fail(
        base::Wrap(fmt::format("push-to-talk socket {}", options.path), std::move(e)));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (options.path.empty() || options.path.size() >= sizeof addr.sun_path) {
    return fail(base::Error("the path is empty or too long"));
  }
  std::memcpy(addr.sun_path, options.path.data(), options.path.size());
  if (auto r = privateFolder(std::filesystem::path(options.path).parent_path()); !r) {
    return fail(r.error());
  }
  // Another daemon answering there keeps it; a socket nobody answers is what
  // a crashed run left behind.
  struct stat st {};
  if (lstat(options.path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(base::Error("something other than a socket is there"));
    if (ConnectUnix(options.path)) return fail(base::Error("another kelo is already listening"));
    unlink(options.path.c_str());
  }

  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->hotkey = options.hotkey;
  impl->sink = std::move(sink);
  impl->wake = Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  impl->changed = Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  impl->listener = Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!impl->wake || !impl->changed || !impl->listener) {
    return fail(base::Errorf("socket: {}", std::strerror(errno)));
  }
  if (bind(impl->listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(base::Errorf("bind: {}", std::strerror(errno)));
  }
  // The folder already keeps others out; the socket's own mode says so too.
  if (chmod(options.path.c_str(), 0600) != 0 || listen(impl->listener.get(), 16) != 0) {
    auto e = base::Errorf("listen: {}", std::strerror(errno));
    unlink(options.path.c_str());
    return fail(std::move(e));
  }
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->loop(); });
  return std::unique_ptr<PttServer>(new PttServer(std::move(impl)));
}

base::Result<void> SendPtt(const std::string& path, std::string_view command,
                           std::chrono::milliseconds wait) {
  auto fd = ConnectUnix(path);
  if (!fd) return base::Fail(NoDaemon(path));
  const Deadline deadline = After(wait);
  // A daemon that refuses us answers and closes before it reads, so the send
  // can fail while the answer saying why is already waiting.
  auto sent = WriteAll(fd->get(), std::string(command) + "\n", deadline);
  std::string reply;
  char c = 0;
  while (reply.size() <= kMaxLine * 2) {
    auto r = ReadExact(fd->get(), &c, 1, deadline);
    if (!r && !sent) return base::Fail(base::Wrap("kelo ptt", sent.error()));
    if (!r) {
      return base::Fail(base::Wrap("kelo ptt: no answer from the daemon", r.error()));
    }
    if (c == '\n') break;
    reply += c;
  }
  if (reply == "ok") return base::Ok();
  if (reply.rfind("error: ", 0) == 0) return base::Fail(reply.substr(7));
  return base::Fail("kelo ptt: the daemon's answer makes no sense");
}

base::Error NoDaemon(const std::string& path) {
  return base::Errorf("no kelo daemon is running (nothing listens on {}): start it with kelo start",
                      path);
}

base::Result<void> ReadStatus(const std::string& path, bool follow,
                              const std::function<bool(const std::string&)>& on_line,
                              std::chrono::milliseconds wait) {
  auto fd = ConnectUnix(path);
  if (!fd) return base::Fail(NoDaemon(path));
  auto sent = WriteAll(fd->get(), follow ? "follow\n" : "status\n", After(wait));
  // A state is short; anything longer is not the daemon speaking.
  constexpr size_t kMaxStatus = size_t{16} * 1024;
  for (;;) {
    // The first line comes at once; the next whenever the state changes.
    const Deadline deadline = follow ? kNever : After(wait);
    std::string line;
    char c = 0;
    for (;;) {
      auto r = ReadExact(fd->get(), &c, 1, deadline);
      if (!r && !sent) return base::Fail(base::Wrap("kelo status", sent.error()));
      if (!r && base::Is(r.error(), ErrPeerClosed) && follow) {
        return base::Fail("the kelo daemon has stopped");
      }
      if (!r) return base::Fail(base::Wrap("kelo status: no answer from the daemon", r.error()));
      if (c == '\n') break;
      if (line.size() >= kMaxStatus) {
        return base::Fail("kelo status: the daemon's answer makes no sense");
      }
      line += c;
    }
    if (line.rfind("error: ", 0) == 0) return base::Fail(line.substr(7));
    if (line.empty() || line.front() != '{') {
      return base::Fail("kelo status: the daemon's answer makes no sense");
    }
    if (!on_line(line) || !follow) return base::Ok();
  }
}

}  // namespace hotkey
