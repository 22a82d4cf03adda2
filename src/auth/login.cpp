#include "auth/login.h"

#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "auth/callback_server.h"
#include "auth/pkce.h"
#include "base/channel.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"

namespace auth {
namespace {

// What the browser brought, offered to one-slot queues without waiting: the
// first request that decides wins, later ones (a second callback, the
// browser's /favicon.ico) are dropped, even when both arrive before the
// login wakes up to look.
struct Outcome {
  base::Channel<std::string> codes{1};
  base::Channel<base::Error> errors{1};
  std::atomic<bool> decided{false};
  std::atomic<bool> loggedPeer{false}, loggedState{false};

  void code(std::string c) {
    if (!decided.exchange(true)) codes.TrySend(std::move(c));
  }
  void error(base::Error e) {
    if (!decided.exchange(true)) errors.TrySend(std::move(e));
  }
};

// Requests that cannot end the sign-in are answered and logged once each
// kind, so a loop of them neither ends the sign-in nor fills the log.
CallbackResponse ignored(std::atomic<bool>& logged, std::string_view why, int status,
                         std::string body) {
  if (!logged.exchange(true)) base::Logf("auth: ignored a sign-in callback: {}", why);
  return {status, "text/plain; charset=utf-8", std::move(body)};
}

CallbackResponse callbackHandler(Outcome& out, const CallbackRequest& req, const std::string& state,
                                 const std::string& keyName) {
  // A browser's /favicon.ico and the like are not the redirect.
  if (req.Path() != "/callback") return {404, "text/plain; charset=utf-8", "not found"};
  // Every user of this machine can read the address from the browser's
  // command line: only a connection of our own user ends the sign-in, and
  // only with this sign-in's state.
  if (auto uid = req.PeerUid(); !uid || *uid != ::getuid()) {
    return ignored(out.loggedPeer, "it came from another user", 403, "forbidden");
  }
  if (req.Param("state") != state) {
    return ignored(out.loggedState, "it does not carry this sign-in's state", 400,
                   "state mismatch");
  }
  std::string error = req.Param("error");
  if (!error.empty()) {
    std::string description = req.Param("error_description");
    out.error(base::Errorf("auth: provider error {}: {}", base::Quote(error),
                           base::text::StripControls(description)));
    return {200, "text/html; charset=utf-8", renderErrorPage(error, description)};
  }
  std::string code = req.Param("code");
  if (!code.empty()) {
    thread_local std::minstd_rand rng{std::random_device{}()};
    const char* headline = kSuccessHeadlines[rng() % kSuccessHeadlines.size()];
    out.code(code);
    return {200, "text/html; charset=utf-8", renderSuccessPage(headline, keyName)};
  }
  out.error(base::Error("auth: no code in callback URL"));
  return {400, "text/plain; charset=utf-8", "missing code"};
}

}  // namespace

base::Result<Tokens> StartLogin(const base::Context& ctx, const LoginOptions& opts) {
  auto pkce = NewPKCEPair();
  if (!pkce) return base::Fail(pkce.error());

  auto outcome = std::make_shared<Outcome>();
  // 192 bits: no one guesses it, and it never leaves this sign-in.
  const std::string state = RandomURLToken(24);
  if (state.empty()) return base::Fail(base::Error("auth: no randomness for the sign-in state"));
  int port = 0;
  bool portOK = !opts.callbackPort.empty() && opts.callbackPort.size() <= 5 &&
                opts.callbackPort.find_first_not_of("0123456789") == std::string::npos;
  if (portOK) port = std::stoi(opts.callbackPort);
  base::Result<std::unique_ptr<CallbackServer>> server =
      base::Fail(base::Error("not a TCP port number"));
  if (portOK && port >= 1 && port <= 65535) {
    // Only the loopback interface, and one request per connection, so a stop
    // never waits on a browser's idle keep-alive connection.
    server = CallbackServer::Start(
        port, [outcome, state, keyName = opts.keyName](const CallbackRequest& req) {
          return callbackHandler(*outcome, req, state, keyName);
        });
  }
  if (!server) {
    return base::Fail(base::Wrap(
        fmt::format("auth: start redirect server on port {} (already in use?)", opts.callbackPort),
        server.error()));
  }
  // Stops the server on every way out from here; requests that come later
  // find no listener.
  struct Stop {
    CallbackServer& server;
    ~Stop() { server.Stop(); }
  } stop{**server};

  const std::string redirectURI = fmt::format(fmt::runtime(kRedirectURIFormat), opts.callbackPort);
  auto url = AuthorizationURL(*opts.workos, pkce->challenge, redirectURI, state);
  if (!url) return base::Fail(url.error());

  // The time-out runs on the injectable timing, beside the other sources,
  // from the moment the browser is asked to open.
  auto [timerCtx, cancelTimer] = base::WithCancel(ctx);
  base::Channel<int> timedOut(1);
  std::thread timer([&, timerCtx = timerCtx] {
    if (opts.timing.sleep(timerCtx, kLoginTimeout)) timedOut.TrySend(0);
  });
  struct Join {
    base::CancelFunc cancel;
    std::thread& t;
    ~Join() {
      cancel();
      t.join();
    }
  } joinTimer{cancelTimer, timer};

  // Without a browser the user can still open the address by hand: the
  // sign-in waits for its callback all the same.
  if (auto opened = opts.openBrowser(*url); !opened) {
    base::Logf("auth: the browser did not open ({}); to sign in, open {}", opened.error().message(),
               *url);
  }

  std::optional<std::string> code;
  std::optional<base::Error> failure;
  base::Select()
      .Done(ctx, [&] { failure = ctx.Err().value_or(base::ErrCanceled.error()); })
      .Receive(timedOut,
               [&](std::optional<int>) {
                 failure = base::Errorf("auth: login timed out after {}",
                                        base::FormatDuration(kLoginTimeout));
               })
      .Receive(outcome->errors,
               [&](const std::optional<base::Error>& e) {
                 failure = e.value_or(base::Error("auth: redirect server closed"));
               })
      .Receive(outcome->codes, [&](std::optional<std::string> c) { code = std::move(c); })
      .Wait();
  if (failure) return base::Fail(*failure);
  if (!code) return base::Fail(base::Error("auth: redirect server closed"));

  (*server)->Stop();
  auto tokens = ExchangeCode(ctx, *opts.workos, opts.timing, *code, pkce->verifier);
  if (!tokens) return base::Fail(tokens.error());
  if (auto saved = opts.saveRefreshToken(tokens->RefreshToken); !saved) {
    return base::Fail(base::Wrap("auth: persist refresh token", saved.error()));
  }
  return tokens;
}

}  // namespace auth
