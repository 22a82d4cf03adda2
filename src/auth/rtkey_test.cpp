/*
 * Exercises the expiry arithmetic and the key request without a network or real waiting.
 * FakeTransport plays back scripted replies and records what was sent, while FakeTiming supplies a
 * fixed wall clock and records the back-off waits. Tests therefore check both the result and the
 * traffic behind it: how many requests went out, what they held and how long the code would have
 * paused. Exact error texts are compared as well, so rewording a message means changing the
 * expectations here.
 */
#include "auth/rtkey.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/fake_transport.h"
#include "auth/workos.h"

namespace auth {
namespace {

using namespace std::chrono_literals;
using testing::FakeTiming;
using testing::FakeTransport;

// The rows work only with the fake clock standing at 2026-01-02T03:04:05Z. For example,
// 04:04:05+01:00 is that same instant, so a ttl of 600 ends 600 s from now, and a key created an
// hour earlier with a ttl of 3600 ends exactly now.
TEST(ParseExpiry, CreatedAtPlusTTLOnTheWallClock) {
  FakeTiming ft;
  Timing t = ft.Get();
  const auto now = ft.Wall();
  struct Case {
    const char* createdAt;
    long long ttl;
    std::chrono::nanoseconds fromNow;
  } cases[] = {
      {"", 3600, 3600s},  // no creation time: from the moment it arrived
      {"2026-01-02T03:04:05Z", 3600, 3600s},
      {"2026-01-02T02:04:05Z", 3600, 0s},
      {"2026-01-02T04:04:05+01:00", 600, 600s},
      {"2026-01-01T22:04:05-05:00", 60, 60s},
      {"2026-01-02T03:04:05.5Z", 10, 10500ms},
      {"2026-01-02t03:04:05.123456789z", 0, 123456789ns},
  };
  for (const auto& c : cases) {
    auto e = parseExpiry(c.createdAt, c.ttl, t);
    ASSERT_TRUE(e.has_value()) << c.createdAt << ": " << e.error().message();
    // Compared as an exact duration, so a lost fraction or a zone offset with the wrong sign would
    // show.
    EXPECT_EQ(*e - now, c.fromNow) << c.createdAt;
  }
}

TEST(ParseExpiry, RefusesWhatIsNotRFC3339) {
  FakeTiming ft;
  Timing t = ft.Get();
  // The rows break different rules: separator, calendar, fraction, zone and trailing text. The
  // year 9999 is well formed but exceeds the accepted range of 1900 to 2200.
  const char* bad[] = {"2026-01-02T03:04:05",  // no zone
                       "2026-01-02 03:04:05Z",
                       "2026-13-02T03:04:05Z",
                       "2026-02-30T03:04:05Z",
                       "2026-01-02T03:04:05.Z",
                       "2026-01-02T03:04:05+0100",
                       "2026-01-02T03:04:05Zjunk",
                       "9999-12-31T23:59:59Z",  // past what the clock holds
                       "yesterday",
                       "\x1b[2J"};
  for (const char* s : bad) {
    auto e = parseExpiry(s, 3600, t);
    ASSERT_FALSE(e.has_value()) << s;
    // rfind with position 0 can match only at the start, so this is a prefix test. The reason
    // after the quoted input differs from row to row.
    EXPECT_EQ(e.error().message().rfind("rtkey: parse created_at \"", 0), 0u)
        << e.error().message();
  }
  EXPECT_EQ(parseExpiry("soon", 1, t).error().message(),
            "rtkey: parse created_at \"soon\": not an RFC 3339 time");
}

// gtest builds a new fixture for each test, so scripted replies, recorded requests and waits do
// not carry over.
class RTKeyRequest : public ::testing::Test {
 protected:
  base::Result<RTKey> generate(const std::string& access = "at_1") {
    return generateRTKey(base::Context::Background(), fake_.AsTransport(), kURL, access,
                         timing_.Get());
  }
  static constexpr const char* kURL = "http://127.0.0.1:1/v1/api-keys?type=rt";
  FakeTransport fake_;
  FakeTiming timing_;
};

// The request asks for 3600 seconds but the reply grants 600, and the expiry has to follow the
// reply. The reply also carries an unknown member, which is ignored, and an empty created_at,
// which counts as now.
TEST_F(RTKeyRequest, SendsTheTTLWithTheBearerToken) {
  fake_.Reply("/v1/api-keys",
              {{201, R"({"key_value":"rt_abc","ttl":600,"created_at":"","other":1})"}});
  auto k = generate();
  ASSERT_TRUE(k.has_value()) << k.error().message();
  EXPECT_EQ(k->key, "rt_abc");
  EXPECT_EQ(k->expiry - timing_.Wall(), 600s);
  auto reqs = fake_.Requests("/v1/api-keys");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].url, kURL);
  // Parsed before comparing, so spacing in the body does not matter.
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body), nlohmann::json({{"ttl", 3600}}));
  using H = std::pair<std::string, std::string>;
  EXPECT_EQ(reqs[0].headers, (std::vector<H>{{"Authorization", "Bearer at_1"},
                                             {"Content-Type", "application/json"}}));
  EXPECT_EQ(reqs[0].timeout, kRTKeyTimeout);
}

