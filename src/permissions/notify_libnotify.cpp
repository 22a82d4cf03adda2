// Notifications through the desktop's notification service.
#include <gio/gio.h>
#include <libnotify/notify.h>

#include <future>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/dynlib.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unique_c_ptr.h"
#include "base/utf8.h"
#include "permissions/permissions.h"

namespace permissions {

namespace {

constexpr const char* kReadyTitle = "Kelo is ready";
constexpr const char* kReadyCategory = "kelo.ready";
constexpr const char* kOfferAction = "kelo-offer";
constexpr size_t kMaxTitleBytes = 200;
constexpr size_t kMaxBodyBytes = 1000;
// Notifications with a button are kept until the service closes them, so
// their button still works; a service that never closes any keeps only these.
constexpr size_t kMaxKept = 16;

void unref(gpointer p) { g_object_unref(p); }
void freeList(GList* l) { g_list_free_full(l, g_free); }

// libnotify (with GdkPixbuf and its image decoders) is loaded for the first
// notification, not at start: only tray mode shows any.
struct Lib {
  gboolean (*is_initted)();
  gboolean (*init)(const char*);
  GList* (*get_server_caps)();
  NotifyNotification* (*notification_new)(const char*, const char*, const char*);
  void (*set_category)(NotifyNotification*, const char*);
  void (*set_hint)(NotifyNotification*, const char*, GVariant*);
  void (*add_action)(NotifyNotification*, const char*, const char*, NotifyActionCallback, gpointer,
                     GFreeFunc);
  gboolean (*show)(NotifyNotification*, GError**);
};

std::optional<Lib> load() {
  auto lib = base::DynamicLibrary::Open("libnotify.so.4");
  Lib n{};
  if (lib) {
    lib->Bind(n.is_initted, "notify_is_initted");
    lib->Bind(n.init, "notify_init");
    lib->Bind(n.get_server_caps, "notify_get_server_caps");
    lib->Bind(n.notification_new, "notify_notification_new");
    lib->Bind(n.set_category, "notify_notification_set_category");
    lib->Bind(n.set_hint, "notify_notification_set_hint");
    lib->Bind(n.add_action, "notify_notification_add_action");
    lib->Bind(n.show, "notify_notification_show");
  }
  base::Result<void> ok = lib ? lib->Complete() : base::Fail(lib.error());
  if (!ok) {
    base::Logf("[lifecycle] notifications unavailable: {}", ok.error().message());
    return std::nullopt;
  }
  return n;
}

// At most max bytes, cut on a character boundary with "…".
std::string cut(std::string s, size_t max) {
  if (s.size() <= max) return s;
  size_t keep = 0;
  while (keep < s.size()) {
    size_t n = base::utf8::Decode(std::string_view(s).substr(keep)).second;
    if (keep + n > max - 3) break;
    keep += n;
  }
  s.resize(keep);
  return s + "…";
}

// Controls dropped, line breaks kept where lines are wanted.
std::string clean(std::string_view s, bool lines, size_t max) {
  std::string out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string_view::npos) end = s.size();
    if (start > 0) out += lines ? "\n" : " ";
    out += base::text::StripControls(s.substr(start, end - start));
    start = end + 1;
  }
  return cut(std::move(out), max);
}

struct Offer {
  std::function<void()> chosen;
};

// Every call into libnotify happens on one thread that runs a loop of its
// own: the service's answers (a pressed button, a closed notification) come
// to the loop of the thread that first reached the service, and no other
// loop in the process need be running for them.
class Notifier {
 public:
  // Never destroyed: its thread serves until the process ends.
  static Notifier& Get() {
    static Notifier* n = new Notifier();
    return *n;
  }

