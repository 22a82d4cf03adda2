#include "auth/state.h"

#include <ctime>

#include "base/format.h"
#include "base/log.h"

namespace auth {
namespace {

// An expiry as the log shows it: "2026-12-16 02:08:30 +0000 UTC".
std::string wallText(WallTime at) {
  std::time_t secs = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  return buf;
}

// Whether the keyring can keep a sign-in: asking it for the refresh token
// reaches it, whatever it holds. A locked one still counts: saving asks the
// user to unlock it.
base::Result<void> keyringReachable(keychain::Store& store) {
  auto r = store.Load(keychain::kRefreshToken);
  if (r || base::Is(r.error(), keychain::ErrNoCredentials) ||
      base::Is(r.error(), keychain::ErrLocked) || base::Is(r.error(), keychain::ErrUnsafeValue)) {
    return base::Ok();
  }
  return base::Fail(base::Error::Tagged(
      fmt::format("{}: {}", ErrNoKeyring.message(), r.error().message()), ErrNoKeyring));
}

}  // namespace

const base::Sentinel ErrLoginUnderway{"a sign-in is already under way"};
const base::Sentinel ErrNoKeyring{
    "no keyring to keep the sign-in in (install and start a keyring such as gnome-keyring, then "
    "sign in again)"};

const char* ToString(StartupState s) {
  switch (s) {
    case StartupState::Authenticated:
      return "Authenticated";
    case StartupState::NoCredentials:
      return "NoCredentials";
    case StartupState::RefreshFailed:
      return "RefreshFailed";
  }
  return "Unknown";
}

State::State(const base::Context& ctx, DepsFactory makeDeps, Timing timing)
    : ctx_(ctx),
      makeDeps_(std::move(makeDeps)),
      timing_(std::move(timing)),
      reauth_(std::make_shared<Reauth>()) {}

// Waits for the refresher thread, which uses this object, before the members go away.
State::~State() { stopRefresher(); }

base::Result<State::Started> State::Create(const base::Context& ctx, DepsFactory makeDeps) {
  Deps deps = makeDeps();
  Started out;
  out.state.reset(new State(ctx, std::move(makeDeps), deps.timing));
  State& s = *out.state;
  base::LogLine("[lifecycle] auth.New: loading refresh token from keychain");
  auto stored = deps.store->Load(keychain::kRefreshToken);
  if (!stored) {
    if (base::Is(stored.error(), keychain::ErrLocked)) {
      // The credentials are there but out of reach: asking for a new sign-in
      // would replace a sign-in that still works once the keyring opens.
      base::Logf("[lifecycle] auth.New: keyring locked, startup=RefreshFailed: {}",
                 stored.error().message());
      s.triggerReauth();
      out.startup = StartupState::RefreshFailed;
      return out;
    }
    // The store's own text sends the user to `kelo login`, whose key tray
    // mode never reads: what happens here is the browser sign-in.
    base::Logf("[lifecycle] auth.New: no stored credentials, startup=NoCredentials: {}",
               base::Is(stored.error(), keychain::ErrNoCredentials)
                   ? "no credentials found — signing in through the browser"
                   : stored.error().message());
    s.triggerReauth();
    out.startup = StartupState::NoCredentials;
    return out;
  }
  base::LogLine("[lifecycle] auth.New: refresh token loaded, exchanging for access token");
  auto tokens = refreshAccessToken(ctx, *deps.workos, deps.timing, *stored);
  if (!tokens) {
    base::Logf("[lifecycle] auth.New: startup token refresh failed, startup=RefreshFailed: {}",
               tokens.error().message());
    s.triggerReauth();
    out.startup = StartupState::RefreshFailed;
    return out;
  }
  base::Logf("[lifecycle] auth.New: access token acquired, expires at {}",
             wallText(tokens->ExpiresAt));
  if (!tokens->RefreshToken.empty() && tokens->RefreshToken != *stored) {
    base::LogLine("[lifecycle] auth.New: persisting rotated refresh token");
    if (auto saved = deps.store->Save(keychain::kRefreshToken, tokens->RefreshToken); !saved) {
      base::Logf(
          "[lifecycle] auth.New: persist rotated refresh token failed: {} — startup=RefreshFailed",
          saved.error().message());
      s.triggerReauth();
      out.startup = StartupState::RefreshFailed;
      return out;
    }
  }
  std::string email = deps.store->Load(keychain::kUserEmail).value_or("");
  {
    std::unique_lock l(s.mu_);
    s.accessToken_ = tokens->AccessToken;
    s.accessExpiry_ = tokens->ExpiresAt;
    s.userEmail_ = email;
  }
  base::LogLine("[lifecycle] auth.New: warming RT JWT cache");
  s.refreshRT(ctx, deps, tokens->AccessToken, 0);
  base::Logf("[lifecycle] auth.New: RT JWT cache populated={}; starting background refresher",
             base::FormatBool(!s.validKey(deps.timing.wallNow()).empty()));
  s.startRefresher(ctx, std::move(deps));
  out.startup = StartupState::Authenticated;
  return out;
}

std::string State::validKey(WallTime now) const {
  std::shared_lock l(mu_);
  return now < rtJWTExpiry_ ? rtJWT_ : std::string();
}

std::string State::RTKey() { return validKey(timing_.wallNow()); }

std::string State::RenewRTKey() {
  std::string rejected;
  bool stillValid = false;
  {
    std::shared_lock l(mu_);
    rejected = rtJWT_;
    stillValid = !rtJWT_.empty() && timing_.wallNow() < rtJWTExpiry_;
  }
  // A key still valid on our clock was refused by the service; otherwise
  // there simply is none.
  return renewNow(rejected, stillValid);
}

std::string State::renewNow(const std::string& rejected, bool refused) {
  {
    std::shared_lock l(mu_);
    if (accessToken_.empty()) return "";  // signed out: nothing to renew with
  }
  auto [ctx, cancel] = base::WithTimeout(ctx_, kOnDemandRenewal);
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } cancelAtEnd{cancel};
  std::unique_lock renewing(renewMu_, std::defer_lock);
  if (!renewing.try_lock_for(kOnDemandRenewal)) {
    base::LogLine("auth: RT key renewal on demand: another renewal is still running");
    return validKey(timing_.wallNow());
  }
  Deps deps = makeDeps_();
  std::string access;
  WallTime accessExpiry;
  uint64_t gen;
  {
    std::unique_lock l(mu_);
    // Renewed by someone else while we waited: that key is the answer.
    if (!rtJWT_.empty() && rtJWT_ != rejected && deps.timing.wallNow() < rtJWTExpiry_) {
      return rtJWT_;
    }
    if (refused && rtJWT_ == rejected) {
      rtJWT_.clear();
      rtJWTExpiry_ = {};
    }
    access = accessToken_;
    accessExpiry = accessExpiry_;
    gen = generation_;
  }
  if (access.empty()) return "";
  base::LogLine(refused ? "[lifecycle] auth.RenewRTKey: RT JWT refused, renewing now"
                        : "[lifecycle] auth.RenewRTKey: RT JWT expired (or empty), renewing now");
  auto copyAccess = [&] {
    std::shared_lock l(mu_);
    access = accessToken_;
    accessExpiry = accessExpiry_;
  };
  // The key endpoint may refuse the access token too: then it is renewed
  // and the key asked for once more.
  for (int round = 0; round < 2 && !ctx.Done(); ++round) {
    if (deps.timing.wallNow() + kRenewalMargin > accessExpiry) {
      refreshAccess(ctx, deps, gen);
      copyAccess();
      if (access.empty()) return "";
    }
    // Just issued, so handed out even when our clock runs so far ahead of the
    // service's that its expiry seems past already.
    if (auto key = refreshRT(ctx, deps, access, gen); !key.empty()) return key;
    copyAccess();
    if (accessExpiry != WallTime{}) break;  // not a refused access token: nothing more to try
  }
  return "";
}

