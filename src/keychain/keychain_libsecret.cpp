// The native layer over libsecret: the Secret Service (GNOME Keyring, KWallet)
// on the session bus. Items carry the attributes service and account.
#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "keychain/native.h"

namespace keychain::native {
namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using CancellablePtr = std::unique_ptr<GCancellable, ObjectUnref>;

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
    timer_ = std::jthread([this](std::stop_token stop) {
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

}  // namespace

Status keychainSave(const Target& t, const char* account, const char* value, std::size_t len) {
  ValuePtr secret(secret_value_new(value, static_cast<gssize>(len), "text/plain"));
  std::string label = std::string(account) + " (" + t.service + ")";
  Deadline deadline(t.timeout);
  GError* raw = nullptr;
  gboolean ok = secret_password_store_binary_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(), deadline.cancellable(),
      &raw, "service", t.service.c_str(), "account", account, nullptr);
  ErrorPtr err(raw);
  if (ok) return {};
  return deadline.failure(err.get());
}

char* keychainLoad(const Target& t, const char* account, Status* status) {
  Deadline deadline(t.timeout);
  GError* raw = nullptr;
  ValuePtr secret(secret_password_lookup_binary_sync(schema(), deadline.cancellable(), &raw,
                                                     "service", t.service.c_str(), "account",
                                                     account, nullptr));
  ErrorPtr err(raw);
  if (err) {
    *status = deadline.failure(err.get());
    return nullptr;
  }
  if (!secret) {
    *status = {Status::kNotFound, ""};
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
  Deadline deadline(t.timeout);
  GError* raw = nullptr;
  // FALSE without an error means nothing matched, which counts as deleted.
  secret_password_clear_sync(schema(), deadline.cancellable(), &raw, "service", t.service.c_str(),
                             "account", account, nullptr);
  ErrorPtr err(raw);
  if (err) return deadline.failure(err.get());
  return {};
}

}  // namespace keychain::native
