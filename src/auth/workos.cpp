/*
 * Builds the sign-in URL locally and trades an authorization code or a refresh token for Tokens
 * with one POST each. The two grants differ only in their JSON body: both go through authenticate,
 * which sends it over the injected transport and checks the answer. Failures travel as a
 * ClientError carrying the HTTP status until the free functions pass them to mapErr, which tags
 * the ones callers tell apart. The client's methods are const and store nothing, so keeping the
 * returned tokens is the caller's job.
 */
#include "auth/workos.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/secret.h"
#include "base/text.h"
#include "base/url.h"

namespace auth {

const base::Sentinel ErrUnauthorized{"auth: unauthorized"};
const base::Sentinel ErrServerError{"auth: server error"};

namespace {

using json = nlohmann::json;

// Paths are appended with their own leading slash, so a base ending in "/" would otherwise give
// "//user_management".
std::string trimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A short, terminal-safe text of what the server said went wrong; never the
// whole body, which is not ours to repeat.
std::string describeError(const std::string& body) {
  // With exceptions off, a body that is not JSON parses to a discarded value, which is no object
  // either: an HTML error page ends as "" and the caller reports the status alone.
  auto j = json::parse(body, nullptr, false);
  if (!j.is_object()) return "";
  std::string out;
  // Joined in this order, whichever are present: an error of "invalid_grant" with an
  // error_description of "expired" reads "invalid_grant: expired".
  for (const char* k : {"error", "code", "error_description", "message"}) {
    auto it = j.find(k);
    if (it == j.end() || !it->is_string()) continue;
    if (!out.empty()) out += ": ";
    out += it->get<std::string>();
    if (out.size() > 200) break;
  }
  out = base::text::StripControls(out);
  if (out.size() > 200) out = out.substr(0, 200) + "…";
  return out;
}

// A missing field and one of another type both give "", since get on a non-string would throw.
std::string stringField(const json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

WorkOSClient::WorkOSClient(std::string baseURL, std::string clientID, std::string apiKey,
                           Transport transport)
    : baseURL_(trimSlash(std::move(baseURL))),
      clientID_(std::move(clientID)),
      apiKey_(std::move(apiKey)),
      transport_(std::move(transport)) {}

std::string WorkOSClient::AuthorizationURL(const std::string& challenge,
                                           const std::string& redirectURI,
                                           const std::string& state) const {
  // Each caller-supplied value is escaped, as a redirect URI holds characters that would break the
  // query. Only the challenge appears here; S256 means it is the hash of the verifier that
  // AuthenticateWithCode sends later.
  return baseURL_ + "/user_management/authorize?client_id=" + base::QueryEscape(clientID_) +
         "&redirect_uri=" + base::QueryEscape(redirectURI) +
         "&response_type=code&provider=authkit&code_challenge=" + base::QueryEscape(challenge) +
         "&code_challenge_method=S256&state=" + base::QueryEscape(state);
}

tl::expected<WorkOSClient::Authenticated, ClientError> WorkOSClient::AuthenticateWithCode(
    const base::Context& ctx, const std::string& code, const std::string& verifier) const {
  json body = {{"client_id", clientID_},
               {"client_secret", apiKey_},
               {"grant_type", "authorization_code"},
               {"code", code},
               {"code_verifier", verifier}};
  return authenticate(ctx, body.dump());
}

tl::expected<WorkOSClient::Authenticated, ClientError> WorkOSClient::AuthenticateWithRefreshToken(
    const base::Context& ctx, const std::string& refreshToken) const {
  json body = {{"client_id", clientID_},
               {"client_secret", apiKey_},
               {"grant_type", "refresh_token"},
               {"refresh_token", refreshToken}};
  return authenticate(ctx, body.dump());
}

tl::expected<WorkOSClient::Authenticated, ClientError> WorkOSClient::authenticate(
    const base::Context& ctx, const std::string& body) const {
  using Fail = tl::unexpected<ClientError>;
  HttpRequest req;
  req.url = baseURL_ + "/user_management/authenticate";
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.body = body;
  req.timeout = kWorkOSTimeout;
  auto res = transport_(ctx, req);
  // Status 0 keeps a failed connection or a time-out clear of both tags in mapErr.
  if (!res) return Fail(ClientError{0, base::Wrap("workos: authenticate", res.error())});
  // Redirects count as failures too: only a 2xx body is read for tokens.
  if (res->status < 200 || res->status > 299) {
    std::string text = fmt::format("workos: authenticate: status {}", res->status);
    if (auto d = describeError(res->body); !d.empty()) text += " (" + d + ")";
    return Fail(ClientError{res->status, base::Error(text)});
  }
  auto j = json::parse(res->body, nullptr, false);
  if (!j.is_object()) {
    // Status 0 here as well, although an answer came: its 2xx status would say nothing about the
    // failure.
    return Fail(ClientError{0, base::Error("workos: authenticate: answer is not a JSON object")});
  }
  Authenticated a;
  a.accessToken = stringField(j, "access_token");
  a.refreshToken = stringField(j, "refresh_token");
  // The user object is optional; without it the email stays empty and the call still succeeds.
  if (auto u = j.find("user"); u != j.end() && u->is_object()) a.email = stringField(*u, "email");
  // Tokens go into request headers and the keyring as they are.
  if (a.accessToken.empty() || !base::IsSafeSecret(a.accessToken) ||
      !base::IsSafeSecret(a.refreshToken)) {
    return Fail(ClientError{0, base::Error("workos: authenticate: answer holds no usable token")});
  }
  // Unlike a token, which is refused, an email with control characters is cleaned and kept.
  a.email = base::text::StripControls(a.email);
  return a;
}

// A 503 becomes "auth: server error: workos: authenticate: status 503", tagged ErrServerError. A
// 400, or status 0, falls through both tests and stays untagged.
base::Error mapErr(const ClientError& e) {
  if (e.status == 401) {
    return base::Error::Tagged(fmt::format("{}: {}", ErrUnauthorized.message(), e.error.message()),
                               ErrUnauthorized);
  }
  if (e.status >= 500) {
    return base::Error::Tagged(fmt::format("{}: {}", ErrServerError.message(), e.error.message()),
                               ErrServerError);
  }
  return e.error;
}

base::Result<std::string> AuthorizationURL(const WorkOSClient& client, const std::string& challenge,
                                           const std::string& redirectURI,
                                           const std::string& state) {
  // Checked here because the client's own method would build a well-formed URL around an empty
  // value.
  if (challenge.empty() || redirectURI.empty() || state.empty()) {
    return base::Fail(base::Wrap("auth: build authorization URL",
                                 base::Error("empty challenge, redirect or state")));
  }
  return client.AuthorizationURL(challenge, redirectURI, state);
}

base::Result<Tokens> ExchangeCode(const base::Context& ctx, const WorkOSClient& client,
                                  const Timing& timing, const std::string& code,
                                  const std::string& verifier) {
  auto a = client.AuthenticateWithCode(ctx, code, verifier);
  if (!a) return base::Fail(mapErr(a.error()));
  // The clock is read after the answer has come, so time spent on the request does not count: an
  // answer at 10:00 expires at 11:00.
  return Tokens{a->accessToken, a->refreshToken, timing.wallNow() + kAccessTokenLifetime, a->email};
}

base::Result<Tokens> refreshAccessToken(const base::Context& ctx, const WorkOSClient& client,
                                        const Timing& timing, const std::string& refreshToken) {
  auto a = client.AuthenticateWithRefreshToken(ctx, refreshToken);
  if (!a) return base::Fail(mapErr(a.error()));
  // The email is left empty even if the answer held one, so a caller replacing its stored Tokens
  // must carry the earlier address over.
  return Tokens{a->accessToken, a->refreshToken, timing.wallNow() + kAccessTokenLifetime, ""};
}

}  // namespace auth