std::string State::UserEmail() const {
  std::shared_lock l(mu_);
  return userEmail_;
}

// Login replaces the signal, so a holder must ask again after a new sign-in; one that has been
// closed stays closed.
Signal State::NeedsReauth() const {
  std::shared_lock l(mu_);
  return reauth_->signal;
}

// Locks mu_, so code that already holds it must read generation_ directly.
uint64_t State::generation() const {
  std::shared_lock l(mu_);
  return generation_;
}

void State::triggerReauth() {
  std::shared_ptr<Reauth> r;
  {
    std::shared_lock l(mu_);
    // The copy keeps the once flag and the signal alive even if Login puts a new Reauth in place
    // meanwhile. Repeated calls on the same one close it only once.
    r = reauth_;
  }
  std::call_once(r->once, [&] {
    base::LogLine("[lifecycle] auth.triggerReauth: closing needsReauth channel");
    r->signal->Close();
  });
}

void State::tick(const base::Context& ctx, const Deps& deps, bool resumed) {
  std::lock_guard renewing(renewMu_);
  std::string access, key;
  WallTime accessExpiry, keyExpiry;
  uint64_t gen;
  auto copy = [&] {
    std::shared_lock l(mu_);
    access = accessToken_;
    accessExpiry = accessExpiry_;
    key = rtJWT_;
    keyExpiry = rtJWTExpiry_;
    gen = generation_;
  };
  copy();
  if (deps.timing.wallNow() + kRenewalMargin > accessExpiry) {
    base::LogLine("[lifecycle] auth.tick: access token expiring (or empty), refreshing");
    refreshAccess(ctx, deps, gen);
    copy();
  }
  if (access.empty()) return;
  if (resumed) {
    base::LogLine("[lifecycle] auth.tick: resumed from suspend, refreshing RT JWT");
    refreshRT(ctx, deps, access, gen);
  } else if (key.empty() || deps.timing.wallNow() + kRenewalMargin > keyExpiry) {
    base::LogLine("[lifecycle] auth.tick: RT JWT expiring (or empty), refreshing");
    refreshRT(ctx, deps, access, gen);
  }
}

