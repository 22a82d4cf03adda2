/*
 * Builds errors whose text is joined at once while the cause stays attached as a chain, which Is
 * walks comparing sentinel addresses, not messages.
 */
#include "base/error.h"

namespace base {

Error Error::Wrapping(std::string prefix, Error cause) {
  Error e(std::move(prefix) + ": " + cause.message());
  // The line above reads cause's message first because this one moves cause away.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::FromSentinel(const Sentinel& s) {
  Error e(s.message());
  e.sentinel_ = &s;
  return e;
}

Error Error::Tagged(std::string message, const Sentinel& s) {
  Error e(std::move(message));
  e.sentinel_ = &s;
  return e;
}

bool Is(const Error& err, const Sentinel& s) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sentinel() == &s) return true;
  }
  return false;
}

}  // namespace base
