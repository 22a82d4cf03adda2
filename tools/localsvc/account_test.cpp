/*
 * Drives the account's endpoint methods directly with requests built in memory, and checks
 * statuses, bodies and redirects. A sign-in runs in a fixed order: Authorize returns a code in its
 * redirect, Authenticate trades the code and its verifier for tokens, and IssueKey takes the
 * access token. The fixture covers the plain flow and the refusals. The store test runs its own
 * account on a clock it moves by hand, so its steps depend on the time and sessions left by the
 * steps before. The last test puts scripted answers in front of an endpoint.
 */
#include "localsvc/account.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/pkce.h"
#include "base/url.h"

namespace localsvc {
namespace {

using json = nlohmann::json;

// Without a '?' find gives npos, and substr(0, npos) is the whole target, so path is right with or
// without a query.
Request get(const std::string& target) {
  Request r;
  r.method = "GET";
  r.target = target;
  r.path = target.substr(0, target.find('?'));
  r.peer = "127.0.0.1:1";
  return r;
}

// Builds on get so that target, path and peer are filled in the same way. An empty bearer leaves
// the header out altogether, which is how the "key without token" case is made.
Request post(const std::string& target, const std::string& body, const std::string& bearer = "") {
  Request r = get(target);
  r.method = "POST";
  r.body = body;
  if (!bearer.empty()) r.headers["authorization"] = "Bearer " + bearer;
  return r;
}

// gtest builds a new fixture for each test, so codes, tokens and keys from one test do not exist
// in the next.
class AccountEndpoints : public ::testing::Test {
 protected:
  AccountEndpoints() : account_(opts()) {}
  // Static, because the constructor calls it while account_ is still to be built.
  static AccountOptions opts() {
    AccountOptions o;
    o.clientSecret = "sec";
    // Lower than the 3600 seconds the key test asks for, so the cap shows: the answer must say
    // 600.
    o.maxKeyTTL = std::chrono::seconds(600);
    return o;
  }
  // The redirect is escaped so that its own '?' and '=' stay inside the redirect_uri value.
  // Without that, the "?code=planted" case would not arrive as part of the redirect.
  std::string authorizeURL(const std::string& challenge,
                           const std::string& redirect = "http://127.0.0.1:5/callback") {
    return "/user_management/authorize?client_id=client_kelo_local&response_type=code&"
           "provider=authkit&code_challenge_method=S256&code_challenge=" +
           challenge + "&redirect_uri=" + base::QueryEscape(redirect);
  }
  // A code for a fresh PKCE pair.
  std::pair<std::string, auth::PKCEPair> code() {
    auto p = *auth::NewPKCEPair();
    // The state goes out escaped as s%20t and must come back through the redirect, decoding to "s
    // t".
    auto r = account_.Authorize(get(authorizeURL(p.challenge) + "&state=s%20t"));
    EXPECT_EQ(r.status, 302);
    // Takes the first header as the redirect's location. With no headers at() throws, which fails
    // the test instead of reading past the end.
    std::string loc = r.headers.at(0).second;
    // If there is no '?', npos + 1 wraps to 0 and the whole string is searched as a query.
    EXPECT_EQ(base::QueryValue(loc.substr(loc.find('?') + 1), "state"), "s t") << loc;
    return {base::QueryValue(loc.substr(loc.find('?') + 1), "code"), p};
  }
  // Takes the body by value, so the additions stay out of the caller's object. client_secret is
  // filled in only when absent, which lets a case send a wrong one.
  Response authenticate(json body) {
    body["client_id"] = "client_kelo_local";
    if (!body.contains("client_secret")) body["client_secret"] = "sec";
    return account_.Authenticate(post("/user_management/authenticate", body.dump()));
  }
  Account account_;
};

TEST_F(AccountEndpoints, CodeWorksOnceAndOnlyWithItsVerifier) {
  auto [c, pkce] = code();
  // The verifier comes from a second, unrelated pair: well formed, but no match for the challenge
  // the code was issued for.
  auto wrong = authenticate({{"grant_type", "authorization_code"},
                             {"code", c},
                             {"code_verifier", auth::NewPKCEPair()->verifier}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_NE(wrong.body.find("code_verifier does not match"), std::string::npos);
  // A failed try uses the code up, so a verifier cannot be guessed at.
  auto again = authenticate(
      {{"grant_type", "authorization_code"}, {"code", c}, {"code_verifier", pkce.verifier}});
  EXPECT_EQ(again.status, 401);

  // The first code is spent by the failed try, so the good path needs a new one.
  auto [c2, pkce2] = code();
  auto ok = authenticate(
      {{"grant_type", "authorization_code"}, {"code", c2}, {"code_verifier", pkce2.verifier}});
  // An ASSERT, since the lines below parse this body and read tokens from it.
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto j = json::parse(ok.body);
  EXPECT_EQ(j["user"]["email"], "local@kelo.invalid");

  // Refresh tokens rotate: each works once.
  std::string rt = j["refresh_token"];
  // The rotated answer r1 is kept, because the key part below uses its access token.
  auto r1 = authenticate({{"grant_type", "refresh_token"}, {"refresh_token", rt}});
  ASSERT_EQ(r1.status, 200);
  EXPECT_NE(json::parse(r1.body)["refresh_token"], rt);
  EXPECT_EQ(authenticate({{"grant_type", "refresh_token"}, {"refresh_token", rt}}).status, 401);

  // Keys: only with a live access token, type=rt, a positive ttl; capped.
  std::string at = json::parse(r1.body)["access_token"];
  auto k = account_.IssueKey(post("/v1/api-keys?type=rt", R"({"ttl":3600})", at));
  ASSERT_EQ(k.status, 201) << k.body;
  auto kj = json::parse(k.body);
  EXPECT_EQ(kj["ttl"], 600);
  EXPECT_EQ(kj["created_at"].get<std::string>().size(), 20u);
  EXPECT_TRUE(account_.KeyValid(kj["key_value"].get<std::string>()));
  EXPECT_FALSE(account_.KeyValid("made-up"));
  EXPECT_FALSE(account_.KeyValid(""));
}

TEST_F(AccountEndpoints, BadRequestsGetClearAnswers) {
  auto [code1, pkce1] = code();
  // Plain copies for the lambdas below to capture: capturing structured bindings is not allowed
  // before C++20.
  const std::string c = code1;
  const auth::PKCEPair pkce = pkce1;
  auto challenge = auth::NewPKCEPair()->challenge;
  struct Case {
    const char* name;
    // The calls are stored, not made, so they run in table order in the loop. They capture locals
    // by reference, which is fine as the table is used within the same scope.
    std::function<Response()> call;
    int want;
  } cases[] = {
      {"redirect off loopback",
       [&] { return account_.Authorize(get(authorizeURL(challenge, "https://evil.example/cb"))); },
       400},
      {"redirect to another host by user-info",
       [&] {
         return account_.Authorize(get(authorizeURL(challenge, "http://127.0.0.1:80@evil/cb")));
       },
       400},
      {"redirect with a code of its own",
       [&] {
         return account_.Authorize(
             get(authorizeURL(challenge, "http://127.0.0.1:5/callback?code=planted")));
       },
       400},
      {"state over 512 bytes",
       [&] {
         // 513 is one byte over the limit, so the case pins the edge.
         return account_.Authorize(
             get(authorizeURL(challenge) + "&state=" + std::string(513, 's')));
       },
       400},
      {"plain challenge",
       [&] {
         return account_.Authorize(
             get("/user_management/authorize?client_id=client_kelo_local&"
                 "response_type=code&code_challenge_method=plain&"
                 "code_challenge=abc&redirect_uri=http://127.0.0.1:5/cb"));
       },
       400},
      {"unknown client",
       [&] {
         return account_.Authorize(
             get("/user_management/authorize?client_id=x&response_type=code"));
       },
       400},
      {"authorize by POST", [&] { return account_.Authorize(post(authorizeURL(challenge), "")); },
       405},
      {"body not JSON",
       [&] { return account_.Authenticate(post("/user_management/authenticate", "{\"a\":")); },
       400},
      {"deep JSON",
       [&] {
         // The brackets are never closed, so the body is invalid at any depth. The case shows that
         // deep nesting ends in a 400 and not in an exhausted stack.
         return account_.Authenticate(
             post("/user_management/authenticate", std::string(100000, '[')));
       },
       400},
      {"wrong client secret",
       [&] {
         // Code and verifier are right and the secret is the one thing wrong. The sign-in after
         // the loop relies on this call leaving the code unspent.
         return authenticate({{"client_secret", "nope"},
                              {"grant_type", "authorization_code"},
                              {"code", c},
                              {"code_verifier", pkce.verifier}});
       },
       401},
      {"unknown grant",
       [&] {
         return authenticate({{"grant_type", "password"}});
       },
       400},
      {"code of the wrong type",
       [&] {
         // A number where a string belongs must be answered like an unknown code, not end in a
         // JSON type exception.
         return authenticate({{"grant_type", "authorization_code"}, {"code", 7}});
       },
       401},
      {"key without token",
       [&] { return account_.IssueKey(post("/v1/api-keys?type=rt", R"({"ttl":60})")); }, 401},
      {"key with unknown token",
       [&] { return account_.IssueKey(post("/v1/api-keys?type=rt", R"({"ttl":60})", "at_x")); },
       401},
      {"key of another type",
       [&] { return account_.IssueKey(post("/v1/api-keys?type=batch", R"({"ttl":60})", "x")); },
       400},
  };
  for (const auto& cs : cases) {
    auto r = cs.call();
    EXPECT_EQ(r.status, cs.want) << cs.name << ": " << r.body;
    // With exceptions off, a body that is not JSON parses to a discarded value, for which contains
    // is false. The failure then carries the case's name.
    EXPECT_TRUE(json::parse(r.body, nullptr, false).contains("error")) << cs.name;
  }
  // A client refused before its grant is read leaves the code usable.
  auto ok = authenticate(
      {{"grant_type", "authorization_code"}, {"code", c}, {"code_verifier", pkce.verifier}});
  EXPECT_EQ(ok.status, 200) << ok.body;
}

// A full store refuses new sessions with 503 and uses up nothing: the same
// code or refresh token works once there is room. Pending sign-ins never
// fill it: the oldest gives way.
TEST(AccountStore, RefusesWhenFullWithoutUsingUpCodesOrTokens) {
  // Shared between the test and the account's clock function, which holds a copy of the pointer,
  // so advancing *now here moves the account's time too.
  auto now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  AccountOptions o;
  // Two sessions fill the store, so the third sign-in below is the one refused.
  o.maxLive = 2;
  o.refreshTTL = std::chrono::hours(24);
  o.now = [now] { return *now; };
  Account a(o);
  // Returns the code with its verifier, as signIn needs both. The status check is an EXPECT
  // because ASSERT cannot be used in a lambda that returns a value.
  auto authorize = [&] {
    auto p = *auth::NewPKCEPair();
    auto r = a.Authorize(
        get("/user_management/authorize?client_id=client_kelo_local&response_type=code&"
            "code_challenge_method=S256&code_challenge=" +
            p.challenge + "&redirect_uri=" + base::QueryEscape("http://127.0.0.1:5/cb")));
    EXPECT_EQ(r.status, 302) << r.body;
    std::string loc = r.headers.empty() ? "" : r.headers.at(0).second;
    return std::pair{base::QueryValue(loc.substr(loc.find('?') + 1), "code"), p.verifier};
  };
  // Sends no client_secret, as the options above set none.
  auto authenticate = [&](json body) {
    body["client_id"] = "client_kelo_local";
    return a.Authenticate(post("/user_management/authenticate", body.dump()));
  };
  auto signIn = [&](const std::pair<std::string, std::string>& c) {
    return authenticate(
        {{"grant_type", "authorization_code"}, {"code", c.first}, {"code_verifier", c.second}});
  };
  auto refresh = [&](const std::string& rt) {
    return authenticate({{"grant_type", "refresh_token"}, {"refresh_token", rt}});
  };
  // Gives "" when the body is not a JSON object or lacks the key, so a failed answer shows up as a
  // failed comparison and not as an exception.
  auto field = [](const Response& r, const char* k) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains(k) ? j[k].get<std::string>() : "";
  };

  auto first = signIn(authorize());
  ASSERT_EQ(first.status, 200) << first.body;
  *now += std::chrono::hours(24) - std::chrono::seconds(30);
  // The first session is now 24 h less 30 s old, so it still holds its place and this one takes
  // the second.
  auto second = signIn(authorize());
  ASSERT_EQ(second.status, 200) << second.body;

  // Authorize still answers while the store is full. The code is kept for a second try once a
  // place is free.
  auto pending = authorize();
  auto full = signIn(pending);
  EXPECT_EQ(full.status, 503) << full.body;
  EXPECT_EQ(field(full, "error"), "temporarily_unavailable");

  // A refresh needs no new place: the session's new tokens take its old ones'.
  auto rotated = refresh(field(second, "refresh_token"));
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  EXPECT_EQ(refresh(field(second, "refresh_token")).status, 401);
  auto key = [&](const std::string& access) {
    return a.IssueKey(post("/v1/api-keys?type=rt", R"({"ttl":60})", access)).status;
  };
  // Rotation ends the old access token along with the old refresh token.
  EXPECT_EQ(key(field(second, "access_token")), 401);
  EXPECT_EQ(key(field(rotated, "access_token")), 201);

  // A refresh answered 503 (here by a cue) is retried with the same token.
  Cue unavailable;
  unavailable.status = 503;
  // The cue answers one request, the refresh below. The wrong-client call after it gets the
  // endpoint's own answer again.
  a.AddCues({{"/user_management/authenticate", {unavailable}}});
  EXPECT_EQ(refresh(field(rotated, "refresh_token")).status, 503);

  // A refresh refused for its client leaves the token as it was.
  auto wrongClient = a.Authenticate(
      post("/user_management/authenticate", json{{"client_id", "other"},
                                                 {"grant_type", "refresh_token"},
                                                 {"refresh_token", field(rotated, "refresh_token")}}
                                                .dump()));
  EXPECT_EQ(wrongClient.status, 401);
  EXPECT_EQ(field(wrongClient, "error"), "invalid_client");

  // The first session goes unused past its refresh token's life: its place
  // is free, and the code refused for want of room signs in now.
  *now += std::chrono::seconds(31);
  // The first session is now 24 h - 30 s + 31 s = 24 h 1 s old, one second past its life, while
  // the second began 31 s ago.
  EXPECT_EQ(refresh(field(first, "refresh_token")).status, 401);
  auto late = signIn(pending);
  EXPECT_EQ(late.status, 200) << late.body;
  // The same token went through the 503 and the wrong client above, so success here proves that
  // neither spent it.
  auto again = refresh(field(rotated, "refresh_token"));
  EXPECT_EQ(again.status, 200) << again.body;

  // Many sign-ins never finished: each one is still answered, the oldest
  // codes give way, the newest works.
  std::pair<std::string, std::string> oldest = authorize(), newest;
  for (int i = 0; i < 10; ++i) newest = authorize();
  EXPECT_EQ(signIn(oldest).status, 401);
  *now += std::chrono::hours(25);  // and every session ends, so there is room
  // Made after the jump of 25 hours, so the code is fresh while the sessions, with their 24 hour
  // life, are over.
  newest = authorize();
  EXPECT_EQ(signIn(newest).status, 200);
}

TEST(AccountCues, AnswerInOrderThenTheEndpointsOwnBehaviour) {
  auto cues = ParseCues(R"({"cues":[
      {"path":"/v1/api-keys","status":503},
      {"path":"/v1/api-keys","status":201,"body":"{}","delay_ms":5}]})");
  ASSERT_TRUE(cues.has_value()) << cues.error().message();
  Account a{AccountOptions{}};
  a.AddCues(*cues);
  // "none" was never issued as a token, so the 401 after both cues are used shows that the
  // endpoint itself is answering.
  auto req = post("/v1/api-keys?type=rt", R"({"ttl":60})", "none");
  EXPECT_EQ(a.IssueKey(req).status, 503);
  EXPECT_EQ(a.IssueKey(req).body, "{}");
  EXPECT_EQ(a.IssueKey(req).status, 401);

  // In order: empty text, a top level that is not an object, a cue without a path, a status of the
  // wrong type, a negative delay and a delay of an hour.
  const char* bad[] = {"",
                       "[]",
                       R"({"cues":[{}]})",
                       R"({"cues":[{"path":"/x","status":"500"}]})",
                       R"({"cues":[{"path":"/x","delay_ms":-1}]})",
                       R"({"cues":[{"path":"/x","delay_ms":3600000}]})"};
  for (const char* b : bad) EXPECT_FALSE(ParseCues(b).has_value()) << b;
}

}  // namespace
}  // namespace localsvc
