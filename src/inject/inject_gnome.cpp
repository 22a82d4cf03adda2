#include "inject/inject_gnome.h"

#include <gio/gio.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/unique_c_ptr.h"
#include "base/utf8.h"
#include "inject/toplevels_wayland.h"

namespace inject {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBusName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kIface = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kSessionIface = "org.gnome.Mutter.RemoteDesktop.Session";

// Evdev codes: the same key whatever the layout.
constexpr uint32_t kBackspaceCode = 14;
constexpr uint32_t kTabCode = 15;
constexpr uint32_t kReturnCode = 28;
constexpr uint32_t kShiftCode = 42;
constexpr uint32_t kLeftCode = 105;

// A window that never answered is paced by time alone, slower than mutter
// keeps up with and well below what loses a briefly busy window.
constexpr int kBlindEventsPerSecond = 400;

// Key events a window may have been sent and not yet taken. Mutter drops a
// client whose connection it cannot write to: a GTK window was lost with some
// 1200 key events (30 KB) unread and kept with some 400 (10 KB).
constexpr int kMaxOwed = 24;

// Key events for a keysym the layout types only with Shift: mutter adds a
// Shift press and release around it, each with a modifiers event.
constexpr int kShiftedEvents = 6;

bool isControl(char32_t u) { return u < 0x20 || (u >= 0x7F && u < 0xA0); }

uint32_t fixedCode(char32_t u) {
  switch (u) {
    case '\n':
    case '\r':
      return kReturnCode;
    case '\t':
      return kTabCode;
  }
  return 0;
}

using ContextPtr = base::UniqueCPtr<GMainContext, g_main_context_unref>;
using ConnectionPtr = base::UniqueCPtr<GDBusConnection, g_object_unref>;
using VariantPtr = base::UniqueCPtr<GVariant, g_variant_unref>;
using ErrorPtr = base::UniqueCPtr<GError, g_error_free>;
using CharPtr = base::UniqueCPtr<char, g_free>;
using DisplayPtr = base::UniqueCPtr<wl_display, wl_display_disconnect>;
using RegistryPtr = base::UniqueCPtr<wl_registry, wl_registry_destroy>;
using SeatPtr = base::UniqueCPtr<wl_seat, wl_seat_destroy>;
using KeyboardPtr = base::UniqueCPtr<wl_keyboard, wl_keyboard_destroy>;
using XkbPtr = base::UniqueCPtr<xkb_context, xkb_context_unref>;
using KeymapPtr = base::UniqueCPtr<xkb_keymap, xkb_keymap_unref>;

// Makes ctx the calling thread's default while it lives: GDBus delivers
// replies and signals to the context that was the default when asked.
class ThreadDefault {
 public:
  explicit ThreadDefault(GMainContext* ctx) : ctx_(ctx) { g_main_context_push_thread_default(ctx); }
  ~ThreadDefault() { g_main_context_pop_thread_default(ctx_); }
  ThreadDefault(const ThreadDefault&) = delete;
  ThreadDefault& operator=(const ThreadDefault&) = delete;

 private:
  GMainContext* ctx_;
};

// Notes a burst in the ledger of our own edits for as long as it lasts.
class Noted {
 public:
  Noted(OwnEdits* own, const std::function<void(OwnEdits&)>& begin) : own_(own) {
    if (own_) begin(*own_);
  }
  ~Noted() {
    if (own_) own_->End();
  }
  Noted(const Noted&) = delete;
  Noted& operator=(const Noted&) = delete;

 private:
  OwnEdits* own_;
};

// The keysyms the compositor's layout types without more than Shift, in every
// one of its groups: which group is active is told only to the focused
// client, and mutter looks a keysym up in the active group alone.
class Layout {
 public:
  ~Layout() {
    keyboard_.reset();
    seat_.reset();
    registry_.reset();
  }

