#include "auth/login.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <system_error>
#include <thread>

#include "auth/pkce.h"
#include "base/channel.h"
#include "base/format.h"
#include "base/text.h"

namespace auth {
namespace {

// What the browser brought, offered to one-slot queues without waiting: the
// first item decides, later ones are dropped.
struct Outcome {
  base::Channel<std::string> codes{1};
  base::Channel<base::Error> errors{1};
};

void callbackHandler(Outcome& out, const httplib::Request& req, httplib::Response& res) {
  std::string error = req.get_param_value("error");
  if (!error.empty()) {
    std::string description = req.get_param_value("error_description");
    res.status = 200;
    res.set_content(renderErrorPage(error, description), "text/html; charset=utf-8");
    out.errors.TrySend(base::Errorf("auth: provider error {}: {}", base::Quote(error),
                                    base::text::StripControls(description)));
    return;
  }
  std::string code = req.get_param_value("code");
  if (!code.empty()) {
    thread_local std::minstd_rand rng{std::random_device{}()};
    const char* headline = kSuccessHeadlines[rng() % kSuccessHeadlines.size()];
    res.status = 200;
    res.set_content(renderSuccessPage(headline), "text/html; charset=utf-8");
    out.codes.TrySend(code);
    return;
  }
  res.status = 400;
  res.set_content("missing code", "text/plain; charset=utf-8");
  out.errors.TrySend(base::Error("auth: no code in callback URL"));
}

}  // namespace

base::Result<Tokens> StartLogin(const base::Context& ctx, const LoginOptions& opts) {
  auto pkce = NewPKCEPair();
  if (!pkce) return base::Fail(pkce.error());

  auto server = std::make_shared<httplib::Server>();
  auto outcome = std::make_shared<Outcome>();
  // Only the loopback interface, and one request per connection, so a stop
  // never waits on a browser's idle keep-alive connection.
  server->set_keep_alive_max_count(1);
  server->set_read_timeout(5, 0);
  server->set_write_timeout(5, 0);
  server->set_payload_max_length(size_t{64} * 1024);
  auto handler = [outcome](const httplib::Request& req, httplib::Response& res) {
    callbackHandler(*outcome, req, res);
  };
  server->Get(".*", handler);
  server->Post(".*", handler);
  server->Put(".*", handler);
  server->Patch(".*", handler);
  server->Delete(".*", handler);
  server->Options(".*", handler);

  int port = 0;
  bool portOK = !opts.callbackPort.empty() && opts.callbackPort.size() <= 5 &&
                opts.callbackPort.find_first_not_of("0123456789") == std::string::npos;
  if (portOK) port = std::stoi(opts.callbackPort);
  errno = 0;
  if (!portOK || port < 1 || port > 65535 || !server->bind_to_port("127.0.0.1", port)) {
    int err = errno;
    base::Error cause(!portOK || port < 1 || port > 65535 ? "not a TCP port number"
                      : err != 0                          ? std::generic_category().message(err)
                                                          : "cannot listen");
    return base::Fail(base::Wrap(
        fmt::format("auth: start redirect server on port {} (already in use?)", opts.callbackPort),
        cause));
  }

  const std::string redirectURI = fmt::format(fmt::runtime(kRedirectURIFormat), opts.callbackPort);
  auto url = AuthorizationURL(*opts.workos, pkce->challenge, redirectURI);
  if (!url) return base::Fail(url.error());  // the server's destructor closes the listener

  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread serving([server, outcome, ended] {
    if (!server->listen_after_bind()) {
      outcome->errors.TrySend(base::Wrap("auth: redirect server", base::Error("serve failed")));
    }
    ended->store(true);
  });
  // A stop before the server runs would be lost, and the serving thread
  // never end: wait until it accepts (at once, in practice).
  while (!server->is_running() && !ended->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stops the server on every way out from here; requests that come later
  // find no listener.
  struct Stop {
    std::shared_ptr<httplib::Server> server;
    std::thread& serving;
    ~Stop() {
      server->stop();
      if (serving.joinable()) serving.join();
    }
  } stop{server, serving};

  if (auto opened = opts.openBrowser(*url); !opened) {
    return base::Fail(base::Wrap("auth: open browser", opened.error()));
  }

  // The time-out runs on the injectable timing, beside the other sources.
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

  server->stop();
  auto tokens = ExchangeCode(ctx, *opts.workos, *opts.timing.clock, *code, pkce->verifier);
  if (!tokens) return base::Fail(tokens.error());
  if (auto saved = opts.saveRefreshToken(tokens->RefreshToken); !saved) {
    return base::Fail(base::Wrap("auth: persist refresh token", saved.error()));
  }
  return tokens;
}

}  // namespace auth
