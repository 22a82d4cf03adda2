/*
 * Runs one save, one load and one delete through the system store on a bus without a keyring and
 * checks the error texts. The first test leaves the service's name unowned and expects an error
 * that mentions it. The second has SilentService own the name and swallow calls, so that only the
 * store's time limit ends each one.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "keychain/store.h"
#include "support/private_bus.h"

namespace keychain {
namespace {

using testsupport::PrivateBus;
using namespace std::chrono_literals;

constexpr const char* kService = "dev.kelo.Test";

// No Secret Service on the bus.
const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new testsupport::BusEnvironment(false));

struct Call {
  const char* op;
  std::function<std::string(Store&)> run;  // the error text, or "" on success
};

// The order save, load, delete must match the arrays of expected texts in both tests, which are
// indexed by position.
std::vector<Call> allCalls() {
  auto text = [](const auto& r) { return r.has_value() ? std::string() : r.error().message(); };
  return {
      {"save", [=](Store& s) { return text(s.Save(kAPIKey, "k")); }},
      {"load", [=](Store& s) { return text(s.Load(kRefreshToken)); }},
      {"delete", [=](Store& s) { return text(s.Delete(kUserEmail)); }},
  };
}

TEST(NoSecretService, MissingServiceFailsAtOnce) {
  auto store = NewSystemStore(kService);  // the default bound: the failure must not need it
  const char* prefixes[] = {R"(keychain save "api_key": Secret Service: )",
                            R"(keychain load "refresh_token": Secret Service: )",
                            R"(keychain delete "user_email": Secret Service: )"};
  auto calls = allCalls();
  for (size_t i = 0; i < calls.size(); ++i) {
    std::string msg = calls[i].run(*store);
    // Searching backwards from position 0 can match only at the start, so 0 means that msg begins
    // with the prefix.
    EXPECT_EQ(msg.rfind(prefixes[i], 0), 0u) << calls[i].op << ": " << msg;
    EXPECT_NE(msg.find("org.freedesktop.secrets"), std::string::npos) << msg;
  }
  // A missing service must not read as an empty account, whose error tells the user to log in.
  EXPECT_FALSE(base::Is(store->Load(kRefreshToken).error(), ErrNoCredentials));
}

// Owns the Secret Service's name on the bus and never answers a call.
class SilentService {
 public:
  explicit SilentService(const std::string& address) {
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (conn_ == nullptr) {
      ADD_FAILURE() << err->message;
      g_error_free(err);
      return;
    }
    // Installed before the name is requested, so no call can arrive unfiltered; GDBus would answer
    // a call to an unregistered object with an error, and the service would not be silent.
    g_dbus_connection_add_filter(conn_, &dropCalls, nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (r == nullptr) {
      ADD_FAILURE() << err->message;
      g_error_free(err);
      return;
    }
    guint32 reply = 0;
    g_variant_get(r, "(u)", &reply);
    g_variant_unref(r);
    EXPECT_EQ(reply, 1u) << "expected to become the primary owner";
  }
  ~SilentService() {
    if (conn_ != nullptr) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
  }

 private:
  // The filter owns m, so a dropped message is released here. Replies must pass, or the
  // RequestName call above would never see its answer.
  static GDBusMessage* dropCalls(GDBusConnection*, GDBusMessage* m, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(m) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(m);
      return nullptr;
    }
    return m;
  }
  GDBusConnection* conn_ = nullptr;
};

TEST(NoSecretService, UnansweringServiceIsBounded) {
  // Must stay alive through the calls below: with no owner for the name they would fail at once
  // with a different text.
  SilentService silent(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
  auto store = NewSystemStore(kService, 300ms);
  const char* want[] = {R"(keychain save "api_key": Secret Service: no answer within 300ms)",
                        R"(keychain load "refresh_token": Secret Service: no answer within 300ms)",
                        R"(keychain delete "user_email": Secret Service: no answer within 300ms)"};
  auto calls = allCalls();
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].run(*store), want[i]);
}

}  // namespace
}  // namespace keychain
