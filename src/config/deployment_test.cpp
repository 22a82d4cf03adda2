/*
 * Loads the settings twice in one process, first with the variables cleared and then with some of
 * them set, to show that a load does not reuse earlier values.
 */
#include "config/deployment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace config {
namespace {

TEST(Deployment, EnvironmentOverridesTheLocalDefaults) {
  const char* vars[] = {
      "KELO_WORKOS_BASE_URL", "KELO_WORKOS_CLIENT_ID", "KELO_WORKOS_CLIENT_SECRET",
      "KELO_RT_KEY_URL",      "KELO_CALLBACK_PORT",    "KELO_USER_PORTAL_URL",
      "KELO_APP_ID"};
  // Values inherited from the shell would otherwise replace the defaults expected below.
  for (const char* v : vars) unsetenv(v);
  Deployment d = LoadDeployment();
  EXPECT_EQ(d.workosBaseURL, "http://127.0.0.1:8765");
  EXPECT_EQ(d.clientID, "client_kelo_local");
  EXPECT_EQ(d.clientSecret, "");  // never built in
  EXPECT_EQ(d.rtKeyURL, "http://127.0.0.1:8765/v1/api-keys?type=rt");
  EXPECT_EQ(d.callbackPort, "54321");
  EXPECT_EQ(d.appID, "dev.kelo.Kelo");

  setenv("KELO_WORKOS_BASE_URL", "https://api.workos.example", 1);
  setenv("KELO_WORKOS_CLIENT_SECRET", "sk_test", 1);
  setenv("KELO_CALLBACK_PORT", "", 1);  // empty counts as unset
  setenv("KELO_APP_ID", "com.example.Kelo", 1);
  d = LoadDeployment();
  EXPECT_EQ(d.workosBaseURL, "https://api.workos.example");
  EXPECT_EQ(d.clientSecret, "sk_test");
  EXPECT_EQ(d.callbackPort, "54321");
  EXPECT_EQ(d.appID, "com.example.Kelo");
  // EXPECT_EQ carries on after a failure, so this cleanup still runs and later tests do not
  // inherit these values.
  for (const char* v : vars) unsetenv(v);
}

}  // namespace
}  // namespace config
