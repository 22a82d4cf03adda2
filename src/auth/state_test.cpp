/*
 * Drives State through start-up, refresher ticks, sign-in, sign-out and on-demand renewal, with
 * scripted HTTP replies, a hand-moved clock and an in-memory keyring in place of the real ones. A
 * test saves what the keyring should hold, scripts replies by request path, starts a State, then
 * moves time and lets a tick run. Results are read from the key handed out, the keyring items, the
 * recorded requests, the re-authentication signal and the log. Replies and faults meant for
 * start-up must be in place before start(), since that call already renews the access token and
 * fetches a key.
 */
#include "auth/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "auth/fake_transport.h"
#include "base/log.h"
#include "keychain/memory_store.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace auth {
namespace {

using namespace std::chrono_literals;
using testing::FakeTiming;
using testing::FakeTransport;
using ::testing::HasSubstr;
using ::testing::Not;

// The path of this URL is kKeys, so replies scripted under kKeys answer the key requests.
constexpr const char* kKeyURL = "http://127.0.0.1:1/v1/api-keys?type=rt";
constexpr const char* kAuthenticate = "/user_management/authenticate";
constexpr const char* kKeys = "/v1/api-keys";

// The tokens are pasted into the JSON unescaped, so they must hold no quotes or backslashes. The
// body gives no lifetime; the tests count on one hour. The e-mail differs from the one startLogin
// returns, which shows where a State got its address.
HttpResponse authOK(const std::string& access, const std::string& refresh) {
  return {200, R"({"access_token":")" + access + R"(","refresh_token":")" + refresh +
                   R"(","user":{"email":"ada@example.com"}})"};
}
// ttl is in seconds: the default 3600 makes a key due after 55 minutes, once kRenewalMargin is
// taken off, and 600 makes it due after 5.
HttpResponse keyOK(const std::string& key, int ttl = 3600) {
  return {201, R"({"key_value":")" + key + R"(","ttl":)" + std::to_string(ttl) + "}"};
}

// Holds the fakes that each State under test works with. The dependencies point back into the
// fixture, so a State has to be gone before the fixture is.
class AccountState : public ::testing::Test {
 protected:
  // The lambda reads store_ when it is called, not when it is made. A test that swaps the store
  // must therefore do so before start(), and a later deps() sees the store of that moment.
  DepsFactory factory() {
    return [this] {
      Deps d;
      d.workos = std::make_shared<WorkOSClient>("http://127.0.0.1:1", "client_1", "secret_1",
                                                fake_.AsTransport());
      d.rtKeyURL = kKeyURL;
      d.transport = fake_.AsTransport();
      d.store = store_;
      d.timing = timing_.Get();
      d.startLogin = [this](const base::Context& ctx,
                            const std::function<base::Result<void>(const std::string&)>& save)
          -> base::Result<Tokens> {
        // Counted before the wait below, so a test can tell from logins_ that a sign-in has got
        // this far and is being held.
        ++logins_;
        if (holdLogin_) holdLogin_->Receive(ctx);
        // Fails before save is called, so a failed sign-in leaves the keyring as it was.
        if (loginError_) return base::Fail(*loginError_);
        // Expires one hour on by the fake wall clock, so a test that moves on two hours finds this
        // token due.
        Tokens t{"at_login", "rt_login", timing_.Wall() + 1h, "grace@example.com"};
        static_cast<void>(ctx);
        // The refresh token goes to the keyring before the tokens are returned; if it cannot be
        // kept, the whole sign-in fails.
        if (auto s = save(t.RefreshToken); !s) return base::Fail(s.error());
        return t;
      };
      return d;
    };
  }
  // The background context never ends, so the refresher is stopped by the State's own destructor
  // and not through ctx.
  State::Started start() {
    auto s = State::Create(base::Context::Background(), factory());
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }
  // For tests that call tick themselves: fresh dependencies over the same fakes the State uses.
  Deps deps() { return factory()(); }