  // Connects and waits (bounded) for the keymap; false when none came.
  bool Open(const std::string& display, std::chrono::milliseconds wait) {
    xkb_.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    display_.reset(wl_display_connect(display.empty() ? nullptr : display.c_str()));
    if (!xkb_ || !display_) return false;
    registry_.reset(wl_display_get_registry(display_.get()));
    wl_registry_add_listener(registry_.get(), &kRegistryListener, this);
    auto until = Clock::now() + wait;
    while (!have_keymap_ && Clock::now() < until) {
      if (!RoundTrip(display_.get(), std::chrono::milliseconds(1000))) return false;
      // The seat gains its keyboard only once a key went through it.
      if (!have_keymap_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return have_keymap_;
  }

  // Takes a changed layout, if the compositor sent one.
  void Refresh() {
    if (display_) (void)RoundTrip(display_.get(), std::chrono::milliseconds(1000));
  }

  bool Has(xkb_keysym_t ks) const { return syms_.count(ks) > 0; }
  bool NeedsShift(xkb_keysym_t ks) const { return shifted_.count(ks) > 0; }

 private:
  static void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
                       uint32_t) {
    auto* self = static_cast<Layout*>(data);
    if (std::string_view(interface) == wl_seat_interface.name && !self->seat_) {
      self->seat_.reset(
          static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1)));
      wl_seat_add_listener(self->seat_.get(), &kSeatListener, self);
    }
  }
  static void onGlobalRemove(void*, wl_registry*, uint32_t) {}
  static void onCapabilities(void* data, wl_seat* seat, uint32_t caps) {
    auto* self = static_cast<Layout*>(data);
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !self->keyboard_) {
      self->keyboard_.reset(wl_seat_get_keyboard(seat));
      wl_keyboard_add_listener(self->keyboard_.get(), &kKeyboardListener, self);
    }
  }
  static void onName(void*, wl_seat*, const char*) {}
  static void onKeymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
    auto* self = static_cast<Layout*>(data);
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
      void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (map != MAP_FAILED) {
        KeymapPtr keymap(xkb_keymap_new_from_buffer(self->xkb_.get(), static_cast<char*>(map),
                                                    strnlen(static_cast<char*>(map), size),
                                                    XKB_KEYMAP_FORMAT_TEXT_V1, {}));
        munmap(map, size);
        if (keymap) self->take(keymap.get());
      }
    }
    close(fd);
  }
  static void onEnter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
  static void onLeave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
  static void onKey(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
  static void onModifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}

  void take(xkb_keymap* keymap) {
    const xkb_layout_index_t layouts =
        std::max<xkb_layout_index_t>(1, xkb_keymap_num_layouts(keymap));
    std::set<xkb_keysym_t> all;
    std::set<xkb_keysym_t> plain;
    for (xkb_layout_index_t l = 0; l < layouts; ++l) {
      std::set<xkb_keysym_t> in;
      for (xkb_keycode_t k = xkb_keymap_min_keycode(keymap); k <= xkb_keymap_max_keycode(keymap);
           ++k) {
        const xkb_layout_index_t n = xkb_keymap_num_layouts_for_key(keymap, k);
        if (n == 0) continue;
        for (xkb_level_index_t level = 0; level < 2; ++level) {
          const xkb_keysym_t* syms = nullptr;
          int count = xkb_keymap_key_get_syms_by_level(keymap, k, l < n ? l : 0, level, &syms);
          if (count == 1) in.insert(syms[0]);
          if (count == 1 && level == 0) plain.insert(syms[0]);
        }
      }
      if (l == 0) {
        all = std::move(in);
      } else {
        std::erase_if(all, [&](xkb_keysym_t ks) { return !in.count(ks); });
      }
    }
    shifted_.clear();
    for (xkb_keysym_t ks : all) {
      if (!plain.count(ks)) shifted_.insert(ks);
    }
    syms_ = std::move(all);
    have_keymap_ = true;
  }

  static constexpr wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};
  static constexpr wl_seat_listener kSeatListener = {onCapabilities, onName};
  static constexpr wl_keyboard_listener kKeyboardListener = {onKeymap, onEnter,     onLeave,
                                                             onKey,    onModifiers, nullptr};

  XkbPtr xkb_;
  DisplayPtr display_;
  RegistryPtr registry_;
  SeatPtr seat_;
  KeyboardPtr keyboard_;
  bool have_keymap_ = false;
  std::set<xkb_keysym_t> syms_;
  std::set<xkb_keysym_t> shifted_;
};

}  // namespace

struct GnomeInjector::Impl {
  explicit Impl(Options o) : options(std::move(o)) {}
  ~Impl() {
    if (bus) {
      ThreadDefault scope(ctx.get());
      if (!session.empty() && !closed) {
        // Ends the session at once, not when mutter notices the connection gone.
        VariantPtr r(g_dbus_connection_call_sync(
            bus.get(), kBusName, session.c_str(), kSessionIface, "Stop", nullptr, nullptr,
            G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr));
      }
      for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(bus.get(), id);
      g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
      while (g_main_context_iteration(ctx.get(), FALSE)) {
      }
    }
  }