  void Post(std::function<void()> work) {
    auto* w = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        ctx_.get(), G_PRIORITY_DEFAULT,
        [](gpointer p) {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        w, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  // On the notifier's thread.
  void Show(const std::string& title, const std::string& body, const std::string& category,
            std::optional<NotificationOffer> offer) {
    static const std::optional<Lib> lib = load();
    if (!lib) return;
    if (!lib->is_initted() && !lib->init("Kelo")) return;
    bool actions = false, markup = false;
    base::UniqueCPtr<GList, freeList> caps(lib->get_server_caps());
    for (GList* c = caps.get(); c != nullptr; c = c->next) {
      std::string_view cap = static_cast<const char*>(c->data);
      actions = actions || cap == "actions";
      markup = markup || cap == "body-markup";
    }
    std::string shown =
        clean(offer && !actions ? offer->bodyWithoutActions : body, true, kMaxBodyBytes);
    if (markup) {
      base::UniqueCPtr<gchar, g_free> escaped(g_markup_escape_text(shown.c_str(), -1));
      shown = escaped.get();
    }
    base::UniqueCPtr<NotifyNotification, unref> n(
        lib->notification_new(clean(title, false, kMaxTitleBytes).c_str(), shown.c_str(), ""));
    if (!n) return;
    lib->set_category(n.get(), category.c_str());
    lib->set_hint(n.get(), "desktop-entry", g_variant_new_string("kelo"));
    bool button = offer && actions && offer->chosen;
    if (button) {
      lib->add_action(
          n.get(), kOfferAction, clean(offer->label, false, kMaxTitleBytes).c_str(),
          [](NotifyNotification*, char*, gpointer p) {
            auto* o = static_cast<Offer*>(p);
            // A service may report one press twice.
            if (auto f = std::exchange(o->chosen, nullptr)) f();
          },
          new Offer{std::move(offer->chosen)}, [](gpointer p) { delete static_cast<Offer*>(p); });
      g_signal_connect(
          n.get(), "closed",
          G_CALLBACK(+[](NotifyNotification* closed, gpointer) { Get().forget(closed); }), nullptr);
    }
    // With no notification service on the bus the call fails at once (or when
    // the bus gives up): either way nothing is reported.
    GError* err = nullptr;
    if (!lib->show(n.get(), &err)) {
      g_clear_error(&err);
      return;
    }
    if (button) {
      kept_.push_back(std::move(n));
      if (kept_.size() > kMaxKept) kept_.pop_front();
    }
  }

 private:
  Notifier() {
    std::thread([this] {
      g_main_context_push_thread_default(ctx_.get());
      // The bus connection libnotify shares would end the whole process with
      // SIGTERM when the bus goes away, now that a loop serves it. It is
      // shared only while someone holds it: this keeps it.
      bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
      if (bus_) g_dbus_connection_set_exit_on_close(bus_.get(), FALSE);
      g_main_loop_run(loop_.get());
    }).detach();
  }

  void forget(NotifyNotification* n) {
    kept_.remove_if([n](const auto& k) { return k.get() == n; });
  }

  base::UniqueCPtr<GMainContext, g_main_context_unref> ctx_{g_main_context_new()};
  base::UniqueCPtr<GMainLoop, g_main_loop_unref> loop_{g_main_loop_new(ctx_.get(), FALSE)};
  base::UniqueCPtr<GDBusConnection, unref> bus_;                 // on the notifier's thread
  std::list<base::UniqueCPtr<NotifyNotification, unref>> kept_;  // on the notifier's thread
};

void post(std::string_view title, std::string_view body, std::string_view category,
          std::optional<NotificationOffer> offer, std::function<void()> done) {
  Notifier::Get().Post([t = std::string(title), b = std::string(body), c = std::string(category),
                        o = std::move(offer), done = std::move(done)]() mutable {
    Notifier::Get().Show(t, b, c, std::move(o));
    if (done) done();
  });
}

std::string readyBody(std::string_view keyName) {
  return "Hold " + std::string(keyName) + " and speak";
}

}  // namespace

void Notify(std::string_view title, std::string_view body, std::string_view category,
            std::optional<NotificationOffer> offer) {
  post(title, body, category, std::move(offer), nullptr);
}

void NotifyNow(std::string_view title, std::string_view body, std::string_view category,
               std::optional<NotificationOffer> offer) {
  auto posted = std::make_shared<std::promise<void>>();
  auto done = posted->get_future();
  post(title, body, category, std::move(offer), [posted] { posted->set_value(); });
  done.wait();
}

void NotifyReadyNow(std::string_view keyName) {
  NotifyNow(kReadyTitle, readyBody(keyName), kReadyCategory);
}

void NotifyReady(std::string_view keyName) {
  Notify(kReadyTitle, readyBody(keyName), kReadyCategory);
}

}  // namespace permissions
