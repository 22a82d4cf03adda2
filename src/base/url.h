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

// s for a URL query value: every byte but A-Z a-z 0-9 - _ . ~ as %XX.
std::string QueryEscape(std::string_view s);

// The query value of name in a URL's query text ("a=1&b=x%20y"), decoded
// (%XX and '+' as a space); empty when absent.
std::string QueryValue(std::string_view query, std::string_view name);

}  // namespace base