  testsupport::LogCapture log_;
  FakeTransport fake_;
  FakeTiming timing_;
  std::shared_ptr<keychain::MemoryStore> store_ = std::make_shared<keychain::MemoryStore>();
  // Atomic because a sign-in may run on a second thread while the test polls the count.
  std::atomic<int> logins_{0};
  std::optional<base::Error> loginError_;
  // Set: a sign-in waits until the test sends (or closes) it.
  std::shared_ptr<base::Channel<int>> holdLogin_;
};

// Each row is a start-up that ends without a usable sign-in. Whatever the cause, the signal is
// closed, there is no key and no refresher runs; the rows differ in the startup value and the log
// line.
TEST_F(AccountState, StartupOutcomes) {
  struct Case {
    const char* name;
    std::function<void(keychain::MemoryStore&, FakeTransport&)> setup;
    StartupState want;
    const char* logLine;
  } cases[] = {
      {"no refresh token", [](auto&, auto&) {}, StartupState::NoCredentials,
       "auth.New: no stored credentials, startup=NoCredentials: no credentials found — signing "
       "in through the browser"},
      {"keyring out of reach",
       [](keychain::MemoryStore& s, auto&) {
         // A load failure that is not ErrLocked counts as having no credentials, so the outcome is
         // the same as for an empty keyring.
         s.FailWith(keychain::MemoryStore::Op::kLoad, base::Error("no secret service"));
       },
       StartupState::NoCredentials,
       "auth.New: no stored credentials, startup=NoCredentials: no secret service"},
      {"keyring locked",
       [](keychain::MemoryStore& s, auto&) {
         // Also a failing load, but it wraps ErrLocked, and that turns the outcome into
         // RefreshFailed: credentials may well exist behind the lock.
         s.FailWith(keychain::MemoryStore::Op::kLoad,
                    base::Wrap("keychain load \"refresh_token\"", keychain::ErrLocked.error()));
       },
       StartupState::RefreshFailed,
       "auth.New: keyring locked, startup=RefreshFailed: keychain load \"refresh_token\": the "
       "keyring is locked"},
      {"WorkOS 401",
       [](keychain::MemoryStore& s, FakeTransport& f) {
         // Without a stored token start-up would stop at NoCredentials and never reach the
         // scripted 401.
         ASSERT_TRUE(s.Save("refresh_token", "rt_old"));
         f.Reply(kAuthenticate, {{401, R"({"error":"invalid_grant"})"}});
       },
       StartupState::RefreshFailed,
       "startup=RefreshFailed: auth: unauthorized: workos: authenticate: status 401 "
       "(invalid_grant)"},
      {"WorkOS 500",
       [](keychain::MemoryStore& s, FakeTransport& f) {
         ASSERT_TRUE(s.Save("refresh_token", "rt_old"));
         f.Reply(kAuthenticate, {{500, "down"}});
       },
       StartupState::RefreshFailed,
       "startup=RefreshFailed: auth: server error: workos: authenticate: status 500"},
      {"rotated token not saved",
       [](keychain::MemoryStore& s, FakeTransport& f) {
         ASSERT_TRUE(s.Save("refresh_token", "rt_old"));
         // Set after the Save above, which would otherwise fail too. The reply then brings rt_new
         // in place of rt_old, which forces the write that is denied.
         s.FailWith(keychain::MemoryStore::Op::kSave, base::Error("keychain save: denied"));
         f.Reply(kAuthenticate, {authOK("at_1", "rt_new")});
       },
       StartupState::RefreshFailed,
       "auth.New: persist rotated refresh token failed: keychain save: denied — "
       "startup=RefreshFailed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store drops the token and the scripted failure of the row before. It has to come
    // before setup and start(), which both use it.
    store_ = std::make_shared<keychain::MemoryStore>();
    fake_.Reset();
    c.setup(*store_, fake_);
    auto s = start();
    EXPECT_EQ(s.startup, c.want);
    EXPECT_TRUE(s.state->NeedsReauth()->IsClosed());
    EXPECT_EQ(s.state->RTKey(), "");
    EXPECT_FALSE(s.state->refresherRunning());
    // log_ is not cleared between rows, so the text searched may still hold lines from earlier
    // ones.
    EXPECT_THAT(log_.Text(), HasSubstr(c.logLine));
    // Tray mode signs in through the browser; `kelo login` stores a key it never reads.
    EXPECT_THAT(log_.Text(), Not(HasSubstr("kelo login")));
  }
  // The enum is based on int, so casting 7, which is none of its values, is well defined and
  // reaches the fallback.
  EXPECT_STREQ(ToString(static_cast<StartupState>(7)), "Unknown");
  EXPECT_STREQ(ToString(StartupState::RefreshFailed), "RefreshFailed");
}

TEST_F(AccountState, StartupWithCredentialsWarmsTheKeyAndStartsTheRefresher) {
  ASSERT_TRUE(store_->Save("refresh_token", "rt_same"));
  ASSERT_TRUE(store_->Save("user_email", "ada@example.com"));
  // The same refresh token back: nothing is written (a save would fail).
  store_->FailWith(keychain::MemoryStore::Op::kSave, base::Error("no writes expected"));
  fake_.Reply(kAuthenticate, {authOK("at_1", "rt_same")});
  fake_.Reply(kKeys, {keyOK("rtk_1")});
  auto s = start();
  EXPECT_EQ(s.startup, StartupState::Authenticated);
  EXPECT_EQ(s.state->RTKey(), "rtk_1");
  EXPECT_EQ(s.state->UserEmail(), "ada@example.com");
  EXPECT_FALSE(s.state->NeedsReauth()->IsClosed());
  EXPECT_TRUE(s.state->refresherRunning());
  auto body = nlohmann::json::parse(fake_.Requests(kAuthenticate).at(0).body);
  EXPECT_EQ(body["grant_type"], "refresh_token");
  EXPECT_EQ(body["refresh_token"], "rt_same");
  // Relies on the bearer header being the first one of a key request.
  EXPECT_EQ(fake_.Requests(kKeys).at(0).headers.at(0).second, "Bearer at_1");
  std::string log = log_.Text();
  EXPECT_THAT(log,
              HasSubstr("auth.New: RT JWT cache populated=true; starting background refresher"));
  EXPECT_THAT(log, HasSubstr("auth.New: access token acquired, expires at 2026-01-02 "));
  // One of each secret in play: refresh token, access token, key and client secret. The log lines
  // may tell of expiry and success but must not contain these.
  for (const char* secret : {"rt_same", "at_1", "rtk_1", "secret_1"}) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
  }
}

