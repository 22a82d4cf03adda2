// Short-lived keys for the real-time recogniser, fetched from the speech
// service's key endpoint with the WorkOS access token.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "auth/timing.h"
#include "auth/transport.h"
#include "base/error.h"

namespace auth {

// Waits before the second, third and fourth attempt.
inline constexpr std::array<std::chrono::seconds, 3> kRTKeyBackoff{
    std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)};
// Each attempt's own limit, so a key endpoint that never answers cannot hold
// the refresher (and with it every later renewal) for good.
inline constexpr std::chrono::seconds kRTKeyTimeout{15};
inline constexpr int kRTKeyTTL = 3600;

struct RTKey {
  std::string key;
  WallTime expiry{};
};

// created_at (RFC 3339, may be empty: "now") plus ttl seconds. Errors read
// "rtkey: parse created_at %q: ...".
base::Result<WallTime> parseExpiry(std::string_view createdAt, long long ttl, const Timing& timing);

// One POST to url. 401 and 403 give ErrUnauthorized itself; 500 and above
// wrap ErrServerError ("auth: server error: status 503").
base::Result<RTKey> doRTKeyRequest(const base::Context& ctx, const Transport& transport,
                                   const std::string& url, const std::string& accessToken,
                                   const std::string& body, const Timing& timing);

// Up to four attempts; server errors are retried after kRTKeyBackoff.
base::Result<RTKey> generateRTKey(const base::Context& ctx, const Transport& transport,
                                  const std::string& url, const std::string& accessToken,
                                  const Timing& timing);

}  // namespace auth
