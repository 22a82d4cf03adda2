// The ready notification through the desktop's notification service.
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

constexpr const char* kTitle = "Kelo is ready";
constexpr const char* kID = "vocet.ready";

void unref(gpointer p) { g_object_unref(p); }

// libnotify (with GdkPixbuf and its image decoders) is loaded for the one
// notification, not at start: only tray mode shows it.
struct Notify {
  gboolean (*is_initted)();
  gboolean (*init)(const char*);
  NotifyNotification* (*notification_new)(const char*, const char*, const char*);
  void (*set_category)(NotifyNotification*, const char*);
  void (*set_hint)(NotifyNotification*, const char*, GVariant*);
  gboolean (*show)(NotifyNotification*, GError**);
};

std::optional<Notify> load() {
  auto lib = base::DynamicLibrary::Open("libnotify.so.4");
  Notify n{};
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
    base::Logf("[lifecycle] ready notification unavailable: {}", ok.error().message());
    return std::nullopt;
  }
  return n;
}

}  // namespace

void NotifyReadyNow(std::string_view keyName) {
  // libnotify keeps process-wide state: one notification at a time.
  static std::mutex mu;
  std::lock_guard<std::mutex> l(mu);
  static const std::optional<Notify> lib = load();
  if (!lib) return;
  if (!lib->is_initted() && !lib->init("Kelo")) return;
  std::string body = "Hold " + std::string(keyName) + " and speak";
  base::UniqueCPtr<NotifyNotification, unref> n(lib->notification_new(kTitle, body.c_str(), ""));
  if (!n) return;
  lib->set_category(n.get(), kID);
  lib->set_hint(n.get(), "desktop-entry", g_variant_new_string("kelo"));
  // With no notification service on the bus the call fails at once (or when
  // the bus gives up): either way nothing is reported.
  GError* err = nullptr;
  if (!lib->show(n.get(), &err)) g_clear_error(&err);
}

void NotifyReady(std::string_view keyName) {
  std::thread([key = std::string(keyName)] { NotifyReadyNow(key); }).detach();
}

}  // namespace permissions
