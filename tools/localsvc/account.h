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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
  // From the last sign-in or refresh: a client that refreshes keeps its
  // session, an abandoned one frees its place.
  std::chrono::seconds refreshTTL{7 * 24 * 3600};
  std::chrono::seconds maxKeyTTL{3600};  // a key lives min(asked, this)
  // Pending codes, sessions and keys held at once, each.
  size_t maxLive = 10000;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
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
  using Clock = std::chrono::steady_clock;

  // Entries that end at an instant, oldest first at hand, so that dropping
  // the expired ones costs nothing while none are.
  template <typename V>
  class Expiring {
   public:
    struct Entry {
      V value;
      std::multimap<Clock::time_point, std::string>::iterator byExpiry;
    };
    size_t size() const { return entries_.size(); }
    void Put(const std::string& key, Clock::time_point expiry, V value) {
      Erase(key);
      auto at = byExpiry_.emplace(expiry, key);
      entries_.emplace(key, Entry{std::move(value), at});
    }
    // The live entry for key, or nullptr.
    V* Find(const std::string& key) {
      auto it = entries_.find(key);
      return it == entries_.end() ? nullptr : &it->second.value;
    }
    bool Erase(const std::string& key) {
      auto it = entries_.find(key);
      if (it == entries_.end()) return false;
      byExpiry_.erase(it->second.byExpiry);
      entries_.erase(it);
      return true;
    }
    void DropExpired(Clock::time_point now) {
      while (!byExpiry_.empty() && byExpiry_.begin()->first < now) DropOldest();
    }
    void DropOldest() {
      if (byExpiry_.empty()) return;
      entries_.erase(byExpiry_.begin()->second);
      byExpiry_.erase(byExpiry_.begin());
    }

   private:
    std::map<std::string, Entry> entries_;
    std::multimap<Clock::time_point, std::string> byExpiry_;
  };

  struct Code {
    std::string challenge, redirectURI;
  };
  struct None {};

  std::optional<Response> cued(const std::string& path);
  // A new session: access and refresh token. Caller holds mu_ and has
  // checked there is room.
  Response startSession(std::string access, std::string refresh);
  void prune();  // caller holds mu_

  const AccountOptions opts_;
  std::mutex mu_;
  std::map<std::string, std::deque<Cue>> cues_;  // guarded by mu_
  Expiring<Code> codes_;                         // guarded by mu_
  // Refresh token to the access token issued with it: a session holds one
  // of each, so rotation frees what it takes.
  Expiring<std::string> refresh_;  // guarded by mu_
  Expiring<None> access_;          // guarded by mu_
  Expiring<None> keys_;            // guarded by mu_
};

}  // namespace localsvc