TEST_F(AccountState, RotatedTokenIsStored) {
  ASSERT_TRUE(store_->Save("refresh_token", "rt_old"));
  fake_.Reply(kAuthenticate, {authOK("at_1", "rt_new")});
  // One scripted reply serves every attempt. The failed key fetch does not undo the sign-in:
  // startup stays Authenticated and the rotated token is kept.
  fake_.Reply(kKeys, {{503, ""}});
  auto s = start();
  EXPECT_EQ(s.startup, StartupState::Authenticated);
  EXPECT_EQ(store_->Items().at("refresh_token"), "rt_new");
  // Four 503s: logged as a failed key refresh; no key until a later tick,
  // or until one is asked for and renewed on demand.
  EXPECT_EQ(timing_.Waits().size(), 3u);
  EXPECT_EQ(s.state->RTKey(), "");
  EXPECT_THAT(log_.Text(), HasSubstr("auth: RT key refresh failed (will retry on demand): auth: "
                                     "server error: status 503"));
  EXPECT_THAT(log_.Text(), HasSubstr("populated=false"));
}

// Signed in with at_1 / rt_1 and key k1; the test runs the refresher's ticks.
class Ticks : public AccountState {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_->Save("refresh_token", "rt_1"));
    fake_.Reply(kAuthenticate, {authOK("at_1", "rt_1")});
    fake_.Reply(kKeys, {keyOK("k1")});
    auto s = start();
    // A fatal failure in SetUp keeps the test body from running, so no test meets a null state_.
    ASSERT_EQ(s.startup, StartupState::Authenticated);
    state_ = std::move(s.state);
    // The refresher has its own thread. Waiting until it sleeps on the fake clock makes sure that
    // later clock moves find it at rest, not still starting.
    ASSERT_TRUE(timing_.WaitIdle());
  }
  // Moves the monotonic and the wall clock together, so a tick does not take it for a resume;
  // JumpWall moves the wall clock alone.
  void advance(std::chrono::nanoseconds d) { timing_.Clock().Advance(d); }
  // Declared in the derived class, so it is destroyed before the fakes in the base: the refresher
  // is joined while what it uses still exists.
  std::unique_ptr<State> state_;
};

