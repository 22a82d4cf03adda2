// The account on a desktop whose session bus has no Secret Service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "auth/account.h"
#include "support/free_port.h"
#include "support/log_capture.h"
#include "support/private_bus.h"

namespace auth {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Registration happens during static initialisation, so gtest sets the environment up before the
// first test runs. gtest takes ownership of the object, which is why the raw new has no matching
// delete.
const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new testsupport::BusEnvironment(false));

TEST(NoKeyring, ASignInFailsBeforeTheBrowserAndSaysWhatToInstall) {
  testsupport::LogCapture log;
  config::Deployment d;
  d.workosBaseURL = "http://127.0.0.1:1";
  d.clientID = "client_1";
  d.rtKeyURL = "http://127.0.0.1:1/v1/api-keys?type=rt";
  d.callbackPort = std::to_string(testsupport::FreeLoopbackPort());
  d.appID = "dev.kelo.Test.NoKeyring";
  // The keyring store stays the production one; only the browser step is replaced below.
  DepsFactory real = ProductionDeps(d);
  std::atomic<int> browserSignIns{0};
  DepsFactory f = [&] {
    Deps deps = real();
    // The stub would succeed if it were reached, so a failed Login together with a zero count
    // shows that the keyring check stopped the sign-in first.
    deps.startLogin = [&](const base::Context&, const auto&) -> base::Result<Tokens> {
      ++browserSignIns;
      return Tokens{"at", "rt", {}, "ada@example.com"};
    };
    return deps;
  };
  auto s = State::Create(base::Context::Background(), f);
  ASSERT_TRUE(s.has_value());
  // Create reports RefreshFailed only for a locked keyring at this step; other load errors, a
  // missing service included, end as NoCredentials.
  EXPECT_EQ(s->startup, StartupState::NoCredentials);

  auto r = s->state->Login(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(),
              StartsWith("auth: login: no keyring to keep the sign-in in (install and start a "
                         "keyring such as gnome-keyring, then sign in again): keychain load "
                         "\"refresh_token\": Secret Service: "));
  EXPECT_THAT(r.error().message(), HasSubstr("org.freedesktop.secrets"));
  // The tag has to survive the "auth: login" wrap, so that callers can test for the cause without
  // comparing text.
  EXPECT_TRUE(base::Is(r.error(), ErrNoKeyring));
  EXPECT_EQ(browserSignIns, 0);
  EXPECT_EQ(s->state->UserEmail(), "");
  EXPECT_EQ(s->state->RTKey(), "");
  EXPECT_THAT(log.Text(), HasSubstr("[lifecycle] auth.Login: no keyring to keep the sign-in in"));
  EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr("tokens acquired")));
}

}  // namespace
}  // namespace auth
