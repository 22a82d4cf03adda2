#include "hotkey/hotkey_sway.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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

std::string SwayBindCommand(std::string_view keysym) {
  // A lone modifier key binds by its own keysym: sway leaves the key's own
  // modifier out when it matches, on press and on release.
  return fmt::format("bindsym --no-warn --no-repeat {0} {1}; bindsym --no-warn --release {0} {2}",
                     keysym, kDownMarker, kUpMarker);
}

std::string SwayUnbindCommand(std::string_view keysym) {
  return fmt::format("unbindsym --no-repeat {0}; unbindsym --release {0}", keysym);
}

struct SwayBindings::Impl {
  Options options;
  Sink sink;
  std::string socket;
  std::string keysym;
  Fd events;
  Fd wake;
  std::thread thread;

  void loop() {
    const Event down{options.hotkey.Keycode(), kKeyDown, !options.hotkey.Word.empty()};
    Event up = down;
    up.EventType = kKeyUp;
    for (;;) {
      auto m = swayipc::Read(events.get(), kNever, options.reply_wait, wake.get());
      if (!m) {
        if (base::Is(m.error(), ErrStopped)) return;
        base::Logf(
            "[lifecycle] hotkey: sway IPC failed — {}: {} no longer starts dictation; restart "
            "kelo when sway is back",
            m.error().message(), options.hotkey.Name);
        return;
      }
      if (m->type != swayipc::kBindingEvent) continue;
      if (auto type = swayipc::BindingEventType(m->payload)) sink(*type == kKeyDown ? down : up);
    }
  }
};

SwayBindings::SwayBindings(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SwayBindings::~SwayBindings() {
  (void)eventfd_write(impl_->wake.get(), 1);
  if (impl_->thread.joinable()) impl_->thread.join();
  if (auto r =
          runCommand(impl_->socket, SwayUnbindCommand(impl_->keysym), impl_->options.reply_wait);
      !r) {
    base::Logf("[lifecycle] hotkey: removing the sway key bindings failed — {}",
               r.error().message());
  }
  if (!impl_->options.state_file.empty()) {
    std::error_code ec;
    std::filesystem::remove(impl_->options.state_file, ec);
  }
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
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->loop(); });
  return std::unique_ptr<SwayBindings>(new SwayBindings(std::move(impl)));
}

}  // namespace hotkey
