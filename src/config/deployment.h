// Deployment settings: where the account services live and who we are to
// them. Built-in values point at the local service (kelo-localsvc on its
// default port), so the program runs out of the box; a deployment sets its
// own through the environment without recompiling. No secret is built in.
#pragma once

#include <string>

namespace config {

struct Deployment {
  std::string workosBaseURL;  // KELO_WORKOS_BASE_URL
  std::string clientID;       // KELO_WORKOS_CLIENT_ID
  // KELO_WORKOS_CLIENT_SECRET; empty when unset. A secret: never log it.
  std::string clientSecret;
  std::string rtKeyURL;       // KELO_RT_KEY_URL: the whole key endpoint URL
  std::string callbackPort;   // KELO_CALLBACK_PORT
  std::string userPortalURL;  // KELO_USER_PORTAL_URL
  std::string appID;          // KELO_APP_ID (AppID())
};

inline constexpr const char* kDefaultWorkOSBaseURL = "http://127.0.0.1:8765";
inline constexpr const char* kDefaultClientID = "client_kelo_local";
inline constexpr const char* kDefaultRTKeyURL = "http://127.0.0.1:8765/v1/api-keys?type=rt";
inline constexpr const char* kDefaultCallbackPort = "54321";
inline constexpr const char* kDefaultUserPortalURL = "http://127.0.0.1:8765/account";

// Every variable LoadDeployment reads, so that what is handed on (to an
// installed service) is what was read here.
inline constexpr const char* kDeploymentVariables[] = {
    "KELO_WORKOS_BASE_URL", "KELO_WORKOS_CLIENT_ID", "KELO_WORKOS_CLIENT_SECRET",
    "KELO_RT_KEY_URL",      "KELO_CALLBACK_PORT",    "KELO_USER_PORTAL_URL",
    "KELO_APP_ID",
};

// The settings now in force: each variable when set and non-empty, else its
// built-in value.
Deployment LoadDeployment();

}  // namespace config
