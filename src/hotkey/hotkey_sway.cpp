#include "hotkey/hotkey_sway.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/file.h"
#include "base/log.h"

namespace hotkey {

namespace {

constexpr std::string_view kMagic = "i3-ipc";
constexpr size_t kHeader = 14;  // magic, length, type
constexpr std::string_view kDownMarker = "nop kelo-ptt-down";
constexpr std::string_view kUpMarker = "nop kelo-ptt-up";

// Fields of sway's JSON, read without trusting their types.
std::string stringField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}
bool succeeded(const nlohmann::json& j) {
  auto it = j.find("success");
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// A keysym name as it may stand in a sway command: nothing that could end it
// or start another.
bool plainKeysym(std::string_view s) {
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Runs cmd on a connection of its own and checks that every command in it
// succeeded.
base::Result<void> runCommand(const std::string& socket, const std::string& cmd,
                              std::chrono::milliseconds wait) {
  auto fd = ConnectUnix(socket);
  if (!fd) return base::Fail(fd.error());
  const Deadline deadline = After(wait);
  if (auto w = WriteAll(fd->get(), swayipc::Frame(swayipc::kRunCommand, cmd), deadline); !w) {
    return w;
  }
  auto reply = swayipc::Read(fd->get(), deadline, wait);
  if (!reply) return base::Fail(reply.error());
  auto j = nlohmann::json::parse(reply->payload, nullptr, false);
  if (!j.is_array()) return base::Fail("sway answered a command with something else");
  for (const auto& r : j) {
    if (!r.is_object() || !succeeded(r)) {
      std::string why = r.is_object() ? stringField(r, "error") : "";
      return base::Fail(base::Errorf("sway refused \"{}\": {}", cmd, why.empty() ? "?" : why));
    }
  }
  return base::Ok();
}

// A process of its own that removes the bindings when this one ends without
// doing so (a signal, a crash): sway keeps bindings for as long as it runs,
// and a key bound to nothing is lost to every application. It waits for the
// end of a pipe whose other end only this process holds; a byte on it first
// means the bindings are already gone. Between fork and _exit the child makes
// system calls only, as a forked child of a threaded process must.
class Watchdog {
 public:
  static std::optional<Watchdog> Start(const std::string& socket, const std::string& frame) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, socket.data(), socket.size());
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
    pid_t pid = fork();
    if (pid < 0) {
      close(p[0]);
      close(p[1]);
      return std::nullopt;
    }
    if (pid == 0) watch(p[0], addr, frame.data(), frame.size());
    close(p[0]);
    return Watchdog(pid, Fd(p[1]));
  }

  // The bindings are gone: the watchdog ends without a word to sway.
  void Dismiss() {
    if (!pipe_) return;
    (void)!write(pipe_.get(), "x", 1);
    pipe_ = Fd();
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

 private:
  Watchdog(pid_t pid, Fd pipe) : pid_(pid), pipe_(std::move(pipe)) {}

  [[noreturn]] static void watch(int pipe, const sockaddr_un& addr, const char* frame, size_t n) {
    // Nothing of the parent's stays open here (its sockets would outlive it),
    // and the signals that end the parent with its process group do not end
    // this.
    if (pipe != 3) {
      dup2(pipe, 3);
      pipe = 3;
    }
    syscall(SYS_close_range, 0, 2, 0);
    syscall(SYS_close_range, 4, ~0U, 0);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaction(sig, &ign, nullptr);
    char c;
    ssize_t got;
    while ((got = read(pipe, &c, 1)) < 0 && errno == EINTR) {
    }
    if (got != 0) _exit(0);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) _exit(1);
    // Bounded: a sway that does not read or answer within 2 s is left be.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (write(fd, frame, n) != static_cast<ssize_t>(n)) _exit(1);
    char reply[64];
    (void)!read(fd, reply, sizeof reply);  // sway has run it once it answers
    _exit(0);
  }

  pid_t pid_;
  Fd pipe_;
};

}  // namespace