void State::refreshAccess(const base::Context& ctx, const Deps& deps, uint64_t gen) {
  auto stored = deps.store->Load(keychain::kRefreshToken);
  if (!stored) {
    base::Logf("auth: refresh: load refresh token: {}", stored.error().message());
    // A locked keyring opens again; the sign-in behind it is still good.
    if (!base::Is(stored.error(), keychain::ErrLocked)) triggerReauth();
    return;
  }
  auto tokens = refreshAccessToken(ctx, *deps.workos, deps.timing, *stored);
  if (!tokens) {
    if (base::Is(tokens.error(), ErrUnauthorized)) {
      base::LogLine("auth: refresh: access token rejected, triggering reauth");
      triggerReauth();
    } else {
      base::Logf("auth: refresh: access token error (will retry): {}", tokens.error().message());
    }
    return;
  }
  if (!tokens->RefreshToken.empty() && tokens->RefreshToken != *stored) {
    std::lock_guard cred(credMu_);
    // Signed out (or in again) meanwhile: this token belongs to nobody now.
    if (generation() != gen) return;
    if (auto saved = deps.store->Save(keychain::kRefreshToken, tokens->RefreshToken); !saved) {
      base::Logf("auth: refresh: persist rotated refresh token failed, triggering reauth: {}",
                 saved.error().message());
      triggerReauth();
      return;
    }
  }
  std::unique_lock l(mu_);
  if (generation_ != gen) return;
  accessToken_ = tokens->AccessToken;
  accessExpiry_ = tokens->ExpiresAt;
  rtJWT_.clear();
  rtJWTExpiry_ = {};
}

std::string State::refreshRT(const base::Context& ctx, const Deps& deps, const std::string& access,
                             uint64_t gen) {
  auto key = generateRTKey(ctx, deps.transport, deps.rtKeyURL, access, deps.timing);
  if (!key) {
    if (base::Is(key.error(), ErrUnauthorized)) {
      base::LogLine("auth: RT key refresh: access token rejected, will refresh on next tick");
      std::unique_lock l(mu_);
      if (generation_ == gen) accessExpiry_ = {};
    } else {
      base::Logf("auth: RT key refresh failed (will retry on demand): {}", key.error().message());
    }
    return "";
  }
  std::unique_lock l(mu_);
  if (generation_ != gen) return "";
  rtJWT_ = std::move(key->key);
  rtJWTExpiry_ = key->expiry;
  return rtJWT_;
}

// The generation goes up before the entries are deleted, all under credMu_. A refresh in progress
// has either saved its token already, which is then deleted, or sees the new generation and does
// not save.
base::Result<void> State::SignOut() {
  base::LogLine("[lifecycle] auth.SignOut: clearing credentials");
  {
    std::lock_guard cred(credMu_);
    {
      std::unique_lock l(mu_);
      ++generation_;
      rtJWT_.clear();
      rtJWTExpiry_ = {};
      accessToken_.clear();
      accessExpiry_ = {};
      userEmail_.clear();
    }
    Deps deps = makeDeps_();
    static_cast<void>(deps.store->Delete(keychain::kRefreshToken));
    static_cast<void>(deps.store->Delete(keychain::kUserEmail));
  }
  triggerReauth();
  return base::Ok();
}

