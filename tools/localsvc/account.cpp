/*
 * Serves a small OAuth-style sign-in over HTTP from memory alone. Authorize stores a one-time
 * code, Authenticate trades it or a refresh token for a new token pair, and IssueKey trades the
 * access token for a key that KeyValid later recognises. Each handler first lets a scripted cue
 * answer in its place, and otherwise checks the request, takes mu_, prunes expired entries and
 * only then reads or changes the token tables. The tables do not check expiry on lookup, so that
 * pruning is what makes a found entry a live one.
 */
#include "localsvc/account.h"

#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth/pkce.h"
#include "base/log.h"
#include "base/url.h"
#include "localsvc/json_body.h"
#include "localsvc/rt_service.h"

namespace localsvc {
namespace {

using json = nlohmann::json;

constexpr auto kCodeLifetime = std::chrono::seconds(60);
constexpr auto kMaxCueDelay = std::chrono::seconds(60);

Response jsonError(int status, std::string_view error, std::string_view description) {
  json j = {{"error", error}, {"error_description", description}};
  return Response{status, "application/json", j.dump() + "\n", {}};
}

std::string query(const Request& req) {
  auto q = req.target.find('?');
  return q == std::string::npos ? "" : req.target.substr(q + 1);
}

// The scheme is matched with its exact case and one space. A missing header or another scheme
// gives "", which IssueKey refuses as it does an unknown token.
std::string bearer(const Request& req) {
  std::string auth = req.Header("authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (auth.compare(0, kBearer.size(), kBearer) != 0) return "";
  return auth.substr(kBearer.size());
}

// Wall-clock UTC, for the reply only; expiry is reckoned with opts_.now, so a change of the system
// time does not move it.
std::string nowRFC3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A missing member and one that is not a string both give "", so callers handle a malformed field
// like an absent one and no type error is thrown.
std::string str(const json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Only a loopback callback: anything else would make the account an open
// redirect that hands codes to whoever asks.
bool loopbackRedirect(std::string_view uri) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (uri.substr(0, kPrefix.size()) != kPrefix) return false;
  auto rest = uri.substr(kPrefix.size());
  size_t digits = rest.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string_view::npos) return false;
  // No query of its own: the code and state are the only parameters the
  // redirect carries.
  return rest[digits] == '/' && rest.find_first_of("?#\\ \r\n") == std::string_view::npos;
}

}  // namespace

// One bad cue fails the whole script, so a caller never gets part of one.
base::Result<std::map<std::string, std::deque<Cue>>> ParseCues(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return base::Fail(base::Wrap("account script", parsed.error()));
  json& j = *parsed;
  if (!j.is_object() || !j.contains("cues") || !j["cues"].is_array()) {
    return base::Fail("account script: want an object with a \"cues\" array");
  }
  std::map<std::string, std::deque<Cue>> out;
  for (const auto& c : j["cues"]) {
    if (!c.is_object() || !c.contains("path") || !c["path"].is_string()) {
      return base::Fail("account script: every cue needs a \"path\"");
    }
    Cue cue;
    if (c.contains("status")) {
      // The range is checked on the wide value before it is narrowed to int; otherwise 4294967496
      // could wrap round to 200 and pass.
      if (!c["status"].is_number_integer() || c["status"].get<long long>() < 100 ||
          c["status"].get<long long>() > 999) {
        return base::Fail("account script: \"status\" must be 100..999");
      }
      cue.status = c["status"].get<int>();
    }
    if (c.contains("delay_ms")) {
      // The JSON parser stores integers from 0 up as unsigned, so -5 and 1.5 both fail here; 60000
      // is accepted and 60001 refused.
      if (!c["delay_ms"].is_number_unsigned() ||
          std::chrono::milliseconds(c["delay_ms"].get<long long>()) > kMaxCueDelay) {
        return base::Fail("account script: \"delay_ms\" must be 0..60000");
      }
      cue.delay = std::chrono::milliseconds(c["delay_ms"].get<long long>());
    }
    if (c.contains("body")) {
      if (!c["body"].is_string()) return base::Fail("account script: \"body\" must be a text");
      cue.body = c["body"].get<std::string>();
    }
    if (c.contains("content_type") && c["content_type"].is_string()) {
      cue.contentType = c["content_type"].get<std::string>();
    }
    out[c["path"].get<std::string>()].push_back(std::move(cue));
  }
  return out;
}

Account::Account(AccountOptions opts) : opts_(std::move(opts)) {}

// New cues go behind those still waiting for the same path, so a second script plays after the
// first.
void Account::AddCues(const std::map<std::string, std::deque<Cue>>& cues) {
  std::lock_guard l(mu_);
  for (const auto& [path, q] : cues) {
    for (const auto& c : q) cues_[path].push_back(c);
  }
}

void Account::Register(Server& server) {
  // Every handler answers, whatever arrives: nothing a client sends may end
  // the service.
  auto guard = [this](Response (Account::*h)(const Request&)) {
    // The handler keeps a bare pointer to this account, so the account must outlive the server's
    // use of it.
    return [this, h](const Request& req) {
      try {
        return (this->*h)(req);
      } catch (const std::exception&) {
        base::Logf("account {}: {}: internal error", req.peer, req.path);
        return jsonError(500, "server_error", "internal error");
      }
    };
  };
  auto refused = [](int status, std::string_view message) {
    return jsonError(status, "invalid_request", message);
  };
  server.Handle("/user_management/authorize", guard(&Account::Authorize), refused);
  server.Handle("/user_management/authenticate", guard(&Account::Authenticate), refused);
  server.Handle("/v1/api-keys", guard(&Account::IssueKey), refused);
}

// Takes the next cue for the path, or nothing when none is left. Taking it under the lock means
// two requests at once never get the same cue.
std::optional<Response> Account::cued(const std::string& path) {
  Cue c;
  {
    std::lock_guard l(mu_);
    auto it = cues_.find(path);
    // A queue that has been used up stays in the map, so finding the path is not enough.
    if (it == cues_.end() || it->second.empty()) return std::nullopt;
    c = std::move(it->second.front());
    it->second.pop_front();
  }
  // The sleep comes after the lock is released; held through it, mu_ would stall all other
  // requests and KeyValid for up to a minute.
  if (c.delay.count() > 0) std::this_thread::sleep_for(c.delay);
  return Response{c.status, c.contentType, c.body, {}};
}

// Must run before any Find or size check, or expired entries would still be accepted and take up
// room. An entry whose expiry equals now survives until the clock moves on.
void Account::prune() {
  auto now = opts_.now();
  codes_.DropExpired(now);
  refresh_.DropExpired(now);
  access_.DropExpired(now);
  keys_.DropExpired(now);
}

Response Account::Authorize(const Request& req) {
  if (auto c = cued(req.path)) return *c;
  if (req.method != "GET") return jsonError(405, "invalid_request", "use GET");
  std::string q = query(req);
  std::string clientID = base::QueryValue(q, "client_id");
  std::string redirect = base::QueryValue(q, "redirect_uri");
  std::string challenge = base::QueryValue(q, "code_challenge");
  std::string state = base::QueryValue(q, "state");
  if (state.size() > 512) return jsonError(400, "invalid_request", "state over 512 bytes");
  if (clientID != opts_.clientID) return jsonError(400, "invalid_client", "unknown client_id");
  if (!loopbackRedirect(redirect)) {
    return jsonError(400, "invalid_request",
                     "redirect_uri must be http://127.0.0.1:PORT/PATH without a query");
  }
  // An S256 challenge is a 32-byte SHA-256 digest in unpadded base64url: 256 bits at 6 per
  // character make 43 characters.
  if (base::QueryValue(q, "response_type") != "code" ||
      base::QueryValue(q, "code_challenge_method") != "S256" || challenge.size() != 43 ||
      challenge.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                  "0123456789-_") != std::string::npos) {
    return jsonError(400, "invalid_request", "want response_type=code and an S256 code_challenge");
  }
  std::string code = auth::RandomURLToken(24);
  {
    std::lock_guard l(mu_);
    prune();
    if (code.empty()) return jsonError(503, "temporarily_unavailable", "try again later");
    // Anyone may start a sign-in: when they pile up, the oldest pending one
    // gives way, so a flood of sign-ins never finished locks no one out.
    while (codes_.size() >= opts_.maxLive) codes_.DropOldest();
    codes_.Put(code, opts_.now() + kCodeLifetime, Code{challenge, redirect});
  }
  // The state comes back as it was sent, as from any identity provider.
  std::string location = redirect + "?code=" + code;
  if (!state.empty()) location += "&state=" + base::QueryEscape(state);
  return Response{302, "text/plain", "", {{"Location", location}}};
}