namespace swayipc {

std::string Frame(uint32_t type, std::string_view payload) {
  std::string out(kMagic);
  const auto len = static_cast<uint32_t>(payload.size());
  out.append(reinterpret_cast<const char*>(&len), 4);
  out.append(reinterpret_cast<const char*>(&type), 4);
  out.append(payload);
  return out;
}

base::Result<Message> Read(int fd, Deadline idle, std::chrono::milliseconds frame_wait,
                           int stop_fd) {
  char header[kHeader];
  if (auto r = ReadExact(fd, header, 1, idle, stop_fd); !r) return base::Fail(r.error());
  const Deadline rest = After(frame_wait);
  if (auto r = ReadExact(fd, header + 1, kHeader - 1, rest, stop_fd); !r) {
    return base::Fail(r.error());
  }
  if (std::string_view(header, kMagic.size()) != kMagic) {
    return base::Fail("not sway's IPC: a message without the i3-ipc magic");
  }
  uint32_t len = 0;
  Message m;
  std::memcpy(&len, header + 6, 4);
  std::memcpy(&m.type, header + 10, 4);
  if (len > kMaxPayload) {
    return base::Fail(
        base::Errorf("a sway IPC message of {} bytes, over the limit of {}", len, kMaxPayload));
  }
  m.payload.resize(len);
  if (auto r = ReadExact(fd, m.payload.data(), len, rest, stop_fd); !r) {
    return base::Fail(r.error());
  }
  return m;
}

std::optional<int> BindingEventType(std::string_view payload) {
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (!j.is_object() || stringField(j, "change") != "run") return std::nullopt;
  auto b = j.find("binding");
  if (b == j.end() || !b->is_object()) return std::nullopt;
  auto cmd = stringField(*b, "command");
  if (cmd == kDownMarker) return kKeyDown;
  if (cmd == kUpMarker) return kKeyUp;
  return std::nullopt;
}

}  // namespace swayipc

namespace {

// The key of this keysym among the choices, by its place: the XKB keycode
// sway sees for it (libinput's evdev code plus 8), whatever the layout makes
// of it; 0 when it is not one of them.
int placeKeycode(std::string_view keysym) {
  static constexpr std::pair<std::string_view, int> kPlaces[] = {
      {"RALT", 108}, {"RCTL", 105}, {"COMP", 135}, {"RWIN", 134}, {"SCLK", 78},  {"PAUS", 127},
      {"FK13", 191}, {"FK14", 192}, {"FK15", 193}, {"FK16", 194}, {"FK17", 195}, {"FK18", 196},
      {"FK19", 197}, {"FK20", 198}, {"FK21", 199}, {"FK22", 200}, {"FK23", 201}, {"FK24", 202},
  };
  for (const Key& k : Keys()) {
    if (k.Keysym != keysym) continue;
    for (const auto& [place, code] : kPlaces) {
      if (place == k.PlaceName) return code;
    }
  }
  return 0;
}

}  // namespace

std::string SwayBindCommand(std::string_view keysym) {
  // A lone modifier key binds by its own keysym: sway leaves the key's own
  // modifier out when it matches, on press and on release. The key's place
  // is bound too, for layouts that give it another keysym (Right Alt is
  // AltGr on most European ones); sway runs one binding per key event.
  std::string cmd =
      fmt::format("bindsym --no-warn --no-repeat {0} {1}; bindsym --no-warn --release {0} {2}",
                  keysym, kDownMarker, kUpMarker);
  if (int code = placeKeycode(keysym)) {
    cmd += fmt::format(
        "; bindcode --no-warn --no-repeat {0} {1}; bindcode --no-warn --release {0} {2}", code,
        kDownMarker, kUpMarker);
  }
  return cmd;
}

std::string SwayUnbindCommand(std::string_view keysym) {
  std::string cmd = fmt::format("unbindsym --no-repeat {0}; unbindsym --release {0}", keysym);
  if (int code = placeKeycode(keysym)) {
    cmd += fmt::format("; unbindcode --no-repeat {0}; unbindcode --release {0}", code);
  }
  return cmd;
}

struct SwayBindings::Impl {
  Options options;
  Sink sink;
  std::string socket;
  std::mutex mu;
  Key hotkey;          // guarded by mu: the key whose events the bindings are
  std::string keysym;  // the key bound; read and written by the owner's thread
  Fd events;
  Fd wake;
  std::thread thread;
  std::optional<Watchdog> watchdog;

  void loop() {
    for (;;) {
      auto m = swayipc::Read(events.get(), kNever, options.reply_wait, wake.get());
      if (!m) {
        if (base::Is(m.error(), ErrStopped)) return;
        base::Logf(
            "[lifecycle] hotkey: sway IPC failed — {}: the push-to-talk key no longer starts "
            "dictation; restart kelo when sway is back",
            m.error().message());
        return;
      }
      if (m->type != swayipc::kBindingEvent) continue;
      if (auto type = swayipc::BindingEventType(m->payload)) {
        Key key;
        {
          std::lock_guard l(mu);
          key = hotkey;
        }
        sink(Event{key.Keycode(), *type, !key.Word.empty()});
      }
    }
  }
};

