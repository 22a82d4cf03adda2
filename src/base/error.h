// Errors are values. An Error carries its message, an optional cause and an
// optional sentinel identity, so callers can test what went wrong through any
// number of wrapping layers:
//
//   const base::Sentinel ErrUnauthorized{"auth: unauthorized"};
//   base::Error e = base::Wrap("auth: login", ErrUnauthorized.error());
//   e.message() == "auth: login: auth: unauthorized";  base::Is(e, ErrUnauthorized)
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace base {

class Error;

// A named, comparable error identity. Define one per failure callers test for,
// as a namespace-scope constant; identity is the object's address.
class Sentinel {
 public:
  explicit Sentinel(std::string message) : message_(std::move(message)) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  const std::string& message() const { return message_; }
  Error error() const;  // a fresh Error that Is() this sentinel
 private:
  std::string message_;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  const Sentinel* sentinel() const { return sentinel_; }

  // Builds "prefix: cause" and keeps the cause attached.
  static Error Wrapping(std::string prefix, Error cause);
  static Error FromSentinel(const Sentinel& s);
  // An error with its own message that Is() the sentinel s.
  static Error Tagged(std::string message, const Sentinel& s);

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  const Sentinel* sentinel_ = nullptr;
};

inline Error Sentinel::error() const { return Error::FromSentinel(*this); }

// Errorf("dial %s", url) — fmt-style formatting with {} placeholders.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wrap("dial ws://x", cause) → "dial ws://x: <cause>"; Is() sees the cause.
inline Error Wrap(std::string prefix, Error cause) {
  return Error::Wrapping(std::move(prefix), std::move(cause));
}

// True when err or any error in its cause chain carries the sentinel.
bool Is(const Error& err, const Sentinel& s);

// Result<void> is the outcome of an operation that returns nothing.
template <typename T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline Result<void> Ok() { return {}; }

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
