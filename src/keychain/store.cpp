/*
 * Turns the native layer's results into the module's errors. SystemStore makes one native call per
 * operation and maps its status: kOK to success, kLocked to a wrapped ErrLocked, kNotFound on a
 * load to ErrNoCredentials, and the rest to the platform's text after the operation and the quoted
 * account. Loaded values go through CheckLoaded, which MemoryStore shares, so both stores cut and
 * refuse alike.
 */
#include "keychain/store.h"

#include <cstdlib>

#include "base/format.h"
#include "base/secret.h"
#include "keychain/native.h"

namespace keychain {

const base::Sentinel ErrNoCredentials{"no credentials found — run: kelo login"};
const base::Sentinel ErrLocked{"the keyring is locked"};
const base::Sentinel ErrUnsafeValue{"stored value contains a control character"};

base::Result<std::string> CheckLoaded(const std::string& account, const std::string& value) {
  // Building from a C string stops at the first zero byte, so "ab\0cd" becomes "ab"; only what is
  // left is checked.
  std::string cut(value.c_str());
  if (!base::IsSafeSecret(cut)) {
    return base::Fail(
        base::Wrap(fmt::format("keychain load {}", base::Quote(account)), ErrUnsafeValue.error()));
  }
  return cut;
}

namespace {

base::Error lockedError(const char* op, const std::string& account) {
  return base::Wrap(fmt::format("keychain {} {}", op, base::Quote(account)), ErrLocked.error());
}

class SystemStore : public Store {
 public:
  SystemStore(std::string service, std::chrono::milliseconds timeout)
      : target_{std::move(service), timeout} {}

  base::Result<void> Save(const std::string& account, const std::string& value) override {
    // The size goes along, so a value with a zero byte is stored whole and cut only on load.
    auto st = native::keychainSave(target_, account.c_str(), value.data(), value.size());
    if (st.code == native::Status::kOK) return base::Ok();
    if (st.code == native::Status::kLocked) return base::Fail(lockedError("save", account));
    return base::Fail(base::Errorf("keychain save {}: {}", base::Quote(account), st.text));
  }

  base::Result<std::string> Load(const std::string& account) override {
    native::Status st;
    std::unique_ptr<char, decltype(&std::free)> buf(
        native::keychainLoad(target_, account.c_str(), &st), &std::free);
    // An empty stored value still gives a non-null buffer holding just the terminator, so it loads
    // as an empty string, not as an error.
    if (buf) return CheckLoaded(account, buf.get());
    if (st.code == native::Status::kNotFound) return base::Fail(ErrNoCredentials.error());
    if (st.code == native::Status::kLocked) return base::Fail(lockedError("load", account));
    return base::Fail(base::Errorf("keychain load {}: {}", base::Quote(account),
                                   st.text.empty() ? "no data returned" : st.text));
  }

  base::Result<void> Delete(const std::string& account) override {
    auto st = native::keychainDelete(target_, account.c_str());
    if (st.code == native::Status::kOK) return base::Ok();
    if (st.code == native::Status::kLocked) return base::Fail(lockedError("delete", account));
    return base::Fail(base::Errorf("keychain delete {}: {}", base::Quote(account), st.text));
  }

 private:
  const native::Target target_;
};

}  // namespace

std::unique_ptr<Store> NewSystemStore(std::string service, std::chrono::milliseconds timeout) {
  return std::make_unique<SystemStore>(std::move(service), timeout);
}

}  // namespace keychain