base::Result<void> State::Login(const base::Context& ctx) {
  std::unique_lock one(loginMu_, std::try_to_lock);
  if (!one.owns_lock()) {
    base::LogLine("[lifecycle] auth.Login: a sign-in is already under way");
    return base::Fail(base::Wrap("auth: login", ErrLoginUnderway.error()));
  }
  base::LogLine("[lifecycle] auth.Login: starting browser sign-in flow");
  Deps login = makeDeps_();
  // Without a keyring the sign-in could not be kept: say so before the
  // browser claims success.
  if (auto reachable = keyringReachable(*login.store); !reachable) {
    base::Logf("[lifecycle] auth.Login: {}", reachable.error().message());
    return base::Fail(base::Wrap("auth: login", reachable.error()));
  }
  // The new refresh token replaces the old under the same guard as rotation,
  // so a refresher still running cannot write its own over it afterwards.
  auto save = [this, &login](const std::string& token) -> base::Result<void> {
    std::lock_guard cred(credMu_);
    {
      std::unique_lock l(mu_);
      ++generation_;
    }
    return login.store->Save(keychain::kRefreshToken, token);
  };
  auto tokens = login.startLogin(ctx, save);
  if (!tokens) {
    base::Logf("[lifecycle] auth.Login: StartLogin failed: {}", tokens.error().message());
    return base::Fail(base::Wrap("auth: login", tokens.error()));
  }
  base::Logf("[lifecycle] auth.Login: tokens acquired for {}", tokens->UserEmail);
  stopRefresher();
  Deps deps = makeDeps_();
  if (!tokens->UserEmail.empty()) {
    static_cast<void>(deps.store->Save(keychain::kUserEmail, tokens->UserEmail));
  }
  uint64_t gen;
  {
    std::unique_lock l(mu_);
    accessToken_ = tokens->AccessToken;
    accessExpiry_ = tokens->ExpiresAt;
    userEmail_ = tokens->UserEmail;
    rtJWT_.clear();
    rtJWTExpiry_ = {};
    reauth_ = std::make_shared<Reauth>();
    gen = generation_;
  }
  base::LogLine("[lifecycle] auth.Login: warming RT JWT cache");
  refreshRT(ctx, deps, tokens->AccessToken, gen);
  base::Logf("[lifecycle] auth.Login: RT JWT cache populated={}; starting background refresher",
             base::FormatBool(!validKey(deps.timing.wallNow()).empty()));
  startRefresher(ctx, std::move(deps));
  return base::Ok();
}

void State::startRefresher(const base::Context& ctx, Deps deps) {
  stopRefresher();
  std::lock_guard l(refresherMu_);
  auto [child, cancel] = base::WithCancel(ctx);
  cancelRefresher_ = cancel;
  refresher_ = std::thread([this, child = child, deps = std::move(deps)] {
    const auto& sleep = deps.timing.sleepTick ? deps.timing.sleepTick : deps.timing.sleep;
    auto mono = deps.timing.clock->Now();
    auto wall = deps.timing.wallNow();
    // The first tick comes one period after the start; a slow tick delays
    // the next rather than stacking ticks up.
    while (sleep(child, kRefreshPeriod)) {
      auto mono2 = deps.timing.clock->Now();
      auto wall2 = deps.timing.wallNow();
      // The monotonic clock stood still while the machine slept; the key may
      // have gone stale with it.
      bool resumed = (wall2 - wall) - (mono2 - mono) > kResumeMargin;
      mono = mono2;
      wall = wall2;
      tick(child, deps, resumed);
    }
  });
}

// Waits for a tick in progress, which may need credMu_ or mu_, so callers must hold neither. It
// must not run on the refresher thread, which would then be joining itself. Calling it with no
// refresher does nothing.
void State::stopRefresher() {
  std::lock_guard l(refresherMu_);
  // Cancelling first ends the sleep, so the join need not wait out the period.
  if (cancelRefresher_) cancelRefresher_();
  if (refresher_.joinable()) refresher_.join();
  cancelRefresher_ = nullptr;
}

bool State::refresherRunning() {
  std::lock_guard l(refresherMu_);
  return refresher_.joinable();
}

}  // namespace auth
