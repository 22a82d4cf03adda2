#include "keychain/store.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "keychain/memory_store.h"
#include "support/private_bus.h"

namespace keychain {
namespace {

using testsupport::PrivateBus;

// A real keyring on the bus.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new testsupport::BusEnvironment(true));

// A service name of the running test's own, so tests sharing the keyring
// never see each other's items.
std::string testService() {
  const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("dev.kelo.Test.") + t->test_suite_name() + "." + t->name();
}

// The same behaviour from the system store over a real keyring and from the
// in-memory store that other modules' tests use in its place.
enum class Kind { kMemory, kSecretService };

class StoreContract : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::kSecretService) {
      store_ = NewSystemStore(testService());
    } else {
      store_ = std::make_unique<MemoryStore>();
    }
  }
  std::unique_ptr<Store> store_;
};

TEST_P(StoreContract, SaveReplacesAndLoadReadsBack) {
  const std::string values[] = {
      "rt_0123456789abcdef",
      "",  // stored as empty data, loads as an empty string without error
      "é€😀 and spaces",
      std::string(4096, 'k'),
      "rt_second",
  };
  for (const auto& v : values) {
    ASSERT_TRUE(store_->Save(kRefreshToken, v)) << v.size();
    auto got = store_->Load(kRefreshToken);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, v);
  }
}

TEST_P(StoreContract, ValueIsCutAtFirstZeroByte) {
  ASSERT_TRUE(store_->Save(kAPIKey, std::string("ab\0cd", 5)));
  auto got = store_->Load(kAPIKey);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "ab");
}

TEST_P(StoreContract, ValueWithAControlCharacterIsRefusedOnLoad) {
  // Whatever put it there, such a value must never reach a request.
  const std::string unsafe[] = {
      "abc\r\nX-Injected: yes",
      "tab\there",
      "esc\x1b[2J",
      "del\x7f",
      "nel\xc2\x85",                    // C1 control U+0085
      std::string("raw\x85") + "byte",  // not UTF-8: a C1 control in Latin-1
      "rlo\u202eevil",                  // bidi override
  };
  for (const auto& v : unsafe) {
    SCOPED_TRACE(::testing::PrintToString(v));
    ASSERT_TRUE(store_->Save(kRefreshToken, v));
    auto got = store_->Load(kRefreshToken);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              R"(keychain load "refresh_token": stored value contains a control character)");
    EXPECT_TRUE(base::Is(got.error(), ErrUnsafeValue));
    EXPECT_FALSE(base::Is(got.error(), ErrNoCredentials));
  }
}

TEST_P(StoreContract, NeverSavedGivesNoCredentials) {
  auto got = store_->Load(kUserEmail);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "no credentials found — run: kelo login");
  EXPECT_TRUE(base::Is(got.error(), ErrNoCredentials));
}

TEST_P(StoreContract, DeleteRemovesOnlyThatAccount) {
  ASSERT_TRUE(store_->Save(kRefreshToken, "rt"));
  ASSERT_TRUE(store_->Save(kUserEmail, "ada@example.com"));
  ASSERT_TRUE(store_->Delete(kRefreshToken));
  EXPECT_TRUE(base::Is(store_->Load(kRefreshToken).error(), ErrNoCredentials));
  EXPECT_EQ(store_->Load(kUserEmail).value_or("<error>"), "ada@example.com");
  EXPECT_TRUE(store_->Delete(kRefreshToken)) << "deleting what is absent succeeds";
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreContract,
                         ::testing::Values(Kind::kMemory, Kind::kSecretService),
                         [](const auto& info) {
                           return info.param == Kind::kMemory ? "Memory" : "SecretService";
                         });

// How many items the keyring holds for service and account, whatever their schema.
int countItems(const char* service, const char* account) {
  SecretSchema any;
  std::memset(&any, 0, sizeof any);
  any.name = "any";
  any.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
  any.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  any.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  GError* err = nullptr;
  GList* items = secret_password_search_sync(&any, SECRET_SEARCH_ALL, nullptr, &err, "service",
                                             service, "account", account, nullptr);
  if (err != nullptr) {
    ADD_FAILURE() << err->message;
    g_error_free(err);
    return -1;
  }
  int n = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  return n;
}

TEST(SecretServiceStore, OneItemPerServiceAndAccount) {
  const std::string sa = testService() + ".A", sb = testService() + ".B";
  auto a = NewSystemStore(sa);
  auto b = NewSystemStore(sb);
  ASSERT_TRUE(a->Save(kAPIKey, "first"));
  ASSERT_TRUE(a->Save(kAPIKey, "second"));
  ASSERT_TRUE(b->Save(kAPIKey, "other"));
  EXPECT_EQ(countItems(sa.c_str(), kAPIKey), 1);
  EXPECT_EQ(countItems(sb.c_str(), kAPIKey), 1);
  EXPECT_EQ(a->Load(kAPIKey).value_or("<error>"), "second");
  EXPECT_EQ(b->Load(kAPIKey).value_or("<error>"), "other");
}