  base::Result<void> connect();
  base::Result<void> fail(base::Error e);
  base::Result<void> check();
  void drain();
  void notify(const char* method, uint32_t code, bool down);
  base::Result<void> waitReplies();
  void settle(int events, int allowed);
  base::Result<void> sendKeys(const std::vector<uint32_t>& codes, bool shift);
  base::Result<void> sendSyms(const std::vector<uint32_t>& syms);
  base::Result<void> typeRunes(const std::u32string& runes);
  base::Result<void> pressN(uint32_t code, int count, bool shift);
  bool onLayout(char32_t u) const {
    xkb_keysym_t ks = xkb_utf32_to_keysym(u);
    return ks != XKB_KEY_NoSymbol && layout.Has(ks);
  }

  Options options;
  std::mutex mu;  // one operation at a time
  std::optional<base::Error> failed;
  ContextPtr ctx{g_main_context_new()};
  ConnectionPtr bus;
  std::string session;
  std::vector<guint> subscriptions;
  bool closed = false;
  int pending = 0;
  std::optional<std::string> call_error;
  bool target_answered = false;
  // Key events sent that the target has not been seen to take.
  int owed = 0;
  Layout layout;
};

namespace {

using Impl = GnomeInjector::Impl;

void onReply(GObject* source, GAsyncResult* res, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  GError* raw = nullptr;
  VariantPtr v(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &raw));
  ErrorPtr err(raw);
  --impl->pending;
  if (err && !impl->call_error) impl->call_error = err->message;
}

void onClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
              gpointer data) {
  static_cast<Impl*>(data)->closed = true;
}

void onOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                    GVariant* params, gpointer data) {
  const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
  // A new owner is a new mutter that knows nothing of our session.
  if (old_owner && *old_owner) static_cast<Impl*>(data)->closed = true;
}

void onConnectionClosed(GDBusConnection*, gboolean, GError*, gpointer data) {
  static_cast<Impl*>(data)->closed = true;
}

std::string gerror(GError* e) { return e ? e->message : "no answer"; }

}  // namespace

base::Result<void> Impl::fail(base::Error e) {
  if (!failed) {
    failed = base::Wrap("keyboard injection", std::move(e));
    base::Logf("{}", failed->message());
  }
  return base::Fail(*failed);
}

void Impl::drain() {
  while (g_main_context_iteration(ctx.get(), FALSE)) {
  }
}

base::Result<void> Impl::check() {
  if (failed) return base::Fail(*failed);
  drain();
  if (closed) return fail(base::Error("the GNOME remote-desktop session was closed"));
  return base::Ok();
}

