// The native layer over libsecret: the Secret Service (GNOME Keyring, KWallet)
// on the session bus. Items carry the attributes service and account.
//
// The item calls work on object paths because the service's own answer says
// which items are locked: libsecret's password helpers skip locked items, so
// a locked keyring would read as "nothing stored" and a delete as done.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/unique_c_ptr.h"
#include "keychain/native.h"

namespace keychain::native {
namespace {

using ErrorPtr = base::UniqueCPtr<GError, g_error_free>;
using ValuePtr = base::UniqueCPtr<SecretValue, secret_value_unref>;
using CancellablePtr = base::UniqueCPtr<GCancellable, g_object_unref>;
using ServicePtr = base::UniqueCPtr<SecretService, g_object_unref>;
using StrvPtr = base::UniqueCPtr<gchar*, g_strfreev>;
using HashPtr = base::UniqueCPtr<GHashTable, g_hash_table_unref>;
using GCharPtr = base::UniqueCPtr<gchar, g_free>;

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema x;
    std::memset(&x, 0, sizeof x);
    x.name = "org.freedesktop.Secret.Generic";
    x.flags = SECRET_SCHEMA_NONE;
    x.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return &s;
}

// Cancels the call in progress when the time is up. libsecret's calls are
// synchronous D-Bus round trips that may wait on service activation or a
// service that never answers; this bounds them.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout)
      : cancellable_(g_cancellable_new()), timeout_(timeout) {
    timer_ = std::jthread([this](const std::stop_token& stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, stop, timeout_, [] { return false; }) && !stop.stop_requested()) {
        expired_ = true;
        g_cancellable_cancel(cancellable_.get());
      }
    });
  }
  ~Deadline() {
    timer_.request_stop();
    timer_.join();
  }

  GCancellable* cancellable() const { return cancellable_.get(); }

  // What the failed call reported, in the words of this module's errors.
  Status failure(GError* err) const {
    if (expired_ && (err == nullptr || g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED))) {
      return {Status::kFailed,
              "Secret Service: no answer within " + base::FormatDuration(timeout_)};
    }
    return {Status::kFailed,
            std::string("Secret Service: ") + (err != nullptr ? err->message : "unknown error")};
  }

 private:
  CancellablePtr cancellable_;
  std::chrono::milliseconds timeout_;
  std::atomic<bool> expired_{false};
  std::jthread timer_;  // last: stopped before the cancellable goes
};

// One call's connection to the service, its time limit and the items that
// match an account.
class Call {
 public:
  explicit Call(const Target& t) : t_(t), deadline_(t.timeout) {}

  // Connects with a session open, so secrets can be read and written.
  Status connect() {
    GError* raw = nullptr;
    service_.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable(), &raw));
    ErrorPtr err(raw);
    if (!service_) return deadline_.failure(err.get());
    return {};
  }

  // The account's items, split as the service reports them.
  Status search(const char* account, StrvPtr& unlocked, StrvPtr& locked) {
    HashPtr attrs(secret_attributes_build(schema(), "service", t_.service.c_str(), "account",
                                          account, nullptr));
    gchar** u = nullptr;
    gchar** l = nullptr;
    GError* raw = nullptr;
    gboolean ok = secret_service_search_for_dbus_paths_sync(service_.get(), schema(), attrs.get(),
                                                            cancellable(), &u, &l, &raw);
    ErrorPtr err(raw);
    unlocked.reset(u);
    locked.reset(l);
    if (!ok) return deadline_.failure(err.get());
    return {};
  }

  // Asks the service to unlock paths; on a desktop it prompts the user. The
  // paths it unlocked go to *unlocked; kLocked when any stays locked
  // (prompt dismissed, or no one to ask).
  Status unlock(const gchar* const* paths, StrvPtr* unlocked) {
    if (paths == nullptr || paths[0] == nullptr) return {};
    gchar** u = nullptr;
    GError* raw = nullptr;
    gint n = secret_service_unlock_dbus_paths_sync(service_.get(), const_cast<const gchar**>(paths),
                                                   cancellable(), &u, &raw);
    ErrorPtr err(raw);
    StrvPtr got(u);
    if (unlocked != nullptr) *unlocked = std::move(got);
    if (err) return failure(err.get());
    if (n < 0 || static_cast<guint>(n) < g_strv_length(const_cast<gchar**>(paths))) {
      return {Status::kLocked, ""};
    }
    return {};
  }

  Status failure(GError* err) const {
    if (err != nullptr && g_error_matches(err, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
      return {Status::kLocked, ""};
    }
    return deadline_.failure(err);
  }

  SecretService* service() const { return service_.get(); }
  GCancellable* cancellable() const { return deadline_.cancellable(); }

 private:
  const Target& t_;
  Deadline deadline_;
  ServicePtr service_;  // after the deadline: released before its timer stops
};

}  // namespace

