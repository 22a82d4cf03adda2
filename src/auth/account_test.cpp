// The account against the local service over real HTTP on loopback, with the
// keyring in a private gnome-keyring daemon and a test browser that follows
// the authorization URL.
#include "auth/account.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth/fake_transport.h"
#include "auth/login.h"
#include "auth/pkce.h"
#include "base/log.h"
#include "support/free_port.h"
#include "support/localsvc_child.h"
#include "support/private_bus.h"

namespace auth {
namespace {

using namespace std::chrono_literals;
using testing::FakeTiming;
using ::testing::HasSubstr;

// Registered during static initialisation, so it is in place before the tests run. googletest owns
// the object; the pointer exists only to give the call somewhere to go.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new testsupport::BusEnvironment(true));

namespace fs = std::filesystem;

// The process id keeps test binaries running side by side apart. Within one process the same name
// overwrites the earlier file. The temporary stream closes at the end of its statement, so the
// content is on disk before the path is handed out.
fs::path scratch(const std::string& name, const std::string& content) {
  fs::path p =
      fs::temp_directory_path() / ("kelo-account-" + std::to_string(getpid()) + "-" + name);
  std::ofstream(p) << content;
  return p;
}

// The status code the real-time endpoint answers a WebSocket upgrade with.
std::string upgradeWith(int port, const std::string& key) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Bounds the wait for an answer to five seconds, so a service that stays silent gives "no
  // answer" instead of hanging the test.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "connect failed";
  }
  std::string req =
      "GET /v2 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // MSG_NOSIGNAL turns a connection the service has already closed into an error here; otherwise
  // SIGPIPE would end the test process.
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[64] = {};
  ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
  close(fd);
  std::string line(buf, n > 0 ? static_cast<size_t>(n) : 0);
  // In "HTTP/1.1 101 ..." the version and its space take 9 characters, so the code is at offsets 9
  // to 11 and at least 12 characters are needed.
  return line.size() >= 12 ? line.substr(9, 3) : "no answer";
}

// Fake time for the refresher, its wall clock starting at the real time,
// which the service's "created_at" is on.
Timing withRealWall(FakeTiming& ft) {
  // The Timing made from ft points back into it, so ft has to outlive every State that was given
  // this timing.
  ft.WallFromNow();
  return ft.Get();
}

// The key a dictation gets: the cached one, else one renewed once its
// recording runs.
std::string DictationKey(State& s) {
  std::string key = s.RTKey();
  return key.empty() ? s.RenewRTKey() : key;
}

// Runs the service as a child process and describes it in deployment_. startService comes first in
// a test: ProductionDeps copies deployment_, so a factory made earlier would not know the port.
class LocalAccount : public ::testing::Test {
 protected:
  // Can be called again within a test for a service with other cues. An ASSERT in here leaves only
  // this function, not the test that called it.
  void startService(const std::string& cues = R"({"cues":[]})") {
    auto rt = scratch("rt.json", R"({"steps":[]})");
    auto acc = scratch("cues.json", cues);
    auto c = localsvc::Child::Start(
        KELO_LOCALSVC,
        {"--port", "0", "--script", rt.string(), "--account-script", acc.string(),
         "--require-issued-keys", "--client-secret", "s3cret-client", "--max-key-ttl", "600"},
        30s);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    svc_ = std::move(*c);
    // The test's name becomes part of the app ID, which keeps one test's keyring entries from
    // being taken for another's.
    const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
    deployment_.workosBaseURL = "http://127.0.0.1:" + std::to_string(svc_->Port());
    deployment_.clientID = "client_kelo_local";
    deployment_.clientSecret = "s3cret-client";
    deployment_.rtKeyURL = deployment_.workosBaseURL + "/v1/api-keys?type=rt";
    deployment_.callbackPort = std::to_string(testsupport::FreeLoopbackPort());
    deployment_.appID = std::string("dev.kelo.Test.") + t->name();
    // FakeTiming returns from other waits at once, so without this the sign-in's time-out would
    // elapse before the browser had answered.
    timing().WaitForRealOn(kLoginTimeout);
  }
  // A browser that follows redirects from the authorization URL to the end.
  static base::Result<void> browser(const std::string& url, std::vector<std::thread>& threads,
                                    std::string& page) {
    // Runs on its own thread so that opening the browser returns at once and the sign-in can go on
    // to receive the callback. The thread writes page, so page must outlive it and may be read
    // only after the join.
    threads.emplace_back([url, &page] {
      auto slash = url.find('/', std::string("http://").size());
      httplib::Client c(url.substr(0, slash));
      c.set_follow_location(true);
      c.set_connection_timeout(5, 0);
      c.set_read_timeout(5, 0);
      auto r = c.Get(url.substr(slash));
      page = r ? r->body : httplib::to_string(r.error());
    });
    return base::Ok();
  }