// Three failures and then a success use up the whole back-off table: the fourth attempt is the
// last one allowed, and no wait follows it.
TEST_F(RTKeyRequest, ServerErrorsAreRetriedAfterOneTwoAndFourSeconds) {
  fake_.Reply("/v1/api-keys",
              {{503, ""}, {503, ""}, {503, ""}, {201, R"({"key_value":"k","ttl":60})"}});
  auto k = generate();
  ASSERT_TRUE(k.has_value()) << k.error().message();
  EXPECT_EQ(k->key, "k");
  EXPECT_EQ(timing_.Waits(), (std::vector<std::chrono::milliseconds>{1s, 2s, 4s}));
}

// One scripted reply serves all four requests here. The final message is the tagged server error
// itself, without an extra prefix from the retry loop.
TEST_F(RTKeyRequest, FourServerErrorsGiveTheLastOne) {
  fake_.Reply("/v1/api-keys", {{503, "busy"}});
  auto k = generate();
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().message(), "auth: server error: status 503");
  EXPECT_TRUE(base::Is(k.error(), ErrServerError));
  EXPECT_EQ(fake_.Requests("/v1/api-keys").size(), 4u);
}

// Any failure without the ErrServerError tag has to return after one request and no waits. That
// includes replies with status 200 or 201 whose content is unusable, since asking again is
// reserved for server errors.
TEST_F(RTKeyRequest, OtherFailuresAreNotRetried) {
  struct Case {
    int status;
    std::string body, want;
    // Defaults to false, so only the 401 and 403 rows need to set it; the other rows then check
    // that their errors are not mistaken for a refused token.
    bool unauthorized = false;
  } cases[] = {
      {401, "", "auth: unauthorized", true},
      {403, "{}", "auth: unauthorized", true},
      {404, "", "rtkey: unexpected status 404"},
      {302, "", "rtkey: unexpected status 302"},
      {200, "<html>oops</html>", "rtkey: decode response: not a JSON object"},
      {201, R"({"ttl":60})", "rtkey: decode response: no key_value"},
      {201, R"({"key_value":"","ttl":60})", "rtkey: decode response: no key_value"},
      {201, R"({"key_value":"k\r\nX-Evil: 1","ttl":60})",
       "rtkey: decode response: key_value holds a control character"},
      {201, R"({"key_value":"k","ttl":"60"})", "rtkey: decode response: ttl is not an integer"},
      {201, R"({"key_value":"k","ttl":60,"created_at":"tomorrow"})",
       "rtkey: parse created_at \"tomorrow\": not an RFC 3339 time"},
  };
  for (const auto& c : cases) {
    // Each row gets its own fakes, so the counts of requests and waits start from zero.
    FakeTransport fake;
    fake.Reply("/v1/api-keys", {{c.status, c.body}});
    FakeTiming timing;
    auto k =
        generateRTKey(base::Context::Background(), fake.AsTransport(), kURL, "at", timing.Get());
    ASSERT_FALSE(k.has_value()) << c.status << " " << c.body;
    EXPECT_EQ(k.error().message(), c.want);
    EXPECT_EQ(base::Is(k.error(), ErrUnauthorized), c.unauthorized) << c.want;
    EXPECT_EQ(fake.Requests("/v1/api-keys").size(), 1u) << c.want;
    EXPECT_TRUE(timing.Waits().empty());
  }
}

TEST_F(RTKeyRequest, TransportFailureAndUnusableTokenAreClearErrors) {
  // No reply has been scripted, so the fake transport reports a refused connection, and the
  // request is still recorded.
  auto k = generate();  // nothing answers
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().message(),
            std::string("rtkey: request: dial ") + kURL + ": connection refused");
  k = generate("at\r\nX-Injected: yes");
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().message(), "rtkey: build request: unusable access token");
  // The count covers both calls: one request from the first, none from the second, whose token was
  // rejected before the transport was used.
  EXPECT_EQ(fake_.Requests("").size(), 1u);  // the second never went out
}

TEST_F(RTKeyRequest, CancelledDuringABackOffWait) {
  fake_.Reply("/v1/api-keys", {{500, ""}});
  auto [ctx, cancelCtx] = base::WithCancel(base::Context::Background());
  base::CancelFunc cancel = cancelCtx;
  Timing t = timing_.Get();
  // Cancels in the middle of the wait and then returns false, as an interrupted sleep does, so the
  // loop stops before a second attempt.
  t.sleep = [&cancel](const base::Context& c, std::chrono::nanoseconds) {
    cancel();
    return !c.Done();
  };
  auto k = generateRTKey(ctx, fake_.AsTransport(), kURL, "at", t);
  ASSERT_FALSE(k.has_value());
  // The cancellation must win over the 500 that caused the wait; otherwise a caller would take a
  // deliberate stop for a server fault.
  EXPECT_TRUE(base::Is(k.error(), base::ErrCanceled)) << k.error().message();
  EXPECT_EQ(fake_.Requests("").size(), 1u);
}

}  // namespace
}  // namespace auth
