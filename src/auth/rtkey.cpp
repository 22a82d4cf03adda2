/*
 * Obtains a real-time key over HTTP and works out when it expires. generateRTKey builds the
 * request body once and repeats doRTKeyRequest while the answer is a server error; doRTKeyRequest
 * makes one exchange, checks the reply and has parseExpiry turn the creation time and lifetime
 * into a wall-clock instant. The kind of error steers the caller: ErrServerError means try again
 * here, and ErrUnauthorized tells State to renew the access token. Nothing is kept between calls,
 * and time and network come in through the Timing and Transport arguments.
 */
#include "auth/rtkey.h"

#include <nlohmann/json.hpp>

#include "auth/workos.h"
#include "base/format.h"
#include "base/secret.h"

namespace auth {
namespace {

using json = nlohmann::json;
using std::chrono::system_clock;

// Reads exactly n decimal digits starting at at, so signs and spaces are refused. The length is
// checked before any character is read. After a failure out may be untouched or hold a partial
// number, so it counts only when the result is true.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.999999999+07:00".
base::Result<system_clock::time_point> parseRFC3339(std::string_view s) {
  auto bad = [](const char* why) { return base::Fail(base::Error(why)); };
  int y, mo, d, h, mi, sec;
  // The order of the tests matters: the size check comes before the first direct index, so
  // positions up to 18 exist by the time they are read.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return bad("not an RFC 3339 time");
  }
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                  std::chrono::day(d)};
  // The years keep the instant, and a ttl added to it, inside what a
  // nanosecond count of the wall clock holds.
  if (!ymd.ok() || y < 1900 || y > 2200 || h > 23 || mi > 59 || sec > 60) {
    return bad("field out of range");
  }
  size_t i = 19;
  std::chrono::nanoseconds frac{0};
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    // Each digit is worth a tenth of the one before: ".5" gives 5 * 100,000,000 ns, which is half
    // a second. After nine digits the scale reaches 0, so further digits are read but add nothing.
    long long ns = 0, scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ns += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad("no digits after the decimal point");
    frac = std::chrono::nanoseconds(ns);
  }
  std::chrono::seconds offset{0};
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // Only the form with a colon passes, so "+0100" is refused. The length test comes before the
    // colon is read, as the text may end right after the hour digits.
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return bad("bad zone offset");
    }
    offset = std::chrono::hours(oh) + std::chrono::minutes(om);
    if (s[i] == '-') offset = -offset;
    i += 6;
  } else {
    return bad("missing zone offset");
  }
  if (i != s.size()) return bad("extra text after the time");
  // Local time minus its offset gives UTC: 04:04:05+01:00 becomes 03:04:05Z, and a negative offset
  // moves the time forward.
  auto t = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
           std::chrono::seconds(sec) - offset;
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(t.time_since_epoch() + frac));
}

}  // namespace

base::Result<WallTime> parseExpiry(std::string_view createdAt, long long ttl,
                                   const Timing& timing) {
  // Keys live seconds to hours; a ttl beyond ten years is treated as ten,
  // so the arithmetic below cannot overflow.
  constexpr long long kMaxTTL = 10LL * 365 * 24 * 3600;
  // The limit applies in both directions, so a negative ttl is accepted and gives an expiry before
  // the creation time. With years capped at 2200, ten more stay well short of 2262, where a signed
  // 64-bit nanosecond count ends.
  ttl = std::clamp(ttl, -kMaxTTL, kMaxTTL);
  if (createdAt.empty()) return timing.wallNow() + std::chrono::seconds(ttl);
  auto created = parseRFC3339(createdAt);
  if (!created) {
    return base::Fail(base::Wrap(fmt::format("rtkey: parse created_at {}", base::Quote(createdAt)),
                                 created.error()));
  }
  return *created + std::chrono::seconds(ttl);
}