SwayBindings::SwayBindings(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SwayBindings::~SwayBindings() {
  (void)eventfd_write(impl_->wake.get(), 1);
  if (impl_->thread.joinable()) impl_->thread.join();
  try {
    if (auto r =
            runCommand(impl_->socket, SwayUnbindCommand(impl_->keysym), impl_->options.reply_wait);
        !r) {
      base::Logf("[lifecycle] hotkey: removing the sway key bindings failed — {}",
                 r.error().message());
    }
    // Only once they are gone: until then the watchdog still removes them.
    if (impl_->watchdog) impl_->watchdog->Dismiss();
  } catch (...) {  // out of memory: the watchdog removes them when we are gone
  }
  if (!impl_->options.state_file.empty()) {
    std::error_code ec;
    std::filesystem::remove(impl_->options.state_file, ec);
  }
}

base::Result<void> SwayBindings::Rebind(const Key& key) {
  Impl& i = *impl_;
  std::string keysym(key.Keysym);
  if (!plainKeysym(keysym)) {
    return base::Fail(base::Errorf("the key {} has no keysym to bind", key.Name));
  }
  if (keysym != i.keysym) {
    // The new key first, so that some key works whatever fails below.
    if (auto r = runCommand(i.socket, SwayBindCommand(keysym), i.options.reply_wait); !r) {
      (void)runCommand(i.socket, SwayUnbindCommand(keysym), i.options.reply_wait);
      return r;
    }
    if (!i.options.state_file.empty()) {
      (void)base::WriteFileAtomic(i.options.state_file, keysym, 0600);
    }
    auto watchdog =
        Watchdog::Start(i.socket, swayipc::Frame(swayipc::kRunCommand, SwayUnbindCommand(keysym)));
    if (auto r = runCommand(i.socket, SwayUnbindCommand(i.keysym), i.options.reply_wait); !r) {
      base::Logf("[lifecycle] hotkey: removing the sway key bindings of {} failed — {}", i.keysym,
                 r.error().message());
    }
    if (i.watchdog) i.watchdog->Dismiss();
    i.watchdog = std::move(watchdog);
    i.keysym = std::move(keysym);
  }
  std::lock_guard l(i.mu);
  i.hotkey = key;
  return base::Ok();
}

base::Result<std::unique_ptr<SwayBindings>> SwayBindings::Create(const Options& options,
                                                                 Sink sink) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->sink = std::move(sink);
  impl->socket = options.socket;
  if (impl->socket.empty()) {
    const char* env = std::getenv("SWAYSOCK");
    if (!env || !*env) return base::Fail("SWAYSOCK is not set");
    impl->socket = env;
  }
  impl->hotkey = options.hotkey;
  impl->keysym = std::string(options.hotkey.Keysym);
  if (!plainKeysym(impl->keysym)) {
    return base::Fail(base::Errorf("the key {} has no keysym to bind", options.hotkey.Name));
  }
  impl->wake = Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!impl->wake) return base::Fail(base::Errorf("eventfd: {}", std::strerror(errno)));

  // Subscribe before binding, so the first press is heard.
  auto events = ConnectUnix(impl->socket);
  if (!events) return base::Fail(events.error());
  impl->events = std::move(*events);
  const Deadline deadline = After(options.reply_wait);
  if (auto w = WriteAll(impl->events.get(), swayipc::Frame(swayipc::kSubscribe, R"(["binding"])"),
                        deadline);
      !w) {
    return base::Fail(w.error());
  }
  auto reply = swayipc::Read(impl->events.get(), deadline, options.reply_wait);
  if (!reply) return base::Fail(base::Wrap("subscribing to sway's binding events", reply.error()));
  auto j = nlohmann::json::parse(reply->payload, nullptr, false);
  if (reply->type != swayipc::kSubscribe || !j.is_object() || !succeeded(j)) {
    return base::Fail("sway refused to report binding events");
  }

  // A run that crashed left its bindings; sway replaces one of the same key,
  // but not one of a key chosen since.
  if (!options.state_file.empty()) {
    auto last = base::ReadFile(options.state_file, 128);
    if (last && plainKeysym(*last) && *last != impl->keysym) {
      (void)runCommand(impl->socket, SwayUnbindCommand(*last), options.reply_wait);
    }
  }
  if (auto r = runCommand(impl->socket, SwayBindCommand(impl->keysym), options.reply_wait); !r) {
    return base::Fail(r.error());
  }
  if (!options.state_file.empty()) {
    (void)base::WriteFileAtomic(options.state_file, impl->keysym, 0600);
  }
  impl->watchdog = Watchdog::Start(
      impl->socket, swayipc::Frame(swayipc::kRunCommand, SwayUnbindCommand(impl->keysym)));
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->loop(); });
  return std::unique_ptr<SwayBindings>(new SwayBindings(std::move(impl)));
}

}  // namespace hotkey