// The access token is stored as the refresh entry's value, which is how a later rotation finds the
// one to revoke.
Response Account::startSession(std::string access, std::string refresh) {
  auto now = opts_.now();
  access_.Put(access, now + opts_.accessTTL, None{});
  refresh_.Put(refresh, now + opts_.refreshTTL, access);
  json j = {{"user", {{"object", "user"}, {"id", "user_local"}, {"email", opts_.email}}},
            {"access_token", access},
            {"refresh_token", refresh}};
  return Response{200, "application/json", j.dump() + "\n", {}};
}

Response Account::Authenticate(const Request& req) {
  if (auto c = cued(req.path)) return *c;
  if (req.method != "POST") return jsonError(405, "invalid_request", "use POST");
  auto parsed = ParseJSON(req.body);
  if (!parsed || !parsed->is_object()) {
    // The error may be read only when parsing failed; a valid body that is, say, an array has
    // none.
    bool deep = !parsed && base::Is(parsed.error(), ErrTooDeep);
    return jsonError(400, "invalid_request",
                     deep ? "body " + parsed.error().message() : "body is not a JSON object");
  }
  const json& j = *parsed;
  // The secret is compared only when one is configured, but the client id must match in either
  // case.
  if (str(j, "client_id") != opts_.clientID ||
      (!opts_.clientSecret.empty() && !secretEqual(str(j, "client_secret"), opts_.clientSecret))) {
    return jsonError(401, "invalid_client", "unknown client or wrong secret");
  }
  std::string grant = str(j, "grant_type");
  if (grant != "authorization_code" && grant != "refresh_token") {
    return jsonError(400, "unsupported_grant_type", "want authorization_code or refresh_token");
  }
  // Everything that can fail for want of room fails before a code or a
  // refresh token is used up, so the client can try again with it.
  std::string access = auth::RandomURLToken(32), refresh = auth::RandomURLToken(32);
  std::lock_guard l(mu_);
  prune();
  if (grant == "authorization_code") {
    std::string key = str(j, "code");
    Code* code = codes_.Find(key);
    if (code == nullptr) return jsonError(401, "invalid_grant", "unknown or used code");
    // A code starts an additional session, so there must be a free place. The code is still stored
    // at this point and survives the 503.
    if (access.empty() || refresh.empty() || refresh_.size() >= opts_.maxLive) {
      return jsonError(503, "temporarily_unavailable", "too many sessions; try again later");
    }
    // The comparison has to come before Erase, because code points into the entry that Erase
    // destroys.
    bool match = auth::ChallengeFor(str(j, "code_verifier")) == code->challenge;
    codes_.Erase(key);  // one use, whatever the verifier
    if (!match) return jsonError(401, "invalid_grant", "code_verifier does not match");
    return startSession(std::move(access), std::move(refresh));
  }
  // Rotation: a refresh token works once, and the session's new tokens take
  // the places of its old ones.
  std::string old = str(j, "refresh_token");
  std::string* oldAccess = refresh_.Find(old);
  if (oldAccess == nullptr) {
    return jsonError(401, "invalid_grant", "unknown, used or expired refresh token");
  }
  // No limit check is needed here: with 5 sessions, the erase below leaves 4 and startSession
  // makes it 5 again.
  if (access.empty() || refresh.empty()) {
    return jsonError(503, "temporarily_unavailable", "try again later");
  }
  // oldAccess points into the refresh entry, so the access token goes first. If it has already
  // expired and been pruned, Erase finds nothing and does no harm.
  access_.Erase(*oldAccess);
  refresh_.Erase(old);
  return startSession(std::move(access), std::move(refresh));
}

