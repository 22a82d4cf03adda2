// An in-memory Store for tests of the modules that keep credentials: the same
// results and error texts as the system store, a record of what it holds, and
// injectable failures.
#pragma once

#include <map>
#include <mutex>
#include <optional>

#include "keychain/store.h"

namespace keychain {

class MemoryStore : public Store {
 public:
  enum class Op { kSave, kLoad, kDelete };

  base::Result<void> Save(const std::string& account, const std::string& value) override;
  base::Result<std::string> Load(const std::string& account) override;
  base::Result<void> Delete(const std::string& account) override;

  // Every later call of op fails with err, or works again when err is empty.
  void FailWith(Op op, std::optional<base::Error> err);
  // What the store holds, by account.
  std::map<std::string, std::string> Items() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> items_;  // guarded by mu_
  std::map<Op, base::Error> failures_;        // guarded by mu_
};

}  // namespace keychain
