// The thin native layer beneath SystemStore, one implementation per platform
// (keychain_libsecret.cpp). It reports what the platform said; store.cpp turns
// that into the module's error texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace keychain::native {

struct Target {
  std::string service;
  std::chrono::milliseconds timeout;
};

struct Status {
  // kLocked: the item or the collection stays locked after asking to unlock it.
  enum Code { kOK = 0, kNotFound = 1, kFailed = 2, kLocked = 3 };
  Code code = kOK;
  std::string text;  // what the platform reported, for kFailed
};

Status keychainSave(const Target& t, const char* account, const char* value, std::size_t len);
// A malloc'd, zero-terminated copy of the stored bytes (free with std::free),
// or null with the reason in *status.
char* keychainLoad(const Target& t, const char* account, Status* status);
// An absent item is reported as kOK; one that stays locked as kLocked, after
// every unlocked one is deleted.
Status keychainDelete(const Target& t, const char* account);

}  // namespace keychain::native