  std::unique_ptr<localsvc::Child> svc_;
  config::Deployment deployment_;
  // Held by pointer so that a test can swap in a fresh one between cases; FakeTiming has a mutex
  // and cannot be assigned.
  std::unique_ptr<FakeTiming> timingPtr_ = std::make_unique<FakeTiming>();
  FakeTiming& timing() { return *timingPtr_; }
};

TEST_F(LocalAccount, SignInStoresTheTokenFetchesAKeyTheRecogniserTakesAndRenewsIt) {
  startService();
  std::vector<std::thread> browsers;
  std::string page;
  DepsFactory real = ProductionDeps(deployment_, withRealWall(timing()));
  // Wraps the production factory and replaces only startLogin, so transport, keyring and key
  // endpoint stay the real ones while the test browser stands in for the desktop's. It captures
  // locals by reference and is valid only within this test.
  DepsFactory f = [&] {
    Deps d = real();
    LoginOptions o;
    o.workos = d.workos;
    o.callbackPort = deployment_.callbackPort;
    o.timing = d.timing;
    o.openBrowser = [&](const std::string& url) { return browser(url, browsers, page); };
    // Mutable because each call puts its own save callback into the captured options.
    d.startLogin = [o](const base::Context& ctx, const auto& save) mutable {
      o.saveRefreshToken = save;
      return StartLogin(ctx, o);
    };
    return d;
  };
  auto store = keychain::NewSystemStore(deployment_.appID);

  auto s = State::Create(base::Context::Background(), f);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->startup, StartupState::NoCredentials);
  auto& state = *s->state;

  ASSERT_TRUE(state.Login(base::Context::Background()));
  // Joining makes the browser threads' write to page visible before it is read below.
  for (auto& t : browsers) t.join();
  EXPECT_THAT(page, HasSubstr("Signed in — Kelo"));
  EXPECT_EQ(state.UserEmail(), "local@kelo.invalid");
  auto rt1 = store->Load("refresh_token");
  ASSERT_TRUE(rt1.has_value()) << rt1.error().message();
  EXPECT_EQ(store->Load("user_email").value_or(""), "local@kelo.invalid");
  std::string key1 = state.RTKey();
  ASSERT_FALSE(key1.empty());
  EXPECT_EQ(upgradeWith(svc_->Port(), key1), "101");
  // Shows that the 101 above was earned: the service, started with --require-issued-keys, turns
  // away a key it did not issue.
  EXPECT_EQ(upgradeWith(svc_->Port(), "made-up-key"), "401");

  // The key (600 s granted) comes due first; then the access token (1 h),
  // whose renewal rotates the refresh token in the keyring.
  ASSERT_TRUE(timing().WaitIdle());
  // The tick adds its own 60 s, so it runs 6 minutes on: enough for the 10 minute key to be
  // renewed, but well short of the access token's hour, so the refresh token must stay the same.
  timing().Clock().Advance(5min);
  // RunTick returns at the next idle signal. The WaitIdle above has taken the first one; left in
  // the channel, it would end this call before the tick had run.
  ASSERT_TRUE(timing().RunTick());
  std::string key2 = state.RTKey();
  EXPECT_NE(key2, key1);
  EXPECT_EQ(upgradeWith(svc_->Port(), key2), "101");
  EXPECT_EQ(store->Load("refresh_token").value_or(""), *rt1);
  // 6 + 55 minutes and the tick's one more make 62, past the access token's hour.
  timing().Clock().Advance(55min);
  ASSERT_TRUE(timing().RunTick());
  auto rt2 = store->Load("refresh_token");
  ASSERT_TRUE(rt2.has_value());
  EXPECT_NE(*rt2, *rt1);
  // Our clock now runs an hour ahead of the service's, past the key's
  // lifetime: the key is renewed for each dictation, and still taken.
  std::string key3 = DictationKey(state);
  EXPECT_NE(key3, key2);
  EXPECT_EQ(upgradeWith(svc_->Port(), key3), "101");
  EXPECT_FALSE(state.NeedsReauth()->IsClosed());

  // The next start restores the sign-in from the keyring alone.
  auto again = State::Create(base::Context::Background(), f);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->startup, StartupState::Authenticated);
  EXPECT_FALSE(DictationKey(*again->state).empty());
  // ...and the rotated-away token is refused: a copy of it is worth nothing.
  ASSERT_TRUE(store->Save("refresh_token", *rt1));
  auto stale = State::Create(base::Context::Background(), f);
  EXPECT_EQ(stale->startup, StartupState::RefreshFailed);
  again->state.reset();
  state.SignOut();
  EXPECT_FALSE(store->Load("refresh_token").has_value());
}

