// Browser sign-in: authorization code with PKCE, received on a loopback
// server at 127.0.0.1 that answers the browser with a short page.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "auth/timing.h"
#include "auth/workos.h"
#include "base/context.h"
#include "base/error.h"

namespace auth {

inline constexpr std::chrono::minutes kLoginTimeout{5};
inline constexpr const char* kRedirectURIFormat = "http://127.0.0.1:{}/callback";

struct LoginOptions {
  std::shared_ptr<const WorkOSClient> workos;
  std::string callbackPort = "54321";
  Timing timing;
  std::function<base::Result<void>(const std::string& url)> openBrowser;
  // Stores the refresh token under "refresh_token".
  std::function<base::Result<void>(const std::string& refreshToken)> saveRefreshToken;
  // The push-to-talk key as the user sees it, for the signed-in page.
  std::string keyName = "Right Alt";
};

// Runs one sign-in to its end: the first code or error the browser brings,
// the caller's context, or kLoginTimeout.
base::Result<Tokens> StartLogin(const base::Context& ctx, const LoginOptions& opts);

// The signed-in page with the headline in place, naming the push-to-talk key.
std::string renderSuccessPage(std::string_view headline, std::string_view keyName);
// The sign-in error page for what the identity provider reported.
std::string renderErrorPage(std::string_view code, std::string_view description);

extern const std::array<const char*, 4> kSuccessHeadlines;

// s with & < > " ' as character references.
std::string HTMLEscape(std::string_view s);

}  // namespace auth
