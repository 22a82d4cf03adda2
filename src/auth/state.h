// The account state: the WorkOS access token, the real-time key every
// dictation takes, and the signed-in e-mail. Restored from the keyring at
// start-up and kept fresh by one background refresher; when the sign-in can
// no longer be renewed it closes a one-time re-authentication signal.
//
// Choices of our own:
// - At most one refresher runs. A successful Login stops the one running
//   (cancelled and joined) before starting its own, so two refreshers never
//   present the same refresh token.
// - Sign-out wins over a refresher caught mid-renewal: credentials it fetched
//   before the sign-out are dropped, and a rotated refresh token is never
//   written back after it (the keyring writes of sign-in, sign-out and
//   rotation are serialised and tagged with a sign-in generation).
// - A locked keyring is not "signed out": at start-up it gives RefreshFailed
//   (no automatic browser sign-in over credentials that exist), and in the
//   background it is retried at the next tick without raising the signal.
// - Each key request attempt is limited to kRTKeyTimeout.
// - Expiries are on the wall clock. RTKey hands out a key only while it is
//   valid, and never waits: a dictation asks RenewRTKey once its recording
//   runs, so no word waits for the network. The refresher renews the key as
//   soon as it notices a resume from suspend.
// - One sign-in at a time: a second Login while one runs fails at once.
// - A sign-in needs a keyring to keep it: without one, Login fails before
//   the browser opens, naming what to install (ErrNoKeyring).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "auth/rtkey.h"
#include "auth/timing.h"
#include "auth/transport.h"
#include "auth/workos.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "keychain/store.h"

namespace auth {

enum class StartupState { Authenticated = 0, NoCredentials = 1, RefreshFailed = 2 };
// "Authenticated", "NoCredentials", "RefreshFailed"; any other value "Unknown".
const char* ToString(StartupState s);

inline constexpr std::chrono::seconds kRefreshPeriod{60};
inline constexpr std::chrono::minutes kRenewalMargin{5};
// The longest a caller waits for a key renewed on demand.
inline constexpr std::chrono::seconds kOnDemandRenewal{5};

// Login while another sign-in runs: "a sign-in is already under way".
extern const base::Sentinel ErrLoginUnderway;
// No keyring to keep the sign-in in: "no keyring to keep the sign-in in
// (install and start a keyring such as gnome-keyring, then sign in again)".
extern const base::Sentinel ErrNoKeyring;

// What the state and its refresher work with.
struct Deps {
  std::shared_ptr<const WorkOSClient> workos;
  std::string rtKeyURL;
  Transport transport;  // for key requests
  // The keyring accounts "refresh_token" and "user_email".
  std::shared_ptr<keychain::Store> store;
  Timing timing;
  // The browser sign-in (StartLogin); save stores the refresh token it got.
  std::function<base::Result<Tokens>(
      const base::Context&,
      const std::function<base::Result<void>(const std::string&)>& saveRefreshToken)>
      startLogin;
};
using DepsFactory = std::function<Deps()>;

// A one-time signal: closed when a new sign-in is needed.
using Signal = std::shared_ptr<base::Event>;

class State {
 public:
  struct Started {
    std::unique_ptr<State> state;
    StartupState startup = StartupState::NoCredentials;
  };
  // Restores the sign-in (newWithDeps). ctx lives as long as the program;
  // the refresher ends with it. The error is always empty.
  static base::Result<Started> Create(const base::Context& ctx, DepsFactory makeDeps);

  ~State();  // stops the refresher
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The key while it is valid on the wall clock, else empty; never waits.
  std::string RTKey();
  // When the service refused the current key, or none is valid: drops it and
  // renews it (the access token first when that is due, or refused too),
  // within kOnDemandRenewal. The new key, or empty.
  std::string RenewRTKey();
  std::string UserEmail() const;
  // The signal now installed; ask again after a Login for the new one.
  Signal NeedsReauth() const;
  // Signs in through the browser; errors read "auth: login: ...".
  base::Result<void> Login(const base::Context& ctx);
  // Forgets the sign-in; always succeeds.
  base::Result<void> SignOut();

  // One refresher step with the given dependencies (exposed for tests);
  // resumed renews the key whatever its expiry.
  void tick(const base::Context& ctx, const Deps& deps, bool resumed = false);
  bool refresherRunning();

 private:
  State(const base::Context& ctx, DepsFactory makeDeps, Timing timing);

  struct Reauth {
    Signal signal = std::make_shared<base::Event>();
    std::once_flag once;
  };

  void triggerReauth();
  // The renewal behind RTKey and RenewRTKey; rejected: the key the caller
  // saw refused, or empty when it only found none valid.
  std::string renewNow(const std::string& rejected, bool refused);
  // The cached key when it is valid at now.
  std::string validKey(WallTime now) const;
  void refreshAccess(const base::Context& ctx, const Deps& deps, uint64_t gen);
  // The key it stored, or empty.
  std::string refreshRT(const base::Context& ctx, const Deps& deps, const std::string& access,
                        uint64_t gen);
  void startRefresher(const base::Context& ctx, Deps deps);
  void stopRefresher();
  uint64_t generation() const;

  const base::Context ctx_;  // the program's: on-demand renewals end with it
  const DepsFactory makeDeps_;
  const Timing timing_;

  // A lock whose waits can be bounded, on a condition variable (which the
  // thread sanitizer follows, unlike a timed mutex).
  class Gate {
   public:
    void lock() {
      std::unique_lock l(m_);
      cv_.wait(l, [this] { return !busy_; });
      busy_ = true;
    }
    bool try_lock_for(std::chrono::nanoseconds d) {
      std::unique_lock l(m_);
      if (!cv_.wait_for(l, d, [this] { return !busy_; })) return false;
      busy_ = true;
      return true;
    }
    void unlock() {
      {
        std::lock_guard l(m_);
        busy_ = false;
      }
      cv_.notify_one();
    }

   private:
    std::mutex m_;
    std::condition_variable cv_;
    bool busy_ = false;  // guarded by m_
  };
  // Serialises renewals (refresher ticks and on-demand ones), so two never
  // present the same refresh token; taken before credMu_ and mu_.
  Gate renewMu_;

  mutable std::shared_mutex mu_;
  std::string rtJWT_;               // guarded by mu_
  WallTime rtJWTExpiry_{};          // guarded by mu_
  std::string accessToken_;         // guarded by mu_
  WallTime accessExpiry_{};         // guarded by mu_
  std::string userEmail_;           // guarded by mu_
  std::shared_ptr<Reauth> reauth_;  // guarded by mu_
  uint64_t generation_ = 0;         // guarded by mu_; bumped by sign-in and sign-out

  // Serialises the keyring writes of sign-in, sign-out and rotation; taken
  // before mu_, never while holding it.
  std::mutex credMu_;
  // Held by the one sign-in under way.
  std::mutex loginMu_;

  std::mutex refresherMu_;  // guards the two below
  base::CancelFunc cancelRefresher_;
  std::thread refresher_;
};

}  // namespace auth
