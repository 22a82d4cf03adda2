// The local account: WorkOS user management's authorize and authenticate
// endpoints and the speech service's real-time key endpoint, for one local
// user. Authorize sends the browser straight back with a one-time code bound
// to the PKCE challenge; authenticate checks the verifier and rotates refresh
// tokens; the key endpoint issues short-lived keys that /v2 can be told to
// require. A script can make any endpoint answer with a given status, delay
// and body, in order.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "localsvc/server.h"

namespace localsvc {

struct AccountOptions {
  std::string clientID = "client_kelo_local";
  std::string clientSecret;  // empty: any secret is accepted
  std::string email = "local@kelo.invalid";
  std::chrono::seconds accessTTL{3600};
  std::chrono::seconds maxKeyTTL{3600};  // a key lives min(asked, this)
};

// One scripted answer, used once, before the endpoint's own behaviour.
struct Cue {
  int status = 200;
  std::chrono::milliseconds delay{0};
  std::string body;
  std::string contentType = "application/json";
};

// {"cues": [{"path": "/v1/api-keys", "status": 503, "delay_ms": 0, "body": "..."}, ...]}
// Cues of one path are used in file order.
base::Result<std::map<std::string, std::deque<Cue>>> ParseCues(std::string_view json);

class Account {
 public:
  explicit Account(AccountOptions opts);

  // Registers the three endpoints.
  void Register(Server& server);
  void AddCues(const std::map<std::string, std::deque<Cue>>& cues);

  Response Authorize(const Request& req);
  Response Authenticate(const Request& req);
  Response IssueKey(const Request& req);

  // A key this account issued that has not expired.
  bool KeyValid(std::string_view key);

 private:
  struct Code {
    std::string challenge, redirectURI;
    std::chrono::steady_clock::time_point expiry;
  };
  std::optional<Response> cued(const std::string& path);
  Response tokens();  // caller holds mu_
  void prune();       // caller holds mu_

  const AccountOptions opts_;
  std::mutex mu_;
  std::map<std::string, std::deque<Cue>> cues_;                          // guarded by mu_
  std::map<std::string, Code> codes_;                                    // guarded by mu_
  std::set<std::string> refreshTokens_;                                  // guarded by mu_
  std::map<std::string, std::chrono::steady_clock::time_point> access_;  // guarded by mu_
  std::map<std::string, std::chrono::steady_clock::time_point> keys_;    // guarded by mu_
};

}  // namespace localsvc