Response Account::IssueKey(const Request& req) {
  if (auto c = cued(req.path)) return *c;
  if (req.method != "POST") return jsonError(405, "invalid_request", "use POST");
  if (base::QueryValue(query(req), "type") != "rt") {
    return jsonError(400, "invalid_request", "only type=rt keys");
  }
  std::string token = bearer(req);
  // Parsed before the lock to keep the locked part short, but judged after the token, so a bad
  // token gets 401 even when the body is malformed too.
  auto parsed = ParseJSON(req.body);
  std::lock_guard l(mu_);
  prune();
  if (token.empty() || access_.Find(token) == nullptr) {
    return jsonError(401, "unauthorized", "bad or expired access token");
  }
  if (!parsed || !parsed->is_object()) {
    return jsonError(400, "invalid_request", "want {\"ttl\": seconds}");
  }
  json& j = *parsed;
  if (!j.contains("ttl") || !j["ttl"].is_number_integer() || j["ttl"].get<long long>() <= 0) {
    return jsonError(400, "invalid_request", "want {\"ttl\": seconds}");
  }
  // With the default limit of 3600, asking for 7200 gives 3600 and asking for 60 gives 60. The
  // reply carries the shortened value, so the client knows the real lifetime.
  long long ttl = std::min<long long>(j["ttl"].get<long long>(), opts_.maxKeyTTL.count());
  std::string key = auth::RandomURLToken(32);
  // A full table refuses the new key instead of dropping the oldest, as Authorize does with codes,
  // so keys in use are not cut short.
  if (key.empty() || keys_.size() >= opts_.maxLive) {
    return jsonError(503, "temporarily_unavailable", "try again later");
  }
  keys_.Put(key, opts_.now() + std::chrono::seconds(ttl), None{});
  json out = {{"key_value", key}, {"ttl", ttl}, {"created_at", nowRFC3339()}};
  return Response{201, "application/json", out.dump() + "\n", {}};
}

// Locks mu_ itself, and the mutex is not recursive, so it must not be called with mu_ held.
// Checking a key does not use it up.
bool Account::KeyValid(std::string_view key) {
  std::lock_guard l(mu_);
  prune();
  return keys_.Find(std::string(key)) != nullptr;
}

}  // namespace localsvc
