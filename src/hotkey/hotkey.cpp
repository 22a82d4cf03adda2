/*
 * Chooses where push-to-talk events come from and feeds them into one process-wide queue. Start
 * picks sway bindings, an X11 listener or, on other Wayland compositors, the ptt socket alone.
 * Listener and sway events pass through goKeyEvent, while the socket's callback sends to the queue
 * itself and only while pressing is set. The sources live in one Started object whose mutex is
 * held by Serve, PublishStatus, Switch, Start and Stop. Serve may open the socket before Start,
 * which then reuses it.
 */
#include "hotkey/hotkey.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "hotkey/hotkey_sway.h"
#include "hotkey/ptt.h"

namespace hotkey {

// The queue is never deleted, so a thread still sending while statics are destroyed finds it
// intact.
base::Channel<Event>& Queue() {
  static auto* queue = new base::Channel<Event>(kQueueCapacity);  // lives until exit
  return *queue;
}

void goKeyEvent(int keycode, int event_type, bool modifier) {
  // Only the low 16 bits of the keycode are kept: 0x1003D becomes 0x3D, which is 61.
  Queue().TrySend(Event{keycode & 0xFFFF, event_type, modifier});
}

namespace {

std::string getenvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The session type wins over the variables: a Wayland session has DISPLAY too
// (Xwayland), but X11 sees only the keys of its own windows.
bool waylandSession() {
  const std::string type = getenvOr("XDG_SESSION_TYPE");
  // An explicit x11 wins even if WAYLAND_DISPLAY is set. Any other type, such as tty or none,
  // leaves the choice to that variable.
  return type == "wayland" || (type != "x11" && !getenvOr("WAYLAND_DISPLAY").empty());
}

struct TypeHandler {
  std::mutex mu;
  std::function<std::string(int64_t)> handler;  // guarded by mu
};

TypeHandler& typeHandler() {
  static auto* h = new TypeHandler;  // the socket's thread may outlive statics
  return *h;
}

std::string typeRequest(int64_t id) {
  auto& h = typeHandler();
  std::function<std::string(int64_t)> f;
  {
    std::lock_guard<std::mutex> l(h.mu);
    // The handler is copied under the lock and called outside it, so a slow one does not hold up
    // SetTypeHandler, and it may call SetTypeHandler itself without deadlock.
    f = h.handler;
  }
  if (!f) return "kelo is not ready to type yet";
  return f(id);
}

// Everything here is guarded by mu except pressing, which is atomic because the socket's callback
// reads it without the lock.
struct Started {
  std::mutex mu;
  std::unique_ptr<Listener> listener;
  std::unique_ptr<SwayBindings> sway;
  std::unique_ptr<PttServer> ptt;
  bool started = false;
  std::string status{kUnknownStatus};  // for a socket opened later
  std::atomic<bool> pressing{false};   // the socket's presses reach the queue
};

// Stopped at exit: the sway bindings are removed then.
Started& started() {
  static Started s;
  return s;
}

// Caller holds s.mu.
base::Result<void> serve(Started& s, const Key& hotkey) {
  // An open socket keeps the key it has; Start sets the new one itself in that case.
  if (s.ptt) return base::Ok();
  auto path = PttSocketPath();
  if (!path) return base::Fail(path.error());
  // The callback returns false until Start sets pressing, so earlier presses are turned down and
  // not queued for later.
  auto created =
      PttServer::Create({.path = *path, .hotkey = hotkey, .type = typeRequest},
                        [&s](const Event& e) { return s.pressing.load() && Queue().TrySend(e); });
  if (!created) return base::Fail(created.error());
  s.ptt = std::move(*created);
  // Hands over a status that was published before the socket existed.
  s.ptt->SetStatus(s.status);
  return base::Ok();
}

}  // namespace

void SetTypeHandler(std::function<std::string(int64_t id)> handler) {
  // A request that has already copied the old handler may still be running it after this returns.
  auto& h = typeHandler();
  std::lock_guard<std::mutex> l(h.mu);
  h.handler = std::move(handler);
}

void Serve(const Key& hotkey) {
  auto& s = started();
  std::lock_guard<std::mutex> l(s.mu);
  // A failure is only logged. s.ptt stays null, so Start tries again.
  if (auto r = serve(s, hotkey); !r) {
    base::Logf("[lifecycle] kelo ptt and kelo status unavailable — {}", r.error().message());
  }
}

void PublishStatus(std::string json) {
  auto& s = started();
  std::lock_guard<std::mutex> l(s.mu);
  // The server gets the text before the move, which leaves json unspecified.
  if (s.ptt) s.ptt->SetStatus(json);
  s.status = std::move(json);
}

base::Result<void> Switch(const Key& key) {
  auto& s = started();
  std::lock_guard<std::mutex> l(s.mu);
  // Sway goes first because it is the step that can fail; returning here leaves the socket on the
  // old key as well.
  if (s.sway) {
    if (auto r = s.sway->Rebind(key); !r) return r;
  }
  if (s.listener) s.listener->SetHotkey(key);
  if (s.ptt) s.ptt->SetHotkey(key);
  return base::Ok();
}

void Stop() {
  auto& s = started();
  std::lock_guard<std::mutex> l(s.mu);
  // Cleared before the teardown, so socket presses arriving meanwhile stay out of the queue.
  // Events already queued remain there.
  s.pressing = false;
  s.sway.reset();
  s.ptt.reset();
  s.listener.reset();
  s.started = false;
}

void StopOnSignal(std::function<void()> finish) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the thread is created: the thread inherits the mask, and sigwait needs the
  // signals blocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, finish = std::move(finish)] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    if (finish) finish();
    Stop();  // sway would keep our key bindings after we are gone
    // The default action must be back and the signal unblocked in this thread before raise.
    // Otherwise it would stay pending here, and the process would not end with the signal's own
    // status.
    std::signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(sig);
  }).detach();
}

