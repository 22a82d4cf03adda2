/*
 * Builds a new settings struct on every call, reading the environment each time, so a variable
 * changed later shows up only in a later load.
 */
#include "config/deployment.h"

#include <cstdlib>

#include "config/app_id.h"

namespace config {
namespace {

std::string env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // Returning a std::string copies the text, so the result does not depend on getenv's buffer
  // staying unchanged.
  return (v != nullptr && *v != '\0') ? v : fallback;
}

}  // namespace

Deployment LoadDeployment() {
  Deployment d;
  d.workosBaseURL = env("KELO_WORKOS_BASE_URL", kDefaultWorkOSBaseURL);
  d.clientID = env("KELO_WORKOS_CLIENT_ID", kDefaultClientID);
  d.clientSecret = env("KELO_WORKOS_CLIENT_SECRET", "");
  d.rtKeyURL = env("KELO_RT_KEY_URL", kDefaultRTKeyURL);
  d.callbackPort = env("KELO_CALLBACK_PORT", kDefaultCallbackPort);
  d.userPortalURL = env("KELO_USER_PORTAL_URL", kDefaultUserPortalURL);
  d.appID = AppID();
  return d;
}

}  // namespace config
