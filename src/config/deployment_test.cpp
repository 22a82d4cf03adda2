#include "config/deployment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace config {
namespace {

TEST(Deployment, EnvironmentOverridesTheLocalDefaults) {
  const auto& vars = kDeploymentVariables;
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
  for (const char* v : vars) unsetenv(v);
}

// An installer hands on exactly the listed variables: a setting read under
// another name would be lost on the way to the service.
TEST(Deployment, ListsEveryVariableItReads) {
  for (const char* v : kDeploymentVariables) setenv(v, (std::string("from-") + v).c_str(), 1);
  Deployment d = LoadDeployment();
  for (const std::string* field : {&d.workosBaseURL, &d.clientID, &d.clientSecret, &d.rtKeyURL,
                                   &d.callbackPort, &d.userPortalURL, &d.appID}) {
    EXPECT_EQ(field->rfind("from-KELO_", 0), 0u) << *field;
  }
  for (const char* v : kDeploymentVariables) unsetenv(v);
}

}  // namespace
}  // namespace config
