// The ready notification through the desktop's notification service.
#include <libnotify/notify.h>

#include <mutex>
#include <string>
#include <thread>

#include "base/unique_c_ptr.h"
#include "permissions/permissions.h"

namespace permissions {

namespace {

constexpr const char* kTitle = "Vocet is ready";
constexpr const char* kID = "vocet.ready";

void unref(gpointer p) { g_object_unref(p); }

}  // namespace

void NotifyReadyNow(std::string_view keyName) {
  // libnotify keeps process-wide state: one notification at a time.
  static std::mutex mu;
  std::lock_guard<std::mutex> l(mu);
  if (!notify_is_initted() && !notify_init("Kelo")) return;
  std::string body = "Hold " + std::string(keyName) + " and speak";
  base::UniqueCPtr<NotifyNotification, unref> n(notify_notification_new(kTitle, body.c_str(), ""));
  if (!n) return;
  notify_notification_set_category(n.get(), kID);
  notify_notification_set_hint(n.get(), "desktop-entry", g_variant_new_string("kelo"));
  // With no notification service on the bus the call fails at once (or when
  // the bus gives up): either way nothing is reported.
  GError* err = nullptr;
  if (!notify_notification_show(n.get(), &err)) g_clear_error(&err);
}

void NotifyReady(std::string_view keyName) {
  std::thread([key = std::string(keyName)] { NotifyReadyNow(key); }).detach();
}

}  // namespace permissions
