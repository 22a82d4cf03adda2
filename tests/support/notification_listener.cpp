/*
 * Plays a desktop notification service over GDBus and hands what clients post to the test. Start
 * connects, registers the object and claims the bus name, and only then starts a thread that runs
 * a private main loop. Method calls are dispatched on that thread to one handler, which turns a
 * Notify into a Notification and puts it in a channel that Next reads from the test's thread.
 * Teardown runs the other way: quit the loop, join the thread, then unregister and close.
 */
#include "support/notification_listener.h"

#include <gio/gio.h>

#include <thread>

#include "base/channel.h"
#include "base/unique_c_ptr.h"

namespace testsupport {

namespace {

// GDBus checks incoming calls against this description and refuses those whose arguments differ,
// so the handler can unpack them without checking types. A signature changed here must change in
// onCall's format strings too.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

void unref(gpointer p) { g_object_unref(p); }

}  // namespace

// Lives on the heap at a fixed address, because the registered object and the thread both hold a
// raw pointer to it while ownership moves from Start to the listener.
struct NotificationListener::Impl {
  base::Channel<Notification> posted{64};
  std::vector<std::string> capabilities;
  uint32_t lastID = 0;  // on the listener's thread
  base::UniqueCPtr<GMainContext, g_main_context_unref> context{g_main_context_new()};
  base::UniqueCPtr<GMainLoop, g_main_loop_unref> loop{g_main_loop_new(context.get(), FALSE)};
  base::UniqueCPtr<GDBusConnection, unref> conn;
  guint object = 0;
  std::thread thread;

  // Every branch answers inv exactly once; the answer also gives up the handler's hold on it, so
  // inv must not be used afterwards.
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                     gpointer user) {
    auto* self = static_cast<Impl*>(user);
    std::string m = method;
    if (m == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      gint32 timeout = 0;
      GVariantIter* actions = nullptr;
      GVariant* hints = nullptr;
      // The &s strings point into params and are copied below. The iterator and the hints are the
      // handler's own and have to be released.
      g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                    &actions, &hints, &timeout);
      Notification n;
      n.appName = app;
      n.summary = summary;
      n.body = body;
      // A replacement keeps the id it names and leaves the counter alone: after ids 1 and 2,
      // replaces 2 answers 2, and the next new notification gets 3.
      n.id = replaces != 0 ? replaces : ++self->lastID;
      const gchar* category = nullptr;
      // The category stays empty when the hint is absent or is not a string.
      if (g_variant_lookup(hints, "category", "&s", &category)) n.category = category;
      const gchar* action = nullptr;
      while (g_variant_iter_next(actions, "&s", &action)) n.actions.emplace_back(action);
      g_variant_iter_free(actions);
      g_variant_unref(hints);
      // Kept aside because n is moved away before the reply is built.
      uint32_t id = n.id;
      self->posted.TrySend(std::move(n));
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
    } else if (m == "GetCapabilities") {
      std::vector<const gchar*> caps;
      for (const auto& c : self->capabilities) caps.push_back(c.c_str());
      caps.push_back(nullptr);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps.data()));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(
          inv, g_variant_new("(ssss)", "kelo-test", "kelo", "1", "1.2"));
    } else {
      // CloseNotification ends here; a null value sends an empty reply.
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }
};

NotificationListener::NotificationListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<NotificationListener>> NotificationListener::Start(
    const std::string& address, std::vector<std::string> capabilities) {
  auto impl = std::make_unique<Impl>();
  impl->capabilities = std::move(capabilities);
  Impl* p = impl.get();
  // Calls are dispatched on the listener's own loop, in its own thread.
  g_main_context_push_thread_default(p->context.get());
  // Each later step runs only if the one before it succeeded, so err is still null whenever it is
  // passed on.
  GError* err = nullptr;
  p->conn.reset(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err));
  base::Result<void> st = base::Ok();
  if (!p->conn) {
    st = base::Fail(base::Errorf("connect to {}: {}", address, err->message));
  } else {
    base::UniqueCPtr<GDBusNodeInfo, g_dbus_node_info_unref> node(
        g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
    static const GDBusInterfaceVTable vtable = {&Impl::onCall, nullptr, nullptr, {}};
    // Registered before the name is claimed, so a client that sees the name finds the object
    // behind it. Calls go to the context that is thread-default here, and wait there until the
    // loop runs.
    p->object = g_dbus_connection_register_object(p->conn.get(), "/org/freedesktop/Notifications",
                                                  node->interfaces[0], &vtable, p, nullptr, &err);
    if (p->object == 0) {
      st = base::Fail(base::Errorf("register: {}", err->message));
    } else {
      base::UniqueCPtr<GVariant, g_variant_unref> reply(g_dbus_connection_call_sync(
          p->conn.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err));
      guint32 code = 0;
      if (reply) g_variant_get(reply.get(), "(u)", &code);
      if (!reply) {
        st = base::Fail(base::Errorf("RequestName: {}", err->message));
      } else if (code != 1) {
        // Without primary ownership, notifications would reach another service and the test would
        // wait for nothing.
        st = base::Fail(base::Errorf("RequestName: not the primary owner ({})", code));
      }
    }
  }
  g_main_context_pop_thread_default(p->context.get());
  if (err != nullptr) g_error_free(err);
  if (!st) {
    // The registration holds p, which is freed on return.
    if (p->object != 0) g_dbus_connection_unregister_object(p->conn.get(), p->object);
    return base::Fail(st.error());
  }
  p->thread = std::thread([p] {
    g_main_context_push_thread_default(p->context.get());
    g_main_loop_run(p->loop.get());
    g_main_context_pop_thread_default(p->context.get());
  });
  return std::unique_ptr<NotificationListener>(new NotificationListener(std::move(impl)));
}

NotificationListener::~NotificationListener() {
  // Quit from inside the loop: a quit sent before it runs would be lost.
  g_main_context_invoke(
      impl_->context.get(),
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop.get());
  impl_->thread.join();
  // Done after the join, when the handler can no longer be running on the loop's thread.
  g_dbus_connection_unregister_object(impl_->conn.get(), impl_->object);
  g_dbus_connection_close_sync(impl_->conn.get(), nullptr, nullptr);
}

base::Result<void> NotificationListener::InvokeAction(uint32_t id, const std::string& action) {
  GError* err = nullptr;
  // The null destination broadcasts the signal to whoever subscribed; id is not compared with
  // those handed out.
  if (!g_dbus_connection_emit_signal(impl_->conn.get(), nullptr, "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications", "ActionInvoked",
                                     g_variant_new("(us)", id, action.c_str()), &err)) {
    auto e = base::Errorf("ActionInvoked: {}", err->message);
    g_error_free(err);
    return base::Fail(e);
  }
  // Emitting only queues the message; the flush waits until it has been written out.
  g_dbus_connection_flush_sync(impl_->conn.get(), nullptr, nullptr);
  return base::Ok();
}

std::optional<Notification> NotificationListener::Next(std::chrono::milliseconds timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  auto n = impl_->posted.Receive(ctx);
  cancel();
  return n;
}

}  // namespace testsupport
