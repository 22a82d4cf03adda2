// The credential store: a few long-lived secrets (the refresh token, the
// signed-in e-mail, the API key from `kelo login`), each a string under a short
// account name, kept in the desktop's secret store under the app identifier.
// Store is the seam: NewSystemStore for the real one, MemoryStore
// (keychain/memory_store.h) for tests of the modules that use it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"

namespace keychain {

inline constexpr const char* kRefreshToken = "refresh_token";
inline constexpr const char* kUserEmail = "user_email";
inline constexpr const char* kAPIKey = "api_key";

// Load of an account that holds nothing.
extern const base::Sentinel ErrNoCredentials;  // "no credentials found — run: kelo login"
// The item (or, for Save, the keyring) is locked and the user did not unlock
// it when asked; wrapped as "keychain load %q: the keyring is locked".
extern const base::Sentinel ErrLocked;  // "the keyring is locked"
// Load of a value with a control character, which no key or token holds.
extern const base::Sentinel ErrUnsafeValue;

// Implementations keep no state between calls that callers could observe and
// may be called from several threads at once.
class Store {
 public:
  virtual ~Store() = default;
  // Creates the item or replaces its value.
  virtual base::Result<void> Save(const std::string& account, const std::string& value) = 0;
  // The stored value, cut at its first zero byte; ErrNoCredentials when none,
  // ErrLocked when it stays locked, ErrUnsafeValue when it holds a control
  // character (base::IsSafeSecret).
  virtual base::Result<std::string> Load(const std::string& account) = 0;
  // Deleting an account that holds nothing succeeds; one that stays locked
  // fails with ErrLocked.
  virtual base::Result<void> Delete(const std::string& account) = 0;
};

// value as Load returns it: cut at its first zero byte, and refused with
// ErrUnsafeValue when what is left is not safe to send. For Store
// implementations.
base::Result<std::string> CheckLoaded(const std::string& account, const std::string& value);

// Every call gives up after this long and reports it, so a secret service that
// never answers cannot stall start-up or the refresher; long enough for the
// user to answer an unlock prompt.
inline constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(20);

// The desktop's secret store, items under the given service (normally
// config::AppID()). Nothing is opened until the first call.
std::unique_ptr<Store> NewSystemStore(std::string service,
                                      std::chrono::milliseconds timeout = kDefaultTimeout);

}  // namespace keychain