base::Result<void> Impl::connect() {
  ThreadDefault scope(ctx.get());
  GError* raw = nullptr;
  CharPtr address(options.bus_address.empty()
                      ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw)
                      : g_strdup(options.bus_address.c_str()));
  ErrorPtr err(raw);
  if (!address) return base::Fail(base::Errorf("no session bus: {}", gerror(err.get())));
  // A connection of our own: the session is the connection's, and ends with it.
  bus.reset(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  err.reset(raw);
  if (!bus) {
    return base::Fail(base::Errorf("cannot reach the session bus: {}", gerror(err.get())));
  }
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  g_signal_connect(bus.get(), "closed", G_CALLBACK(onConnectionClosed), this);
  const int wait = static_cast<int>(options.reply_wait.count());
  auto call = [&](const char* path, const char* iface, const char* method,
                  const GVariantType* type) -> base::Result<VariantPtr> {
    GError* e = nullptr;
    VariantPtr r(g_dbus_connection_call_sync(bus.get(), kBusName, path, iface, method, nullptr,
                                             type, G_DBUS_CALL_FLAGS_NO_AUTO_START, wait, nullptr,
                                             &e));
    ErrorPtr owned(e);
    if (!r) return base::Fail(base::Errorf("{}: {}", method, gerror(owned.get())));
    return r;
  };
  subscriptions.push_back(g_dbus_connection_signal_subscribe(
      bus.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", kBusName, G_DBUS_SIGNAL_FLAGS_NONE, onOwnerChanged, this, nullptr));
  auto created = call(kPath, kIface, "CreateSession", G_VARIANT_TYPE("(o)"));
  if (!created) {
    return base::Fail(base::Wrap(
        "GNOME's remote-desktop interface (org.gnome.Mutter.RemoteDesktop) does not answer",
        created.error()));
  }
  const gchar* path = nullptr;
  g_variant_get(created->get(), "(&o)", &path);
  session = path;
  subscriptions.push_back(g_dbus_connection_signal_subscribe(
      bus.get(), nullptr, kSessionIface, "Closed", session.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, onClosed, this, nullptr));
  if (auto started = call(session.c_str(), kSessionIface, "Start", nullptr); !started) {
    return base::Fail(
        base::Wrap("the GNOME remote-desktop session did not start", started.error()));
  }
  // A headless seat has no keyboard, and so no layout and no active window,
  // until a key goes through it; Shift alone types nothing.
  if (auto r = sendKeys({kShiftCode}, false); !r) return r;
  if (!layout.Open(options.display, std::chrono::seconds(5))) {
    base::Logf(
        "keyboard injection: the compositor told no keyboard layout; text goes into fields "
        "through the accessibility interface");
  }
  return base::Ok();
}

void Impl::notify(const char* method, uint32_t code, bool down) {
  ++pending;
  g_dbus_connection_call(bus.get(), kBusName, session.c_str(), kSessionIface, method,
                         g_variant_new("(ub)", code, down ? TRUE : FALSE), nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START,
                         static_cast<int>(options.reply_wait.count()), nullptr, onReply, this);
}

// Every call ends in a reply, an error or its own time limit, so this ends.
base::Result<void> Impl::waitReplies() {
  while (pending > 0) g_main_context_iteration(ctx.get(), TRUE);
  drain();
  if (closed) return fail(base::Error("the GNOME remote-desktop session was closed"));
  if (call_error) {
    return fail(base::Errorf("GNOME's remote-desktop session refused a key: {}", *call_error));
  }
  return base::Ok();
}

// Waits until no more than `allowed` key events may be unread by the focused
// application. Mutter's replies say only that it took the keys; an answered
// accessibility call says the application went once more through its loop,
// which takes at least one queued key event (GTK takes exactly one), however
// promptly it answers.
void Impl::settle(int events, int allowed) {
  owed += events;
  if (owed <= allowed) return;
  const auto& answers = options.target.answers;
  if (answers && !target_answered && answers()) {
    target_answered = true;
    --owed;
  }
  while (answers && target_answered && owed > allowed) {
    if (answers()) {
      --owed;
      continue;
    }
    // Stopped or busy: nothing more goes out until it answers again.
    auto until = Clock::now() + options.stall_wait;
    bool back = false;
    while (!back && Clock::now() < until) {
      back = answers();
      if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!back) {
      // Gone from the accessibility bus, or another window: paced blind from now.
      target_answered = false;
      break;
    }
    --owed;
  }
  if (owed > allowed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 * owed / kBlindEventsPerSecond));
    owed = 0;
  }
}

base::Result<void> Impl::sendKeys(const std::vector<uint32_t>& codes, bool shift) {
  if (shift) notify("NotifyKeyboardKeycode", kShiftCode, true);
  for (uint32_t c : codes) {
    notify("NotifyKeyboardKeycode", c, true);
    notify("NotifyKeyboardKeycode", c, false);
  }
  if (shift) notify("NotifyKeyboardKeycode", kShiftCode, false);
  return waitReplies();
}

base::Result<void> Impl::sendSyms(const std::vector<uint32_t>& syms) {
  for (uint32_t s : syms) {
    // Bit 31 set: an evdev code for a fixed key, not a keysym.
    const char* method = (s & 0x80000000u) ? "NotifyKeyboardKeycode" : "NotifyKeyboardKeysym";
    notify(method, s & 0x7FFFFFFFu, true);
    notify(method, s & 0x7FFFFFFFu, false);
  }
  return waitReplies();
}

base::Result<void> Impl::typeRunes(const std::u32string& runes) {
  ThreadDefault scope(ctx.get());
  if (auto r = check(); !r) return r;
  layout.Refresh();
  const int burst = std::clamp(options.burst, 2, kMaxOwed);
  std::vector<uint32_t> keys;
  int events = 0;
  auto flush = [&]() -> base::Result<void> {
    if (keys.empty()) return base::Ok();
    if (auto r = sendSyms(keys); !r) return r;
    keys.clear();
    settle(std::exchange(events, 0), kMaxOwed - burst);
    return base::Ok();
  };
  size_t i = 0;
  while (i < runes.size()) {
    char32_t u = runes[i];
    if (uint32_t code = fixedCode(u)) {
      keys.push_back(code | 0x80000000u);
      events += 2;
    } else if (isControl(u)) {
      // Not text: never pressed.
    } else if (onLayout(u)) {
      xkb_keysym_t ks = xkb_utf32_to_keysym(u);
      keys.push_back(ks);
      events += layout.NeedsShift(ks) ? kShiftedEvents : 2;
    } else {
      // A run of what the layout cannot type goes in as text, after the keys
      // before it have been read, so the two cannot change places.
      std::string run;
      while (i < runes.size() && !fixedCode(runes[i]) &&
             (isControl(runes[i]) || !onLayout(runes[i]))) {
        if (!isControl(runes[i])) base::utf8::Append(run, runes[i]);
        ++i;
      }
      if (auto r = flush(); !r) return r;
      settle(0, 0);
      const auto& insert = options.target.insert;
      if (!insert || !insert(run)) {
        auto e = base::Errorf(
            "keyboard injection: cannot type {}: the keyboard layout has no key for it and the "
            "focused field does not take text through the accessibility interface",
            base::Quote(run));
        base::Logf("{}", e.message());
        return base::Fail(e);
      }
      continue;
    }
    ++i;
    if (events >= burst) {
      if (auto r = flush(); !r) return r;
    }
  }
  return flush();
}