Status keychainSave(const Target& t, const char* account, const char* value, std::size_t len) {
  Call call(t);
  if (auto st = call.connect(); st.code != Status::kOK) return st;
  // Unlock the default collection first: the service only writes into an
  // unlocked one, and this is where the user is asked.
  GError* raw = nullptr;
  GCharPtr collection(secret_service_read_alias_dbus_path_sync(call.service(), "default",
                                                               call.cancellable(), &raw));
  ErrorPtr err(raw);
  if (err) return call.failure(err.get());
  if (collection) {
    const gchar* paths[] = {collection.get(), nullptr};
    if (auto st = call.unlock(paths, nullptr); st.code != Status::kOK) return st;
  }
  ValuePtr secret(secret_value_new(value, static_cast<gssize>(len), "text/plain"));
  std::string label = std::string(account) + " (" + t.service + ")";
  raw = nullptr;
  gboolean ok = secret_password_store_binary_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(), call.cancellable(), &raw,
      "service", t.service.c_str(), "account", account, nullptr);
  err.reset(raw);
  if (ok) return {};
  return call.failure(err.get());
}

char* keychainLoad(const Target& t, const char* account, Status* status) {
  Call call(t);
  StrvPtr unlocked, locked;
  if (*status = call.connect(); status->code != Status::kOK) return nullptr;
  if (*status = call.search(account, unlocked, locked); status->code != Status::kOK) return nullptr;
  auto empty = [](const StrvPtr& v) { return v == nullptr || v.get()[0] == nullptr; };
  if (empty(unlocked)) {
    if (empty(locked)) {
      *status = {Status::kNotFound, ""};
      return nullptr;
    }
    Status st = call.unlock(locked.get(), &unlocked);
    if (empty(unlocked)) {
      *status = st.code != Status::kOK ? st : Status{Status::kLocked, ""};
      return nullptr;
    }
  }
  GError* raw = nullptr;
  ValuePtr secret(secret_service_get_secret_for_dbus_path_sync(call.service(), unlocked.get()[0],
                                                               call.cancellable(), &raw));
  ErrorPtr err(raw);
  if (!secret) {
    *status = call.failure(err.get());
    return nullptr;
  }
  gsize len = 0;
  const gchar* bytes = secret_value_get(secret.get(), &len);
  char* out = static_cast<char*>(std::malloc(len + 1));
  if (out == nullptr) {
    *status = {Status::kFailed, "out of memory"};
    return nullptr;
  }
  if (len > 0) std::memcpy(out, bytes, len);
  out[len] = '\0';
  *status = {};
  return out;
}

Status keychainDelete(const Target& t, const char* account) {
  Call call(t);
  StrvPtr unlocked, locked;
  if (auto st = call.connect(); st.code != Status::kOK) return st;
  if (auto st = call.search(account, unlocked, locked); st.code != Status::kOK) return st;
  // Whatever can be deleted is, even when some item stays locked: a sign-out
  // removes what it can and still reports that it did not remove everything.
  Status stillLocked = {};
  StrvPtr nowUnlocked;
  if (locked != nullptr && locked.get()[0] != nullptr) {
    stillLocked = call.unlock(locked.get(), &nowUnlocked);
  }
  for (gchar** list : {unlocked.get(), nowUnlocked.get()}) {
    for (gchar** p = list; p != nullptr && *p != nullptr; ++p) {
      GError* raw = nullptr;
      secret_service_delete_item_dbus_path_sync(call.service(), *p, call.cancellable(), &raw);
      ErrorPtr err(raw);
      if (err) return call.failure(err.get());
    }
  }
  return stillLocked;
}

}  // namespace keychain::native