// After the tick's one minute both have 59 left, far outside the 5-minute margin, so the request
// counts stay at the one each from SetUp.
TEST_F(Ticks, NothingToDoWhileBothAreFresh) {
  ASSERT_TRUE(timing_.RunTick());
  EXPECT_EQ(fake_.Requests(kAuthenticate).size(), 1u);
  EXPECT_EQ(fake_.Requests(kKeys).size(), 1u);
}

// At the tick 56 of the 60 minutes are gone; the 4 left are inside kRenewalMargin, for the access
// token and the key alike.
TEST_F(Ticks, AccessTokenNearExpiryIsRenewedWithANewKeyInTheSameTick) {
  // 1 h lifetime; the tick itself moves the clock one period on.
  advance(55min);
  fake_.Reply(kAuthenticate, {authOK("at_2", "rt_2")});
  fake_.Reply(kKeys, {keyOK("k2")});
  ASSERT_TRUE(timing_.RunTick());
  EXPECT_EQ(state_->RTKey(), "k2");
  EXPECT_EQ(store_->Items().at("refresh_token"), "rt_2");
  // The bearer is the new token, which shows that the access token is renewed before the key is
  // asked for.
  EXPECT_EQ(fake_.Requests(kKeys).back().headers.at(0).second, "Bearer at_2");
  std::string log = log_.Text();
  EXPECT_THAT(log, HasSubstr("auth.tick: access token expiring (or empty), refreshing"));
  EXPECT_THAT(log, HasSubstr("auth.tick: RT JWT expiring (or empty), refreshing"));
}

TEST_F(Ticks, KeyAloneIsRenewedBeforeItExpires) {
  advance(55min);  // the tick moves on one more minute: at_1 is within 5 min of its hour
  fake_.Reply(kAuthenticate, {authOK("at_2", "rt_1")});
  // Ten minutes of life against an hour for at_2, so the next tick finds the key due and the
  // access token not.
  fake_.Reply(kKeys, {keyOK("k2", 600)});
  ASSERT_TRUE(timing_.RunTick());
  EXPECT_EQ(state_->RTKey(), "k2");
  fake_.Reply(kKeys, {keyOK("k3")});
  advance(5min);  // k2 within 5 min of its 10, at_2 fresh
  ASSERT_TRUE(timing_.RunTick());
  EXPECT_EQ(state_->RTKey(), "k3");
  // One request from SetUp and one from the first tick. At the second tick k2 has 4 minutes left
  // but at_2 has 54, so no third is made.
  EXPECT_EQ(fake_.Requests(kAuthenticate).size(), 2u);
  EXPECT_EQ(fake_.Requests(kKeys).back().headers.at(0).second, "Bearer at_2");
}

TEST_F(Ticks, RejectedKeyRequestRefreshesTheAccessTokenAtTheNextTick) {
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    advance(2h);  // the key is due
    fake_.Reply(kAuthenticate, {authOK("at_x", "rt_1")});
    ASSERT_TRUE(timing_.RunTick());  // access renewed, then the key is refused
    // Scripted after the first tick, which still got a good key from the reply standing before.
    // The refusal therefore meets the tick two hours later, when the key is due again.
    fake_.Reply(kKeys, {{status, ""}});
    advance(2h);
    size_t auths = fake_.Requests(kAuthenticate).size();
    ASSERT_TRUE(timing_.RunTick());
    EXPECT_EQ(fake_.Requests(kAuthenticate).size(), auths + 1);
    EXPECT_THAT(log_.Text(), HasSubstr("auth: RT key refresh: access token rejected, will "
                                       "refresh on next tick"));
    // The refusal zeroed the access expiry: the next tick renews it first.
    fake_.Reply(kKeys, {keyOK("k_after")});
    // This tick comes a minute after the last renewal, when the access token would still have 59
    // minutes. That it is renewed all the same is due to the refusal alone.
    ASSERT_TRUE(timing_.RunTick());
    EXPECT_EQ(fake_.Requests(kAuthenticate).size(), auths + 2);
    EXPECT_EQ(state_->RTKey(), "k_after");
  }
}

