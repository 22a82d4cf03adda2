// Drift on a wlroots compositor. Focus comes from the foreign-toplevel
// protocol on a connection of our own; keys and clicks, which no Wayland
// client may see, from what they do to the focused element as its AT-SPI
// events tell: text inserted or deleted, the caret moved.
//
// The accessibility events come straight off the AT-SPI bus over GDBus, not
// through libatspi: that library keeps process-wide state, and the ax module
// already uses it from a thread of its own. One thread runs a GLib main
// context of ours with both the compositor's socket and the bus on it.
#include <gio/gio.h>
#include <glib-unix.h>
#include <wayland-client.h>

#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/unique_c_ptr.h"
#include "drift/drift.h"
#include "inject/toplevels_wayland.h"
#include "wayland/wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace drift {

namespace {

using DisplayPtr = base::UniqueCPtr<wl_display, wl_display_disconnect>;
using RegistryPtr = base::UniqueCPtr<wl_registry, wl_registry_destroy>;
using ContextPtr = base::UniqueCPtr<GMainContext, g_main_context_unref>;
using LoopPtr = base::UniqueCPtr<GMainLoop, g_main_loop_unref>;
template <typename T>
using Ref = base::UniqueCPtr<T, g_object_unref>;
using VariantPtr = base::UniqueCPtr<GVariant, g_variant_unref>;
using ErrorPtr = base::UniqueCPtr<GError, g_error_free>;

constexpr const char* kEventInterface = "org.a11y.atspi.Event.Object";
constexpr const char* kWindowInterface = "org.a11y.atspi.Event.Window";
constexpr const char* kWindowEvents[] = {"window:activate", "window:deactivate"};
// The events GTK and Qt send only once someone has asked for them.
constexpr const char* kEvents[] = {"object:text-caret-moved", "object:text-changed",
                                   "object:state-changed:focused"};
// An application that does not say whether an element has the focus.
constexpr int kStateCallMs = 1000;
constexpr uint32_t kFocusedBit = 1u << 12;  // ATSPI_STATE_FOCUSED in the first word
// Changes held for one element while it is asked about the focus.
constexpr size_t kMaxHeld = 256;

std::string errorText(const ErrorPtr& e) { return e ? e->message : "unknown error"; }

// A private connection (the shared one of GLib ends the process when its bus
// goes away), made within wait_ms in the current thread's default main
// context; a bus that does not answer is given up, not waited for.
// A connection given up on is kept in `abandoned` until the detector goes.
struct Connecting {
  GDBusConnection* bus = nullptr;
  std::string error;
  bool done = false, abandoned = false;
};
using Abandoned = std::vector<std::unique_ptr<Connecting>>;

base::Result<Ref<GDBusConnection>> connectTo(const std::string& address, int wait_ms,
                                             Abandoned& abandoned) {
  auto owned = std::make_unique<Connecting>();
  Connecting* c = owned.get();
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr,
      [](GObject*, GAsyncResult* res, gpointer data) {
        auto* c = static_cast<Connecting*>(data);
        GError* raw = nullptr;
        c->bus = g_dbus_connection_new_for_address_finish(res, &raw);
        ErrorPtr err(raw);
        c->error = errorText(err);
        c->done = true;
        if (c->abandoned && c->bus) g_object_unref(std::exchange(c->bus, nullptr));
      },
      c);
  GMainContext* context = g_main_context_get_thread_default();
  bool late = false;
  GSource* timer = g_timeout_source_new(static_cast<guint>(wait_ms));
  g_source_set_callback(
      timer,
      [](gpointer late) {
        *static_cast<bool*>(late) = true;
        return G_SOURCE_REMOVE;
      },
      &late, nullptr);
  g_source_attach(timer, context);
  while (!c->done && !late) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  if (!c->done) {
    c->abandoned = true;  // it ends when the bus answers or never
    abandoned.push_back(std::move(owned));
    return base::Fail(base::Errorf("D-Bus {} did not answer within {} ms", address, wait_ms));
  }
  Ref<GDBusConnection> bus(c->bus);
  if (!bus) return base::Fail(base::Errorf("D-Bus {}: {}", address, c->error));
  return bus;
}

