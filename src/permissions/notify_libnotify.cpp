// Notifications through the desktop's notification service.
#include <libnotify/notify.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/dynlib.h"
#include "base/log.h"
#include "base/unique_c_ptr.h"
#include "permissions/permissions.h"

namespace permissions {

namespace {

constexpr const char* kReadyTitle = "Kelo is ready";
constexpr const char* kReadyCategory = "kelo.ready";

void unref(gpointer p) { g_object_unref(p); }

// libnotify (with GdkPixbuf and its image decoders) is loaded for the first
// notification, not at start: only tray mode shows any.
struct Lib {
  gboolean (*is_initted)();
  gboolean (*init)(const char*);
  NotifyNotification* (*notification_new)(const char*, const char*, const char*);
  void (*set_category)(NotifyNotification*, const char*);
  void (*set_hint)(NotifyNotification*, const char*, GVariant*);
  gboolean (*show)(NotifyNotification*, GError**);
};

std::optional<Lib> load() {
  auto lib = base::DynamicLibrary::Open("libnotify.so.4");
  Lib n{};
  if (lib) {
    lib->Bind(n.is_initted, "notify_is_initted");
    lib->Bind(n.init, "notify_init");
    lib->Bind(n.notification_new, "notify_notification_new");
    lib->Bind(n.set_category, "notify_notification_set_category");
    lib->Bind(n.set_hint, "notify_notification_set_hint");
    lib->Bind(n.show, "notify_notification_show");
  }
  base::Result<void> ok = lib ? lib->Complete() : base::Fail(lib.error());
  if (!ok) {
    base::Logf("[lifecycle] notifications unavailable: {}", ok.error().message());
    return std::nullopt;
  }
  return n;
}

// Returns once the notification is posted or known not to be.
void notifyNow(const std::string& title, const std::string& body, const std::string& category) {
  // libnotify keeps process-wide state: one notification at a time.
  static std::mutex mu;
  std::lock_guard<std::mutex> l(mu);
  static const std::optional<Lib> lib = load();
  if (!lib) return;
  if (!lib->is_initted() && !lib->init("Kelo")) return;
  base::UniqueCPtr<NotifyNotification, unref> n(
      lib->notification_new(title.c_str(), body.c_str(), ""));
  if (!n) return;
  lib->set_category(n.get(), category.c_str());
  lib->set_hint(n.get(), "desktop-entry", g_variant_new_string("kelo"));
  // With no notification service on the bus the call fails at once (or when
  // the bus gives up): either way nothing is reported.
  GError* err = nullptr;
  if (!lib->show(n.get(), &err)) g_clear_error(&err);
}

std::string readyBody(std::string_view keyName) {
  return "Hold " + std::string(keyName) + " and speak";
}

}  // namespace

void Notify(std::string_view title, std::string_view body, std::string_view category) {
  std::thread([t = std::string(title), b = std::string(body), c = std::string(category)] {
    notifyNow(t, b, c);
  }).detach();
}

void NotifyReadyNow(std::string_view keyName) {
  notifyNow(kReadyTitle, readyBody(keyName), kReadyCategory);
}

void NotifyReady(std::string_view keyName) {
  Notify(kReadyTitle, readyBody(keyName), kReadyCategory);
}

}  // namespace permissions
