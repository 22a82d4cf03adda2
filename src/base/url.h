// URLs in messages: the user-info part ("user:password@") may hold a secret,
// so every message that repeats a URL shows it redacted.
#pragma once

#include <string>
#include <string_view>

namespace base {

// url with any user-info of its authority replaced by "***":
// "wss://user:pw@host/v2" gives "wss://***@host/v2". Works without a scheme
// too ("user:pw@host:80"); anything else is returned unchanged.
std::string RedactURL(std::string_view url);

}  // namespace base