// Each row first gets a fresh k1, then lets the key endpoint fail while k1 is due but not yet
// expired. A failed renewal must leave the old key in use until its time is up.
TEST_F(Ticks, KeyEndpointFaultsKeepTheStaleKeyAndRetryAtTheNextTick) {
  struct Case {
    std::vector<HttpResponse> replies;
    const char* logged;
  } cases[] = {
      {{{503, ""}},
       "auth: RT key refresh failed (will retry on demand): auth: server error: "
       "status 503"},
      {{{200, "not json"}}, "rtkey: decode response: not a JSON object"},
      {{{201, R"({"key_value":"kz","ttl":60,"created_at":"Jan 2"})"}},
       "rtkey: parse created_at \"Jan 2\": not an RFC 3339 time"},
      {{{404, ""}}, "rtkey: unexpected status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    advance(2h);
    fake_.Reply(kAuthenticate, {authOK("at_1", "rt_1")});
    ASSERT_TRUE(timing_.RunTick());  // renews access; the key is cleared and fetched (k1)
    fake_.Reply(kKeys, c.replies);
    // With the tick's own minute this makes 59: one minute is left, so the key is due for renewal
    // yet still valid, and RTKey goes on handing it out.
    advance(58min);                           // the key is due, the access token too
    fake_.Reply(kAuthenticate, {{500, ""}});  // access renewal fails: retried, not reauth
    ASSERT_TRUE(timing_.RunTick());
    EXPECT_EQ(state_->RTKey(), "k1");  // stale key stays
    // The key endpoint's fault is logged although the access renewal failed in the same tick: the
    // key is still tried with the old token.
    EXPECT_THAT(log_.Text(), HasSubstr(c.logged));
    EXPECT_FALSE(state_->NeedsReauth()->IsClosed());
    // Puts a good reply back for the first tick of the next row.
    fake_.Reply(kKeys, {keyOK("k1")});
  }
  EXPECT_THAT(log_.Text(), HasSubstr("auth: refresh: access token error (will retry): auth: "
                                     "server error: workos: authenticate: status 500"));
}

TEST_F(AccountState, ReauthSignals) {
  struct Case {
    const char* name;
    std::function<void(keychain::MemoryStore&, FakeTransport&)> fault;
    // Whether the fault ends the sign-in. A refused refresh token does, and so does a rotated one
    // that cannot be saved, as the keyring is left with the old one. A locked keyring does not,
    // since it may be unlocked by the next tick.
    bool reauth;
    const char* logged;
  } cases[] = {
      {"WorkOS 401",
       [](auto&, FakeTransport& f) {
         f.Reply(kAuthenticate, {{401, ""}});
       },
       true, "auth: refresh: access token rejected, triggering reauth"},
      {"rotated token not saved",
       [](keychain::MemoryStore& s, FakeTransport& f) {
         f.Reply(kAuthenticate, {authOK("at_9", "rt_9")});
         s.FailWith(keychain::MemoryStore::Op::kSave, base::Error("denied"));
       },
       true, "auth: refresh: persist rotated refresh token failed, triggering reauth: denied"},
      {"keyring locked",
       [](keychain::MemoryStore& s, auto&) {
         // Works as a fault after start-up because the refresher loads the refresh token from the
         // keyring for a renewal and does not rely on a copy in memory.
         s.FailWith(keychain::MemoryStore::Op::kLoad,
                    base::Wrap("keychain load \"refresh_token\"", keychain::ErrLocked.error()));
       },
       false,
       "auth: refresh: load refresh token: keychain load \"refresh_token\": the keyring is "
       "locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = std::make_shared<keychain::MemoryStore>();
    fake_.Reset();
    ASSERT_TRUE(store_->Save("refresh_token", "rt_1"));
    fake_.Reply(kAuthenticate, {authOK("at_1", "rt_1")});
    fake_.Reply(kKeys, {keyOK("k1")});
    auto s = start();
    ASSERT_EQ(s.startup, StartupState::Authenticated);
    c.fault(*store_, fake_);
    timing_.Clock().Advance(2h);
    // Called on the test's own thread, so its effects can be checked as soon as it returns.
    s.state->tick(base::Context::Background(), deps());
    EXPECT_EQ(s.state->NeedsReauth()->IsClosed(), c.reauth);
    EXPECT_THAT(log_.Text(), HasSubstr(c.logged));
    // The token it had is kept: an unsaved rotation stores nothing new.
    auto keys = fake_.Requests(kKeys);
    // One request from start-up and one from this tick: a failed access renewal does not stop the
    // key request, not even when it closed the signal.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys.back().headers.at(0).second, "Bearer at_1");
  }
}

TEST_F(Ticks, SignOutWhileTheRefresherRuns) {
  ASSERT_TRUE(state_->SignOut());
  EXPECT_TRUE(state_->NeedsReauth()->IsClosed());
  EXPECT_EQ(state_->RTKey(), "");
  EXPECT_EQ(state_->UserEmail(), "");
  EXPECT_TRUE(store_->Items().empty());
  // Sign-out leaves the refresher running. Its next tick finds no access token, tries to renew and
  // meets an empty keyring, which must neither fail nor close the signal again.
  ASSERT_TRUE(timing_.RunTick());
  std::string log = log_.Text();
  EXPECT_THAT(log, HasSubstr("auth: refresh: load refresh token: no credentials found — run: kelo "
                             "login"));
  // The signal closed once, logged once.
  size_t first = log.find("closing needsReauth channel");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("closing needsReauth channel", first + 1), std::string::npos);
}

TEST_F(Ticks, SignOutDuringARenewalLeavesNothingBehind) {
  advance(2h);
  // WorkOS answers with a rotated token only after the user signed out.
  fake_.Handle(kAuthenticate, [&](const HttpRequest&) -> base::Result<HttpResponse> {
    // Runs on the refresher's thread in the middle of a renewal, with renewMu_ held. That gate is
    // not recursive, so SignOut must not take it, or this call would wait for itself.
    EXPECT_TRUE(state_->SignOut());
    return authOK("at_late", "rt_late");
  });
  // A key is there for the asking, so an empty RTKey afterwards shows that the late credentials
  // were dropped, not that the endpoint had none to give.
  fake_.Reply(kKeys, {keyOK("k_late")});
  ASSERT_TRUE(timing_.RunTick());
  EXPECT_TRUE(store_->Items().empty());
  EXPECT_EQ(state_->RTKey(), "");
  EXPECT_TRUE(state_->NeedsReauth()->IsClosed());
}

TEST_F(Ticks, LoginReplacesTheRunningRefresher) {
  ASSERT_TRUE(state_->SignOut());
  // Taken before Login, which installs a new signal; whoever holds this one goes on seeing it
  // closed.
  auto old = state_->NeedsReauth();
  fake_.Reply(kKeys, {keyOK("k_login")});
  ASSERT_TRUE(state_->Login(base::Context::Background()));
  // Login fetches the key before it returns, so no tick is needed for it.
  EXPECT_EQ(state_->RTKey(), "k_login");
  EXPECT_EQ(state_->UserEmail(), "grace@example.com");
  EXPECT_EQ(store_->Items().at("refresh_token"), "rt_login");
  EXPECT_EQ(store_->Items().at("user_email"), "grace@example.com");
  EXPECT_TRUE(old->IsClosed());
  EXPECT_FALSE(state_->NeedsReauth()->IsClosed());  // a fresh signal
  ASSERT_TRUE(timing_.WaitIdle());
  EXPECT_EQ(timing_.Sleepers(), 1);  // the old refresher is gone
  // Reauth works again on the fresh signal.
  fake_.Reply(kAuthenticate, {{401, ""}});
  // Past the one hour startLogin gave at_login, so the new refresher has to renew and meets the
  // 401.
  advance(2h);
  ASSERT_TRUE(timing_.RunTick());
  EXPECT_TRUE(state_->NeedsReauth()->IsClosed());
  EXPECT_THAT(log_.Text(), HasSubstr("auth.Login: tokens acquired for grace@example.com"));
}

TEST_F(Ticks, FailedLoginChangesNothing) {
  loginError_ = base::Error("auth: login timed out after 5m0s");
  auto r = state_->Login(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  // Login puts its own prefix before the cause, hence "auth: login:" twice over.
  EXPECT_EQ(r.error().message(), "auth: login: auth: login timed out after 5m0s");
  EXPECT_EQ(state_->RTKey(), "k1");
  EXPECT_EQ(store_->Items().at("refresh_token"), "rt_1");
  EXPECT_THAT(log_.Text(),
              HasSubstr("auth.Login: StartLogin failed: auth: login timed out after 5m0s"));
}

TEST_F(Ticks, ASecondSignInWhileOneRunsFailsAtOnce) {
  holdLogin_ = std::make_shared<base::Channel<int>>(1);
  fake_.Reply(kKeys, {keyOK("k_login")});
  base::Result<void> first = base::Ok();
  std::thread t([&] { first = state_->Login(base::Context::Background()); });
  // Once the count is 1 the first sign-in is inside startLogin and holds its place. Without this
  // wait the second call could get in first and be the one that is held.
  ASSERT_TRUE(testsupport::Eventually<bool>([&] { return logins_ == 1; }, true, 20s));
  auto second = state_->Login(base::Context::Background());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "auth: login: a sign-in is already under way");
  EXPECT_TRUE(base::Is(second.error(), ErrLoginUnderway));
  // Lets the held sign-in go on; the join below would otherwise wait for it forever.
  holdLogin_->Close();
  t.join();
  EXPECT_TRUE(first.has_value()) << first.error().message();
  // Nothing was queued behind the first: one browser sign-in in all.
  EXPECT_EQ(logins_, 1);
  EXPECT_EQ(state_->RTKey(), "k_login");
}

TEST_F(Ticks, AKeyStaleOnTheWallClockIsRenewedWhenAskedFor) {
  // Two hours of suspend: the monotonic clock stood still, the wall clock
  // did not; both the access token and the key are past their expiry.
  timing_.JumpWall(2h);
  fake_.Reply(kAuthenticate, {authOK("at_2", "rt_1")});
  fake_.Reply(kKeys, {keyOK("k2")});
  // Never the stale key, and no wait at the press: the dictation renews it
  // once its recording runs.
  EXPECT_EQ(state_->RTKey(), "");
  // One call does both steps: the access token is past its hour too, so at_2 is fetched first and
  // then used for k2.
  EXPECT_EQ(state_->RenewRTKey(), "k2");
  EXPECT_EQ(fake_.Requests(kKeys).back().headers.at(0).second, "Bearer at_2");
  EXPECT_THAT(log_.Text(), HasSubstr("auth.RenewRTKey: RT JWT expired (or empty), renewing now"));
  // Valid now: handed out without another request.
  EXPECT_EQ(state_->RTKey(), "k2");
  EXPECT_EQ(fake_.Requests(kKeys).size(), 2u);

  // Expired and not renewable: nothing, never the stale key.
  timing_.JumpWall(2h);
  fake_.Reply(kAuthenticate, {{500, ""}});
  fake_.Reply(kKeys, {{401, ""}});
  EXPECT_EQ(state_->RTKey(), "");
  EXPECT_EQ(state_->RenewRTKey(), "");
  // Neither fault ends the sign-in: a 500 may pass, and a 401 from the key endpoint speaks against
  // the access token, not the refresh token.
  EXPECT_FALSE(state_->NeedsReauth()->IsClosed());
}

TEST_F(Ticks, TheRefresherRenewsTheKeyOnAResume) {
  // Twenty minutes of suspend: the key (1 h) is not due yet, but the
  // refresher takes the jump for a resume and renews it.
  timing_.JumpWall(20min);
  fake_.Reply(kKeys, {keyOK("k2")});
  // Over this tick the wall clock gains 21 minutes and the monotonic one only 1, and that gap
  // marks the resume.
  ASSERT_TRUE(timing_.RunTick());
  EXPECT_EQ(state_->RTKey(), "k2");
  // Still just the request from SetUp: a resume forces a new key but not a new access token, which
  // has 39 minutes left.
  EXPECT_EQ(fake_.Requests(kAuthenticate).size(), 1u);
  EXPECT_THAT(log_.Text(), HasSubstr("auth.tick: resumed from suspend, refreshing RT JWT"));
  // An ordinary tick after it renews nothing.
  ASSERT_TRUE(timing_.RunTick());
  EXPECT_EQ(fake_.Requests(kKeys).size(), 2u);
}

// The rows build on each other: the third still uses at_2 from the second, and each refuses the
// key the one before left. The row that ends with no key must therefore stay last.
TEST_F(Ticks, ARefusedKeyIsRenewedAtOnce) {
  struct Case {
    const char* name;
    std::vector<HttpResponse> keys;
    std::vector<HttpResponse> auths;
    const char* want;
    const char* bearer;
  } cases[] = {
      {"a new key", {keyOK("k2")}, {}, "k2", "Bearer at_1"},
      // The key endpoint refuses the access token too: it is renewed first.
      {"access token refused too",
       {{401, ""}, keyOK("k3")},
       {authOK("at_2", "rt_1")},
       "k3",
       "Bearer at_2"},
      {"no key to be had", {{404, ""}}, {}, "", "Bearer at_2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Reply(kKeys, c.keys);
    if (!c.auths.empty()) fake_.Reply(kAuthenticate, c.auths);
    std::string refused = state_->RTKey();  // the key the last case left
    ASSERT_FALSE(refused.empty());
    // RenewRTKey takes no argument, so calling it while the cached key is still valid is what says
    // the key was refused. In the second row this one call covers the 401, the access renewal and
    // the second key request.
    EXPECT_EQ(state_->RenewRTKey(), c.want);
    EXPECT_EQ(fake_.Requests(kKeys).back().headers.at(0).second, c.bearer);
    // The refused key is never handed out again.
    std::string next = state_->RTKey();
    EXPECT_NE(next, refused);
    if (*c.want != '\0') {
      EXPECT_EQ(next, c.want);
    }
  }
  EXPECT_THAT(log_.Text(), HasSubstr("auth.RenewRTKey: RT JWT refused, renewing now"));
}

TEST_F(AccountState, WithoutAKeyringASignInFailsBeforeTheBrowser) {
  auto s = start();
  ASSERT_EQ(s.startup, StartupState::NoCredentials);
  // Login tries a load before it calls startLogin, so a failing load is enough to stop it. A
  // keyring that works but is empty passes, as in the sign-in after a sign-out above.
  store_->FailWith(keychain::MemoryStore::Op::kLoad,
                   base::Error("keychain load \"refresh_token\": Secret Service: The name "
                               "org.freedesktop.secrets was not provided by any .service files"));
  auto r = s.state->Login(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "auth: login: no keyring to keep the sign-in in (install and start a keyring such as "
            "gnome-keyring, then sign in again): keychain load \"refresh_token\": Secret Service: "
            "The name org.freedesktop.secrets was not provided by any .service files");
  // The cause is appended to the message, yet the sentinel can still be recognised, so callers
  // need not compare text.
  EXPECT_TRUE(base::Is(r.error(), ErrNoKeyring));
  EXPECT_EQ(logins_, 0);
  EXPECT_EQ(s.state->RTKey(), "");
  EXPECT_THAT(log_.Text(), Not(HasSubstr("tokens acquired")));
}

}  // namespace
}  // namespace auth
