#include "keychain/store.h"

#include <cstdlib>

#include "base/format.h"
#include "keychain/native.h"

namespace keychain {

const base::Sentinel ErrNoCredentials{"no credentials found — run: kelo login"};

namespace {

class SystemStore : public Store {
 public:
  SystemStore(std::string service, std::chrono::milliseconds timeout)
      : target_{std::move(service), timeout} {}

  base::Status Save(const std::string& account, const std::string& value) override {
    auto st = native::keychainSave(target_, account.c_str(), value.data(), value.size());
    if (st.code == native::Status::kOK) return base::Ok();
    return base::Fail(base::Errorf("keychain save {}: {}", base::Quote(account), st.text));
  }

  base::Result<std::string> Load(const std::string& account) override {
    native::Status st;
    std::unique_ptr<char, decltype(&std::free)> buf(
        native::keychainLoad(target_, account.c_str(), &st), &std::free);
    if (buf) return std::string(buf.get());
    if (st.code == native::Status::kNotFound) return base::Fail(ErrNoCredentials.error());
    return base::Fail(base::Errorf("keychain load {}: {}", base::Quote(account),
                                   st.text.empty() ? "no data returned" : st.text));
  }

  base::Status Delete(const std::string& account) override {
    auto st = native::keychainDelete(target_, account.c_str());
    if (st.code == native::Status::kOK) return base::Ok();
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
