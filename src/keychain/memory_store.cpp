/*
 * Keeps credentials in a map under one mutex held for each whole call; Save, Load and Delete
 * return an injected error for their operation before touching the items, so an injected failure
 * changes nothing.
 */
#include "keychain/memory_store.h"

namespace keychain {

base::Result<void> MemoryStore::Save(const std::string& account, const std::string& value) {
  std::lock_guard l(mu_);
  if (auto f = failures_.find(Op::kSave); f != failures_.end()) return base::Fail(f->second);
  items_[account] = value;
  return base::Ok();
}

base::Result<std::string> MemoryStore::Load(const std::string& account) {
  std::lock_guard l(mu_);
  if (auto f = failures_.find(Op::kLoad); f != failures_.end()) return base::Fail(f->second);
  auto it = items_.find(account);
  if (it == items_.end()) return base::Fail(ErrNoCredentials.error());
  // Save takes a value unchecked; one with a control character is refused here.
  return CheckLoaded(account, it->second);
}

base::Result<void> MemoryStore::Delete(const std::string& account) {
  std::lock_guard l(mu_);
  if (auto f = failures_.find(Op::kDelete); f != failures_.end()) return base::Fail(f->second);
  items_.erase(account);
  return base::Ok();
}

void MemoryStore::FailWith(Op op, std::optional<base::Error> err) {
  std::lock_guard l(mu_);
  if (err) {
    // Replaces an earlier error for op, where a plain insert would keep the old one.
    failures_.insert_or_assign(op, std::move(*err));
  } else {
    failures_.erase(op);
  }
}

std::map<std::string, std::string> MemoryStore::Items() const {
  std::lock_guard l(mu_);
  return items_;
}

}  // namespace keychain