TEST(SecretServiceStore, OverlappingCallsFromThreads) {
  auto store = NewSystemStore(testService());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string account = "account-" + std::to_string(t);
      for (int i = 0; i < 5; ++i) {
        const std::string value = account + "-value-" + std::to_string(i);
        auto saved = store->Save(account, value);
        auto loaded = store->Load(account);
        if (!saved || !loaded || *loaded != value) failures++;
      }
      if (!store->Delete(account)) failures++;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
}

// Locks the default collection, as the desktop does when the session is
// locked or the keyring's password differs from the log-in password.
void lockKeyring() {
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  ASSERT_NE(svc, nullptr) << err->message;
  SecretCollection* c =
      secret_collection_for_alias_sync(svc, "default", SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_NE(c, nullptr) << (err ? err->message : "no default collection");
  GList* objects = g_list_append(nullptr, c);
  int n = secret_service_lock_sync(svc, objects, nullptr, nullptr, &err);
  g_list_free(objects);
  g_object_unref(c);
  g_object_unref(svc);
  ASSERT_EQ(n, 1) << (err ? err->message : "");
}

// Unlocks the login keyring with its password (the line the test keyring
// was made with) over gnome-keyring's own interface, which asks no
// prompter: the tests after a locked one find the keyring as they expect.
void unlockKeyring() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  ASSERT_NE(bus, nullptr) << err->message;
  GVariant* opened = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  ASSERT_NE(opened, nullptr) << err->message;
  GVariant* output = nullptr;
  const char* session = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session);
  GVariant* master =
      g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                    g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "\n", 1, 1), "text/plain");
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
      g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", master), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  EXPECT_NE(r, nullptr) << (err ? err->message : "");
  if (r) g_variant_unref(r);
  if (err) g_error_free(err);
  g_variant_unref(output);
  g_variant_unref(opened);
  g_object_unref(bus);
}

// No one can answer the unlock prompt on the test bus, as when the user
// dismisses it: a locked item is a load error, and neither a delete nor a
// save claims to have done what the keyring refused.
TEST(SecretServiceStore, LockedKeyringIsReportedNotHidden) {
  const std::string service = testService();
  auto store = NewSystemStore(service);
  ASSERT_TRUE(store->Save(kRefreshToken, "rt-1"));
  ASSERT_NO_FATAL_FAILURE(lockKeyring());
  struct Unlock {
    ~Unlock() { unlockKeyring(); }
  } unlock;

  auto got = store->Load(kRefreshToken);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), R"(keychain load "refresh_token": the keyring is locked)");
  EXPECT_TRUE(base::Is(got.error(), ErrLocked));
  EXPECT_FALSE(base::Is(got.error(), ErrNoCredentials));

  auto del = store->Delete(kRefreshToken);
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(del.error().message(), R"(keychain delete "refresh_token": the keyring is locked)");
  EXPECT_EQ(countItems(service.c_str(), kRefreshToken), 1) << "the item is still there";

  auto saved = store->Save(kUserEmail, "ada@example.com");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), R"(keychain save "user_email": the keyring is locked)");

  EXPECT_TRUE(base::Is(store->Load(kUserEmail).error(), ErrNoCredentials))
      << "an account with no item is still just empty";
  EXPECT_TRUE(store->Delete(kUserEmail));
}

TEST(MemoryStore, InjectedFailuresAndRecord) {
  MemoryStore m;
  ASSERT_TRUE(m.Save(kRefreshToken, "rt"));
  m.FailWith(MemoryStore::Op::kLoad, base::Error("keychain load \"refresh_token\": locked"));
  EXPECT_EQ(m.Load(kRefreshToken).error().message(), "keychain load \"refresh_token\": locked");
  EXPECT_TRUE(m.Delete(kRefreshToken)) << "only the named operation fails";
  m.FailWith(MemoryStore::Op::kLoad, std::nullopt);
  EXPECT_TRUE(base::Is(m.Load(kRefreshToken).error(), ErrNoCredentials));
  ASSERT_TRUE(m.Save(kUserEmail, "ada@example.com"));
  EXPECT_EQ(m.Items(), (std::map<std::string, std::string>{{kUserEmail, "ada@example.com"}}));
}

}  // namespace
}  // namespace keychain
