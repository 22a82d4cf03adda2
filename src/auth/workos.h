// The three WorkOS user-management operations the account needs: the
// authorization URL (built locally), authenticate with a code and PKCE
// verifier, authenticate with a refresh token.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "auth/timing.h"
#include "auth/transport.h"
#include "base/context.h"
#include "base/error.h"

namespace auth {

extern const base::Sentinel ErrUnauthorized;  // "auth: unauthorized"
extern const base::Sentinel ErrServerError;   // "auth: server error"

inline constexpr std::chrono::seconds kWorkOSTimeout{15};
// ExpiresAt is always the moment the answer came plus this; the token's own
// expiry is not read.
inline constexpr std::chrono::hours kAccessTokenLifetime{1};

struct Tokens {
  std::string AccessToken;
  std::string RefreshToken;
  WallTime ExpiresAt{};
  std::string UserEmail;  // set by the code exchange only
};

// What the client reports: an HTTP status (0 when no answer came) and its
// error text.
struct ClientError {
  int status = 0;
  base::Error error;
};

class WorkOSClient {
 public:
  // apiKey is the client secret: sent with the authenticate requests only.
  WorkOSClient(std::string baseURL, std::string clientID, std::string apiKey, Transport transport);

  std::string AuthorizationURL(const std::string& challenge, const std::string& redirectURI,
                               const std::string& state) const;

  struct Authenticated {
    std::string accessToken;
    std::string refreshToken;
    std::string email;
  };
  tl::expected<Authenticated, ClientError> AuthenticateWithCode(const base::Context& ctx,
                                                                const std::string& code,
                                                                const std::string& verifier) const;
  tl::expected<Authenticated, ClientError> AuthenticateWithRefreshToken(
      const base::Context& ctx, const std::string& refreshToken) const;

 private:
  tl::expected<Authenticated, ClientError> authenticate(const base::Context& ctx,
                                                        const std::string& body) const;

  std::string baseURL_, clientID_, apiKey_;
  Transport transport_;
};

// 401 wraps ErrUnauthorized, 500 and above ErrServerError ("%w: %v"); any
// other error is returned as it is.
base::Error mapErr(const ClientError& e);

// Errors read "auth: build authorization URL: ...".
base::Result<std::string> AuthorizationURL(const WorkOSClient& client, const std::string& challenge,
                                           const std::string& redirectURI,
                                           const std::string& state);
base::Result<Tokens> ExchangeCode(const base::Context& ctx, const WorkOSClient& client,
                                  const Timing& timing, const std::string& code,
                                  const std::string& verifier);
base::Result<Tokens> refreshAccessToken(const base::Context& ctx, const WorkOSClient& client,
                                        const Timing& timing, const std::string& refreshToken);

}  // namespace auth