// The accessibility bus: $AT_SPI_BUS_ADDRESS, else the one the session bus names.
base::Result<Ref<GDBusConnection>> connectAccessibilityBus(int wait_ms, Abandoned& abandoned) {
  if (const char* a = std::getenv("AT_SPI_BUS_ADDRESS"); a && *a) {
    return connectTo(a, wait_ms, abandoned);
  }
  GError* raw = nullptr;
  base::UniqueCPtr<gchar, g_free> address(
      g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  ErrorPtr err(raw);
  if (!address) return base::Fail(base::Errorf("no session bus: {}", errorText(err)));
  auto session = connectTo(address.get(), wait_ms, abandoned);
  if (!session) return base::Fail(session.error());
  VariantPtr reply(g_dbus_connection_call_sync(
      session->get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, wait_ms, nullptr, &raw));
  err.reset(raw);
  if (!reply) return base::Fail(base::Errorf("no accessibility bus: {}", errorText(err)));
  const char* s = nullptr;
  g_variant_get(reply.get(), "(&s)", &s);
  return connectTo(s, wait_ms, abandoned);
}

}  // namespace

struct WaylandDetector::Impl {
  base::Channel<Event>* queue = nullptr;
  std::atomic<bool>* enabled = nullptr;
  inject::OwnEdits* own = nullptr;

  ContextPtr context{g_main_context_new()};
  LoopPtr loop{g_main_loop_new(context.get(), FALSE)};
  Ref<GCancellable> cancel{g_cancellable_new()};
  std::thread thread;

  // The compositor, on the thread once it runs. Declaration order is
  // creation order; ~Impl releases them in reverse.
  DisplayPtr display;
  RegistryPtr registry;
  zwlr_foreign_toplevel_manager_v1* manager = nullptr;  // until toplevels takes it
  std::unique_ptr<inject::Toplevels> toplevels;
  uint64_t last_active = 0;  // the toplevel most recently seen activated, 0 for none yet

  // The accessibility bus, and the element that has the focus as far as its
  // events said; on the thread once it runs.
  Ref<GDBusConnection> bus;
  std::vector<guint> subscriptions;
  std::string focused_sender, focused_path;
  using Element = std::pair<std::string, std::string>;  // bus name, object path
  struct Held {
    std::vector<inject::TextChange> changes;
    bool overflowed = false;
  };
  struct Asked {
    Impl* impl;
    Element element;
  };
  std::map<Element, Held> asking;  // elements asked whether they have the focus
  std::set<Element> unfocused;     // elements that had not, since the focus last moved
  Abandoned abandoned;             // connections to a bus that did not answer in time
  GSource* compositor = nullptr;   // the compositor's socket on our context

  // Windows from accessibility: the active one as its events said, and the
  // one deactivated while we wait to see what comes next.
  bool accessible_windows = false;
  std::chrono::milliseconds reactivation{300};
  std::optional<Element> active;
  std::optional<Element> leaving;
  GSource* leave_timer = nullptr;