base::Result<base::Channel<Event>*> Start(const Key& hotkey) {
  auto& s = started();
  std::lock_guard<std::mutex> l(s.mu);
  // A repeated call does not apply its hotkey; Switch does that.
  if (s.started) return &Queue();
  const bool wayland = waylandSession();
  const bool onSway = wayland && !getenvOr("SWAYSOCK").empty();

  if (s.ptt) {
    s.ptt->SetHotkey(hotkey);
  } else if (auto created = serve(s, hotkey); !created) {
    // Here the socket is the only source of keys, so its failure fails Start. On sway and X11
    // another source remains, and a log line is enough.
    if (wayland && !onSway) {
      return base::Fail(base::Errorf(
          "push-to-talk socket failed — {}: this compositor gives no keys to programs, so kelo "
          "listens for kelo ptt; run it in the desktop session (with XDG_RUNTIME_DIR set)",
          created.error().message()));
    } else {
      base::Logf("[lifecycle] kelo ptt unavailable — {}", created.error().message());
    }
  }
  auto sink = [](const Event& e) { goKeyEvent(e.Keycode, e.EventType, e.Modifier); };
  if (onSway) {
    // The state file sits beside the socket: /a/b.sock gives /a/sway-bindings. Without a socket
    // path it stays empty, and SwayBindings then keeps no such file.
    std::string state;
    if (auto path = PttSocketPath()) {
      state = std::filesystem::path(*path).replace_filename("sway-bindings").string();
    }
    auto created =
        SwayBindings::Create({.socket = "", .hotkey = hotkey, .state_file = state}, sink);
    // Returning here leaves started false but the socket open, so a later Start reuses the socket
    // and tries the bindings again.
    if (!created) {
      return base::Fail(base::Errorf(
          "sway key bindings failed — {}: run kelo inside the sway session (SWAYSOCK must name "
          "its IPC socket), then restart the daemon",
          created.error().message()));
    }
    s.sway = std::move(*created);
  } else if (wayland && getenvOr("XDG_CURRENT_DESKTOP").find("GNOME") != std::string::npos) {
    // The variable can be a colon-separated list such as ubuntu:GNOME, hence the substring search.
    base::Logf(
        "[lifecycle] hotkey: GNOME gives programs no keys — run \"kelo setup gnome-shortcut\" "
        "once to make {} toggle dictation (tap to start, tap to stop)",
        hotkey.Name);
  } else if (wayland) {
    base::Logf(
        "[lifecycle] hotkey: this compositor gives programs no keys — bind \"kelo ptt down\" to "
        "the press and \"kelo ptt up\" to the release of {} (or \"kelo ptt toggle\" to one "
        "key) in its settings",
        hotkey.Name);
  } else {
    auto created = Listener::Create({.display = "", .hotkey = hotkey}, sink);
    if (!created) {
      return base::Fail(base::Errorf(
          "XInput2 key listener failed — {}: run kelo in an X11 session whose X server has "
          "XInput 2.2, then restart the daemon",
          created.error().message()));
    }
    s.listener = std::move(*created);
  }
  // Set only after every step that can fail, so a failed Start can be repeated. From here on the
  // socket's presses reach the queue.
  s.started = true;
  s.pressing = true;
  return &Queue();
}

}  // namespace hotkey
