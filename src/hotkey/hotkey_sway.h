// The push-to-talk key on sway: no Wayland client may listen to global keys,
// so Kelo adds a press binding and a release binding for the key over sway's
// IPC, each running a harmless "nop" marker, and hears them as "binding"
// events. The bindings go again when the listener stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "hotkey/hotkey.h"
#include "hotkey/unix_socket.h"

namespace hotkey {

// sway's IPC framing (shared with i3): "i3-ipc", payload length and message
// type as native 32-bit integers, then the payload.
namespace swayipc {

inline constexpr uint32_t kRunCommand = 0;
inline constexpr uint32_t kSubscribe = 2;
inline constexpr uint32_t kBindingEvent = 0x80000005;
// Far above any reply or event Kelo asks for; a larger length is not sway.
inline constexpr uint32_t kMaxPayload = 1 << 20;

struct Message {
  uint32_t type = 0;
  std::string payload;
};

std::string Frame(uint32_t type, std::string_view payload);

// The next message on fd. Waits for its first byte until idle (kNever: for
// as long as it takes) and for the rest of it frame_wait after the first
// byte. Fails on a wrong magic, a length over
// kMaxPayload, a peer that closes or stalls mid-message, and with
// ErrStopped when stop_fd becomes readable.
base::Result<Message> Read(int fd, Deadline idle, std::chrono::milliseconds frame_wait,
                           int stop_fd = -1);

// The marker of a "binding" event's payload ("nop kelo-ptt-down"), or
// nothing when it is not one of ours or not an event sway would send.
std::optional<int> BindingEventType(std::string_view payload);

}  // namespace swayipc

// The sway commands that add and remove the two bindings of the key with
// this keysym name.
std::string SwayBindCommand(std::string_view keysym);
std::string SwayUnbindCommand(std::string_view keysym);

class SwayBindings {
 public:
  struct Options {
    std::string socket;  // "" means $SWAYSOCK
    Key hotkey = DefaultKey();
    // A file that remembers the key bound, so that a restart after a crash
    // first removes what the last run left behind; "" keeps none.
    std::string state_file;
    std::chrono::milliseconds reply_wait{2000};
  };
  using Sink = std::function<void(const Event&)>;
  static base::Result<std::unique_ptr<SwayBindings>> Create(const Options& options, Sink sink);
  ~SwayBindings();  // stops listening and removes the bindings

  // Binds key and removes the old key's bindings. Only while the old key is
  // up: sway 1.7 crashes when a binding goes while its key is held. On an
  // error the old key stays bound.
  base::Result<void> Rebind(const Key& key);

 private:
  struct Impl;
  explicit SwayBindings(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hotkey