  ~Impl() {
    if (thread.joinable()) {
      g_cancellable_cancel(cancel.get());
      GSource* quit = g_idle_source_new();
      g_source_set_callback(
          quit,
          [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop.get(), nullptr);
      g_source_attach(quit, context.get());
      g_source_unref(quit);
      thread.join();
    }
    for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(bus.get(), id);
    if (compositor) g_source_destroy(compositor);
    stopLeaveTimer();
    // What is still queued for us (cancelled calls) ends here, reporting nothing.
    while (g_main_context_iteration(context.get(), FALSE)) {
    }
    if (compositor) g_source_unref(compositor);
    bus.reset();
    toplevels.reset();
    if (manager) zwlr_foreign_toplevel_manager_v1_destroy(manager);
    registry.reset();
  }

  void stopLeaveTimer() {
    if (!leave_timer) return;
    g_source_destroy(leave_timer);
    g_source_unref(leave_timer);
    leave_timer = nullptr;
  }

  void windowActivated(Element w) {
    if (leaving) {
      stopLeaveTimer();
      const bool same = *leaving == w;
      leaving.reset();
      active = std::move(w);
      if (!same) tryEmit(*queue, Event{KindFocus});
      return;
    }
    if (active == w) return;
    active = std::move(w);
    tryEmit(*queue, Event{KindFocus});
  }

  void windowDeactivated(Element w) {
    if (active && *active != w) return;  // another is already active
    if (leaving) return;
    leaving = std::move(w);
    leave_timer = g_timeout_source_new(static_cast<guint>(reactivation.count()));
    g_source_set_callback(
        leave_timer,
        [](gpointer data) {
          auto* impl = static_cast<Impl*>(data);
          // Nothing accessible took over: an application without accessibility
          // (or the shell) has it.
          g_source_unref(std::exchange(impl->leave_timer, nullptr));
          impl->leaving.reset();
          impl->active.reset();
          tryEmit(*impl->queue, Event{KindFocus});
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(leave_timer, context.get());
  }

  void focusChanged() {
    const uint64_t now = toplevels->Activated();
    // Between two windows the compositor may activate none, and a window
    // that loses the focus for a moment (a new keyboard on the seat) and
    // regains it has not changed: neither is drift.
    if (now == 0 || now == last_active) return;
    const bool first = last_active == 0;
    last_active = now;
    if (!first) tryEmit(*queue, Event{KindFocus});
  }

  // A change in the focused element: drift unless it is our typing's echo,
  // which is used up whether or not drift is enabled, to stay in step.
  void textChanged(const inject::TextChange& change) {
    if (own && own->Echo(change)) return;
    if (enabled->load()) tryEmit(*queue, Event{KindKey});
  }

  void onEvent(const char* sender, const char* path, const char* member, GVariant* params) {
    // Any client on the bus may send anything under this name.
    if (!sender || !path || !member ||
        std::strncmp(g_variant_get_type_string(params), "(siiv", 5) != 0) {
      return;
    }
    const char* kind = nullptr;
    gint32 detail1 = 0, detail2 = 0;
    g_variant_get_child(params, 0, "&s", &kind);
    g_variant_get_child(params, 1, "i", &detail1);
    g_variant_get_child(params, 2, "i", &detail2);
    const std::string_view event(member), what(kind);
    if (accessible_windows && (event == "Activate" || event == "Deactivate")) {
      if (event == "Activate") {
        windowActivated({sender, path});
      } else {
        windowDeactivated({sender, path});
      }
      return;
    }
    if (event == "StateChanged") {
      if (what != "focused") return;
      // The focus going to another application than the active window's.
      if (accessible_windows && detail1 != 0 && active && !leaving && active->first != sender) {
        tryEmit(*queue, Event{KindFocus});
      }
      unfocused.clear();  // the focus moved: ask again
      if (detail1 != 0) {
        focused_sender = sender;
        focused_path = path;
      } else if (focused_sender == sender && focused_path == path) {
        focused_sender.clear();
        focused_path.clear();
      }
      return;
    }
    inject::TextChange change;
    if (event == "TextCaretMoved") {
      change.kind = inject::TextChange::Kind::kCaret;
      change.offset = detail1;
    } else if (event == "TextChanged" &&
               (what.starts_with("insert") || what.starts_with("delete"))) {
      change.kind = what.starts_with("insert") ? inject::TextChange::Kind::kInsert
                                               : inject::TextChange::Kind::kDelete;
      change.offset = detail1;
      change.length = detail2;
      VariantPtr data(g_variant_get_child_value(params, 3));
      VariantPtr inner(g_variant_get_variant(data.get()));
      if (g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_STRING)) {
        change.text = g_variant_get_string(inner.get(), nullptr);
      }
    } else {
      return;
    }
    if (focused_sender == sender && focused_path == path) {
      textChanged(change);
      return;
    }
    // Another element, or one whose focus we have not seen (it had it before
    // we started): ask whether it has the focus now. Background windows
    // change their text too (a chat, a terminal), and that is no drift.
    // One question per element until the focus moves, its changes held in
    // order meanwhile.
    Element key{sender, path};
    if (unfocused.count(key)) return;
    auto [it, first] = asking.try_emplace(key);
    if (it->second.changes.size() < kMaxHeld) {
      it->second.changes.push_back(std::move(change));
    } else {
      it->second.overflowed = true;
    }
    if (!first) return;
    g_dbus_connection_call(
        bus.get(), sender, path, "org.a11y.atspi.Accessible", "GetState", nullptr,
        G_VARIANT_TYPE("(au)"), G_DBUS_CALL_FLAGS_NONE, kStateCallMs, cancel.get(),
        [](GObject* source, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Asked> asked(static_cast<Asked*>(data));
          GError* raw = nullptr;
          VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &raw));
          ErrorPtr err(raw);
          if (g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;  // stopping
          asked->impl->answered(asked->element, reply.get());
        },
        new Asked{this, std::move(key)});
  }

  // Whether the element asked about has the focus: its held changes count
  // only if so. An element that does not answer has not.
  void answered(const Element& element, GVariant* reply) {
    auto it = asking.find(element);
    if (it == asking.end()) return;
    Held held = std::move(it->second);
    asking.erase(it);
    bool focused = false;
    if (reply) {
      VariantPtr words(g_variant_get_child_value(reply, 0));
      gsize n = 0;
      const auto* w =
          static_cast<const guint32*>(g_variant_get_fixed_array(words.get(), &n, sizeof(guint32)));
      focused = n >= 1 && (w[0] & kFocusedBit);
    }
    if (!focused) {
      unfocused.insert(element);
      return;
    }
    focused_sender = element.first;
    focused_path = element.second;
    for (const auto& change : held.changes) textChanged(change);
    // Changes not held are not known to be ours.
    if (held.overflowed && enabled->load()) tryEmit(*queue, Event{KindKey});
  }

  base::Result<void> connectCompositor(const std::string& name, std::chrono::milliseconds wait);
  void watchAccessibility(int wait_ms);
};

namespace {

using Impl = WaylandDetector::Impl;

const wl_registry_listener kRegistryListener = {
    [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
      auto* impl = static_cast<Impl*>(data);
      if (std::string_view(interface) == zwlr_foreign_toplevel_manager_v1_interface.name &&
          !impl->manager) {
        impl->manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(wl_registry_bind(
            registry, name, &zwlr_foreign_toplevel_manager_v1_interface, std::min(version, 3u)));
      }
    },
    [](void*, wl_registry*, uint32_t) {},
};

gboolean onCompositor(gint, GIOCondition cond, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  wl_display* d = impl->display.get();
  if ((cond & (G_IO_HUP | G_IO_ERR)) || wl_display_dispatch(d) < 0 || wl_display_flush(d) < 0) {
    if (g_cancellable_is_cancelled(impl->cancel.get())) return G_SOURCE_REMOVE;
    base::Logf(
        "drift: the Wayland compositor closed the connection; focus changes are no "
        "longer watched");
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

base::Result<void> Impl::connectCompositor(const std::string& name,
                                           std::chrono::milliseconds wait) {
  display.reset(wl_display_connect(name.empty() ? nullptr : name.c_str()));
  if (!display) {
    const char* env = std::getenv("WAYLAND_DISPLAY");
    return base::Fail(base::Errorf("cannot connect to the Wayland compositor {}",
                                   name.empty() ? (env ? env : "wayland-0") : name));
  }
  registry.reset(wl_display_get_registry(display.get()));
  wl_registry_add_listener(registry.get(), &kRegistryListener, this);
  if (auto r = inject::RoundTrip(display.get(), wait); !r) return r;
  if (!manager) {
    return base::Fail(
        "the Wayland compositor does not offer zwlr_foreign_toplevel_manager_v1 (the list of "
        "windows)");
  }
  toplevels = std::make_unique<inject::Toplevels>(std::exchange(manager, nullptr),
                                                  [this] { focusChanged(); });
  // The windows as they are now: the one active at start is no drift.
  return inject::RoundTrip(display.get(), wait);
}

void Impl::watchAccessibility(int wait_ms) {
  // A connection's own signals and the ones subscribed on it are delivered
  // in the main context current where that is done: ours, which the thread runs.
  g_main_context_push_thread_default(context.get());
  struct Pop {
    GMainContext* c;
    ~Pop() { g_main_context_pop_thread_default(c); }
  } pop{context.get()};
  auto connected = connectAccessibilityBus(wait_ms, abandoned);
  if (!connected) {
    base::Logf("drift: {}; typed keys and clicks are not watched, only focus changes",
               connected.error().message());
    return;
  }
  bus = std::move(*connected);
  g_signal_connect(bus.get(), "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*) {
                     base::Logf(
                         "drift: the accessibility bus closed the connection; typed keys "
                         "and clicks are no longer watched");
                   }),
                   nullptr);
  subscriptions.push_back(g_dbus_connection_signal_subscribe(
      bus.get(), nullptr, kEventInterface, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
         const gchar* member, GVariant* params,
         gpointer data) { static_cast<Impl*>(data)->onEvent(sender, path, member, params); },
      this, nullptr));
  if (accessible_windows) {
    subscriptions.push_back(g_dbus_connection_signal_subscribe(
        bus.get(), nullptr, kWindowInterface, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
           const gchar* member, GVariant* params,
           gpointer data) { static_cast<Impl*>(data)->onEvent(sender, path, member, params); },
        this, nullptr));
  }
  std::vector<const char*> events(std::begin(kEvents), std::end(kEvents));
  if (accessible_windows)
    events.insert(events.end(), std::begin(kWindowEvents), std::end(kWindowEvents));
  for (const char* event : events) {
    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.a11y.atspi.Registry", "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
        "RegisterEvent", g_variant_new("(s@ass)", event, g_variant_new_strv(nullptr, 0), ""),
        nullptr, G_DBUS_CALL_FLAGS_NONE, wait_ms, nullptr, &raw));
    ErrorPtr err(raw);
    if (!reply) {
      base::Logf("drift: the accessibility registry did not take {}: {}", event, errorText(err));
    }
  }
  // The bus answers in order: once it has, our subscription is in place.
  GError* raw = nullptr;
  VariantPtr id(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, wait_ms, nullptr, &raw));
  ErrorPtr err(raw);
}