// Each case starts a State against scripted faults and checks its log and its back-off waits.
// Three 503s are outlasted by a fourth attempt after three waits; a fourth 503 uses that attempt
// up, still with three waits. Malformed key replies and the failed authentication are not waited
// on at all.
TEST_F(LocalAccount, KeyEndpointFaultsOnCue) {
  struct Case {
    std::string cues;
    bool gotKey;
    // Back-off waits as FakeTiming records them; the refresher's waits between ticks are not among
    // them.
    size_t waits;
    const char* logged;
  } cases[] = {
      {R"({"path":"/v1/api-keys","status":503},{"path":"/v1/api-keys","status":503},
          {"path":"/v1/api-keys","status":503})",
       true, 3, "RT JWT cache populated=true"},
      {R"({"path":"/v1/api-keys","status":503},{"path":"/v1/api-keys","status":503},
          {"path":"/v1/api-keys","status":503},{"path":"/v1/api-keys","status":503})",
       false, 3,
       "auth: RT key refresh failed (will retry on demand): auth: server error: status 503"},
      {R"({"path":"/v1/api-keys","status":200,"body":"<html>"})", false, 0,
       "rtkey: decode response: not a JSON object"},
      {R"({"path":"/v1/api-keys","status":201,"body":"{\"key_value\":\"k\",\"ttl\":60,\"created_at\":\"noon\"}"})",
       false, 0, "rtkey: parse created_at \"noon\""},
      {R"({"path":"/user_management/authenticate","status":500,"delay_ms":50})", false, 0,
       "startup=RefreshFailed: auth: server error: workos: authenticate: status 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cues);
    // A sign-in the service knows, then the cues.
    startService(R"({"cues":[)" + c.cues + "]}");
    auto base = "http://127.0.0.1:" + std::to_string(svc_->Port());
    httplib::Client http(base);
    auto pkce = NewPKCEPair();
    // Nothing has to listen on the redirect's port: httplib does not follow redirects unless told
    // to, so the code is read from the Location header.
    auto r = http.Get(
        "/user_management/authorize?client_id=client_kelo_local&response_type=code&"
        "code_challenge_method=S256&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb&"
        "code_challenge=" +
        pkce->challenge);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 302);
    std::string code =
        r->get_header_value("Location").substr(std::string("http://127.0.0.1:9/cb?code=").size());
    nlohmann::json body = {{"client_id", "client_kelo_local"},
                           {"client_secret", "s3cret-client"},
                           {"grant_type", "authorization_code"},
                           {"code", code},
                           {"code_verifier", pkce->verifier}};
    // Signing in here would itself run into the fault cued for authenticate, so that case skips it
    // and stores a made-up token. The cued 500 fails the start before the token's worth matters.
    bool cuedAuth = c.cues.find("authenticate") != std::string::npos;
    if (!cuedAuth) {
      auto a = http.Post("/user_management/authenticate", body.dump(), "application/json");
      ASSERT_TRUE(a);
      ASSERT_EQ(a->status, 200) << a->body;
      auto rt = nlohmann::json::parse(a->body)["refresh_token"].get<std::string>();
      ASSERT_TRUE(keychain::NewSystemStore(deployment_.appID)->Save("refresh_token", rt));
    } else {
      ASSERT_TRUE(keychain::NewSystemStore(deployment_.appID)->Save("refresh_token", "rt_x"));
    }
    FILE* logFile = std::tmpfile();
    base::SetLogOutput(logFile);
    auto s = State::Create(base::Context::Background(),
                           ProductionDeps(deployment_, withRealWall(timing())));
    // Restored before logFile is closed, since the state lives on and may log again.
    base::SetLogOutput(stderr);
    std::rewind(logFile);
    std::string log(1 << 16, '\0');
    log.resize(std::fread(log.data(), 1, log.size(), logFile));
    std::fclose(logFile);
    // Checked before DictationKey below, whose own renewal could add waits.
    EXPECT_EQ(timing().Waits().size(), c.waits);
    EXPECT_THAT(log, HasSubstr(c.logged));
    if (!cuedAuth) {
      EXPECT_THAT(
          log, HasSubstr(std::string("RT JWT cache populated=") + (c.gotKey ? "true" : "false")));
      // Once the faults are over, a dictation's renewal gets a key.
      EXPECT_FALSE(DictationKey(*s->state).empty());
    } else {
      EXPECT_EQ(s->state->RTKey(), "");
    }
    EXPECT_THAT(log, ::testing::Not(HasSubstr("s3cret-client")));
    // The state goes first: its timing points into *timingPtr_, which is replaced below, and a
    // refresher still running would use a destroyed clock.
    s->state.reset();
    svc_.reset();
    // A fresh fake has no recorded waits; with the old one the second case would count 6 instead
    // of 3.
    timingPtr_ = std::make_unique<FakeTiming>();
    timing().WaitForRealOn(kLoginTimeout);
  }
}

}  // namespace
}  // namespace auth