base::Result<RTKey> doRTKeyRequest(const base::Context& ctx, const Transport& transport,
                                   const std::string& url, const std::string& accessToken,
                                   const std::string& body, const Timing& timing) {
  // Checked before anything is sent, because the token is copied into a header line, where a line
  // break would start another header.
  if (url.empty() || !base::IsSafeSecret(accessToken)) {
    return base::Fail(
        base::Wrap("rtkey: build request",
                   base::Error(url.empty() ? "no key endpoint URL" : "unusable access token")));
  }
  HttpRequest req;
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + accessToken}, {"Content-Type", "application/json"}};
  req.body = body;
  req.timeout = kRTKeyTimeout;
  auto res = transport(ctx, req);
  if (!res) return base::Fail(base::Wrap("rtkey: request", res.error()));
  int status = res->status;
  if (status == 200 || status == 201) {
    // With exceptions turned off, a malformed body yields a discarded value, which is not an
    // object, so an HTML reply ends in the error below instead of a throw.
    auto j = json::parse(res->body, nullptr, false);
    auto decodeErr = [](const char* why) {
      return base::Fail(base::Wrap("rtkey: decode response", base::Error(why)));
    };
    if (!j.is_object()) return decodeErr("not a JSON object");
    auto key = j.find("key_value");
    auto ttl = j.find("ttl");
    auto created = j.find("created_at");
    if (key == j.end() || !key->is_string() || key->get_ref<const std::string&>().empty()) {
      return decodeErr("no key_value");
    }
    // The key goes into a request header as it is.
    if (!base::IsSafeSecret(key->get_ref<const std::string&>())) {
      return decodeErr("key_value holds a control character");
    }
    // The string "60" and the fraction 60.0 both fail here; only a JSON integer passes.
    if (ttl == j.end() || !ttl->is_number_integer()) return decodeErr("ttl is not an integer");
    std::string createdAt;
    // A missing, null or empty created_at all leave the string empty, which parseExpiry counts
    // from the present moment.
    if (created != j.end() && !created->is_null()) {
      if (!created->is_string()) return decodeErr("created_at is not a string");
      createdAt = created->get<std::string>();
    }
    auto expiry = parseExpiry(createdAt, ttl->get<long long>(), timing);
    if (!expiry) return base::Fail(expiry.error());
    return RTKey{key->get<std::string>(), *expiry};
  }
  // State::refreshRT looks for this error and clears the access token's expiry, which makes the
  // next round or tick renew that token.
  if (status == 401 || status == 403) return base::Fail(ErrUnauthorized.error());
  if (status >= 500) {
    return base::Fail(base::Error::Tagged(
        fmt::format("{}: status {}", ErrServerError.message(), status), ErrServerError));
  }
  // Redirects and other 2xx codes such as 204 end here as well, and are not retried.
  return base::Fail(base::Errorf("rtkey: unexpected status {}", status));
}

base::Result<RTKey> generateRTKey(const base::Context& ctx, const Transport& transport,
                                  const std::string& url, const std::string& accessToken,
                                  const Timing& timing) {
  const std::string body = json{{"ttl", kRTKeyTTL}}.dump();
  base::Error last;
  for (size_t attempt = 0; attempt <= kRTKeyBackoff.size(); ++attempt) {
    // Attempt 0 goes out at once; attempts 1 to 3 wait 1, 2 and 4 seconds, 7 in total. A false
    // return from sleep means the wait was cut short, and the context's own error is then returned
    // in place of the last server error.
    if (attempt > 0 && !timing.sleep(ctx, kRTKeyBackoff[attempt - 1])) {
      return base::Fail(ctx.Err().value_or(base::ErrCanceled.error()));
    }
    auto r = doRTKeyRequest(ctx, transport, url, accessToken, body, timing);
    if (r) return r;
    // Transport failures count as final too, so a request that fails to get any answer is not
    // repeated here.
    if (!base::Is(r.error(), ErrServerError)) return r;
    last = r.error();
  }
  // Reached only when all attempts ended in server errors, so last has been set.
  return base::Fail(last);
}

}  // namespace auth