WaylandDetector::WaylandDetector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WaylandDetector::~WaylandDetector() = default;

bool WaylandDetector::WatchesText() const { return impl_->bus != nullptr; }

base::Result<std::unique_ptr<WaylandDetector>> WaylandDetector::Create(const Options& options,
                                                                       base::Channel<Event>* queue,
                                                                       std::atomic<bool>* enabled) {
  auto impl = std::make_unique<Impl>();
  impl->queue = queue;
  impl->enabled = enabled;
  impl->own = options.own;
  impl->reactivation = options.reactivation;
  impl->accessible_windows = options.windows == Windows::kAccessibility;
  if (impl->accessible_windows) {
    impl->watchAccessibility(static_cast<int>(options.wait.count()));
    if (!impl->bus)
      return base::Fail("no accessibility bus, where GNOME tells which window is active");
  } else {
    if (auto r = impl->connectCompositor(options.display, options.wait); !r) {
      return base::Fail(r.error());
    }
    impl->last_active = impl->toplevels->Activated();
    impl->watchAccessibility(static_cast<int>(options.wait.count()));
  }
  if (impl->display) {
    GSource* source =
        g_unix_fd_source_new(wl_display_get_fd(impl->display.get()),
                             static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_set_callback(source, G_SOURCE_FUNC(onCompositor), impl.get(), nullptr);
    g_source_attach(source, impl->context.get());
    impl->compositor = source;
  }

  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    g_main_context_push_thread_default(raw->context.get());
    g_main_loop_run(raw->loop.get());
    g_main_context_pop_thread_default(raw->context.get());
  });
  return std::unique_ptr<WaylandDetector>(new WaylandDetector(std::move(impl)));
}

}  // namespace drift