base::Result<void> Impl::pressN(uint32_t code, int count, bool shift) {
  ThreadDefault scope(ctx.get());
  if (auto r = check(); !r) return r;
  const int burst = std::clamp(options.burst, 2, kMaxOwed);
  const int per_burst = std::max(1, (burst - (shift ? 4 : 0)) / 2);
  for (int done = 0; done < count; done += per_burst) {
    int n = std::min(per_burst, count - done);
    if (auto r = sendKeys(std::vector<uint32_t>(static_cast<size_t>(n), code), shift); !r) return r;
    settle(2 * n + (shift ? 4 : 0), kMaxOwed - burst);
  }
  return base::Ok();
}

// ---- GnomeInjector ----

base::Result<std::unique_ptr<GnomeInjector>> GnomeInjector::Create(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (auto r = impl->connect(); !r) {
    if (impl->failed) return base::Fail(*impl->failed);
    return base::Fail(base::Wrap("keyboard injection", r.error()));
  }
  return std::unique_ptr<GnomeInjector>(new GnomeInjector(std::move(impl)));
}

GnomeInjector::GnomeInjector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GnomeInjector::~GnomeInjector() = default;

base::Result<void> GnomeInjector::Type(std::string_view text) {
  std::lock_guard lock(impl_->mu);
  text = TypeableText(text);
  if (impl_->failed) return base::Fail(*impl_->failed);
  if (text.empty()) return base::Ok();
  Noted noted(impl_->options.own, [&](OwnEdits& o) { o.BeginTyping(text); });
  // The frontmost application is not known on GNOME yet: newlines are keys.
  const auto& is_return_app = impl_->options.is_return_key_app;
  bool return_key_app =
      text.find('\n') != std::string_view::npos && is_return_app && is_return_app(std::string());
  base::Result<void> result;
  RouteText(
      text, return_key_app,
      [&](std::string_view part) {
        if (result) result = impl_->typeRunes(base::utf8::ToRunes(part));
      },
      [&] {
        if (result) result = impl_->pressN(kReturnCode, 1, false);
      });
  return result;
}

base::Result<void> GnomeInjector::PressBackspace(int count) {
  std::lock_guard lock(impl_->mu);
  if (count <= 0 || impl_->failed) return impl_->pressN(kBackspaceCode, count, false);
  Noted noted(impl_->options.own, [&](OwnEdits& o) { o.BeginDeletes(count); });
  return impl_->pressN(kBackspaceCode, count, false);
}

base::Result<void> GnomeInjector::PressShiftLeft(int count) {
  std::lock_guard lock(impl_->mu);
  if (count <= 0 || impl_->failed) return impl_->pressN(kLeftCode, count, true);
  Noted noted(impl_->options.own, [](OwnEdits& o) { o.BeginSelecting(); });
  return impl_->pressN(kLeftCode, count, true);
}

void GnomeInjector::TypeString(std::string_view text) { (void)Type(text); }
void GnomeInjector::Backspace(int count) { (void)PressBackspace(count); }
void GnomeInjector::ShiftLeftN(int count) { (void)PressShiftLeft(count); }
std::string GnomeInjector::FrontmostBundleID() { return ""; }

bool GnomeInjector::Started() {
  std::lock_guard lock(impl_->mu);
  ThreadDefault scope(impl_->ctx.get());
  impl_->drain();
  return !impl_->failed && !impl_->closed;
}

bool GnomeInjector::OnLayout(char32_t c) {
  std::lock_guard lock(impl_->mu);
  ThreadDefault scope(impl_->ctx.get());
  impl_->layout.Refresh();
  return impl_->onLayout(c);
}

}  // namespace inject
