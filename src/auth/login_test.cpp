/*
 * Runs whole sign-ins through StartLogin with a real callback server on loopback, while a fake
 * transport answers for the token endpoint and threads stand in for the browser. A test sets
 * opts_.openBrowser, usually through browse(), then calls run(). StartLogin calls that function
 * with the authorization URL, and a thread takes the state out of the URL and requests the
 * callback. run() joins these threads before it returns, so results they wrote through captured
 * references can be read afterwards without a lock. The peer lookup, the browser launcher and the
 * callback server also have tests of their own that need no sign-in.
 */
#include "auth/login.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth/browser.h"
#include "auth/callback_server.h"
#include "auth/fake_transport.h"
#include "auth/pkce.h"
#include "base/url.h"
#include "support/log_capture.h"

namespace auth {
namespace {

using testing::FakeTransport;
using ::testing::HasSubstr;
using ::testing::Not;

// A listening socket on 127.0.0.1 with a free port; closed on destruction.
class Listener {
 public:
  // Binds with port 0, which lets the kernel pick a free port, and then asks the socket which one
  // it got. It also listens, so as long as the object lives another bind to that port fails.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    // Setting fd_ to -1 makes a second call harmless: the destructor runs after an explicit
    // Close() and must not close a number that has since been given to another descriptor.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One answer as the browser saw it. A request that got no response has status -1 and the client's
// error text as its body.
struct Visit {
  int status = 0;
  std::string contentType, body;
};

// Holds the options, the fake token endpoint and the browser threads of a sign-in. A test may call
// run() several times, and the options it set stay in place between the runs.
class Login : public ::testing::Test {
 protected:
  Login() {
    Listener l;  // a port that is free once this closes
    port_ = l.Port();
    // The answer for tests that set none of their own; the table tests reset the fake and script a
    // reply for each case.
    fake_.Reply("/user_management/authenticate",
                {{200, R"({"access_token":"at_1","refresh_token":"rt_1",)"
                       R"("user":{"email":"ada@example.com"}})"}});
  }
  ~Login() override {
    // run() has normally joined and cleared these already. The loop covers a test that ends
    // without that, since destroying a joinable std::thread terminates the process.
    for (auto& t : browsers_) t.join();
  }

  // A browser that, once opened, requests each of targets on the callback
  // server in turn.
  void browse(const std::vector<std::string>& targets) {
    // targets is captured by value because the function is called after browse() has returned. It
    // only starts the thread and returns, so StartLogin goes on to its wait as it would with a
    // real browser.
    opts_.openBrowser = [this, targets](const std::string& url) -> base::Result<void> {
      authURL_ = url;
      // The redirect carries the sign-in's state back, unless the case says
      // otherwise.
      std::string state = base::QueryValue(url.substr(url.find('?') + 1), "state");
      std::vector<std::string> sent = targets;
      for (auto& t : sent) {
        // Only callback targets that name no state get the real one: "/callback?code=code_1" gains
        // "&state=..." and "/callback" gains "?state=...". "/callback?code=evil&state=" already
        // contains "state=" and is sent as it is, which is how a case sends a wrong or empty
        // state.
        if (t.rfind("/callback", 0) == 0 && t.find("state=") == std::string::npos) {
          t += (t.find('?') == std::string::npos ? "?state=" : "&state=") + state;
        }
      }
      browsers_.emplace_back([this, targets = sent] {
        httplib::Client c("127.0.0.1", port_);
        // These limits bound each request, and with it the time run() can spend joining the
        // thread.
        c.set_connection_timeout(5, 0);
        c.set_read_timeout(5, 0);
        for (const auto& t : targets) {
          auto r = c.Get(t);
          // Taken after the request has finished, so the lock is never held across network waits.
          std::lock_guard l(mu_);
          if (r) {
            visits_.push_back({r->status, r->get_header_value("Content-Type"), r->body});
          } else {
            // Expected for targets after the deciding one: StartLogin may have stopped the server
            // by then. Tests with several targets therefore check only the first visit.
            visits_.push_back({-1, "", httplib::to_string(r.error())});
          }
        }
      });
      return base::Ok();
    };
  }

  base::Result<Tokens> run(const base::Context& ctx = base::Context::Background()) {
    // Nothing connects to port 1, as requests to this base address go to the fake transport. The
    // address still shows up in the authorization URL.
    opts_.workos = std::make_shared<WorkOSClient>("http://127.0.0.1:1", "client_1", "secret_1",
                                                  fake_.AsTransport());
    opts_.callbackPort = std::to_string(port_);
    // Installed only when the test brought no save function of its own, and then kept for later
    // runs of the same test.
    if (!opts_.saveRefreshToken) {
      opts_.saveRefreshToken = [this](const std::string& t) -> base::Result<void> {
        saved_.push_back(t);
        return base::Ok();
      };
    }
    auto r = StartLogin(ctx, opts_);
    // Waits for the threads even when the sign-in failed, since they use this fixture and locals
    // of the test. The list must be cleared afterwards: joining a thread twice throws.
    for (auto& t : browsers_) t.join();
    browsers_.clear();
    return r;
  }

  std::vector<Visit> visits() {
    std::lock_guard l(mu_);
    return visits_;
  }

  int port_ = 0;
  FakeTransport fake_;
  LoginOptions opts_;
  // Written inside openBrowser, which StartLogin calls on its caller's own thread, so it needs no
  // lock.
  std::string authURL_;
  std::vector<std::string> saved_;
  std::vector<std::thread> browsers_;
  // Guards visits_, which browser threads append to.
  std::mutex mu_;
  std::vector<Visit> visits_;
};

TEST_F(Login, CodeIsExchangedWithTheVerifierAndTheRefreshTokenSaved) {
  // The angle brackets show that the page escapes the name: it must arrive as "Left &lt;Ctrl&gt;".
  opts_.keyName = "Left <Ctrl>";
  browse({"/callback?code=code_1"});
  auto t = run();
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->AccessToken, "at_1");
  EXPECT_EQ(t->RefreshToken, "rt_1");
  EXPECT_EQ(t->UserEmail, "ada@example.com");
  EXPECT_EQ(saved_, std::vector<std::string>{"rt_1"});

  // The authorization URL carries exactly the parameters of the flow.
  std::string prefix = "http://127.0.0.1:1/user_management/authorize?";
  ASSERT_EQ(authURL_.rfind(prefix, 0), 0u) << authURL_;
  std::string q = authURL_.substr(prefix.size());
  EXPECT_EQ(base::QueryValue(q, "client_id"), "client_1");
  EXPECT_EQ(base::QueryValue(q, "redirect_uri"),
            "http://127.0.0.1:" + std::to_string(port_) + "/callback");
  EXPECT_EQ(base::QueryValue(q, "response_type"), "code");
  EXPECT_EQ(base::QueryValue(q, "provider"), "authkit");
  EXPECT_EQ(base::QueryValue(q, "code_challenge_method"), "S256");
  // A state of at least 128 bits, new for every sign-in.
  std::string state = base::QueryValue(q, "state");
  // At six bits a character, 22 characters hold 132 bits, while 21 would hold only 126.
  EXPECT_GE(state.size(), 22u) << state;
  // The client secret belongs in the body of the token request. "secret_1" or a parameter named
  // client_secret in the URL would both match here.
  EXPECT_THAT(q, Not(HasSubstr("secret")));

  auto body = nlohmann::json::parse(fake_.Requests("/authenticate").at(0).body);
  EXPECT_EQ(body["grant_type"], "authorization_code");
  EXPECT_EQ(body["code"], "code_1");
  EXPECT_EQ(body["client_id"], "client_1");
  EXPECT_EQ(body["client_secret"], "secret_1");
  // Ties the two halves of the PKCE pair together: the verifier sent with the code must hash to
  // the challenge the authorization URL carried.
  EXPECT_EQ(ChallengeFor(body["code_verifier"].get<std::string>()),
            base::QueryValue(q, "code_challenge"));

  auto v = visits();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].status, 200);
  EXPECT_EQ(v[0].contentType, "text/html; charset=utf-8");
  EXPECT_THAT(v[0].body, HasSubstr("<title>Signed in — Kelo</title>"));
  EXPECT_THAT(v[0].body, Not(HasSubstr("{{HEADLINE}}")));
  // The key the user set, not a fixed one.
  EXPECT_THAT(v[0].body, HasSubstr("Hold <kbd>Left &lt;Ctrl&gt;</kbd> in your favorite"));
  EXPECT_THAT(v[0].body, Not(HasSubstr("Right Alt")));
  // The headline is picked at random, so the test counts how many of the candidates occur in the
  // page and expects one. A new headline must not be part of another one or of the page's fixed
  // text, or the count goes wrong.
  int headlines = 0;
  for (const char* h : kSuccessHeadlines) headlines += v[0].body.find(h) != std::string::npos;
  EXPECT_EQ(headlines, 1);
}

TEST_F(Login, WhatTheBrowserBringsDecidesTheOutcome) {
  struct Case {
    std::vector<std::string> targets;
    const char* want;  // error text, or empty for a signed-in code
    // Status of the answer to the first target; pageHas and pageHasNot are looked up in that same
    // answer's body.
    int firstStatus;
    std::vector<std::string> pageHas, pageHasNot;
  } cases[] = {
      {{"/callback?error=access_denied&error_description=User%20said%20%3Cb%3Eno%3C%2Fb%3E"},
       "auth: provider error \"access_denied\": User said <b>no</b>",
       200,
       {"<title>Sign-in error — Kelo</title>", "scent.",
        "access_denied: User said &lt;b&gt;no&lt;/b&gt;",
        "Close this tab and try again from Kelo."},
       {"<b>no</b>"}},
      {{"/callback?error=%22%3E%3Cscript%3Ex%3C%2Fscript%3E"},
       "auth: provider error \"\\\"><script>x</script>\": ",
       200,
       {"&#34;&gt;&lt;script&gt;x&lt;/script&gt;: "},
       {"<script>"}},
      // A description cannot start a line of its own in the log.
      {{"/callback?error=e&error_description=a%0Ab%1B[2J"},
       "auth: provider error \"e\": ab[2J",
       200,
       {"e: a\nb\x1b[2J"},
       {}},
      // Neither another path nor a callback without this sign-in's state
      // ends it: the real callback after them still signs in.
      {{"/favicon.ico", "/callback?code=code_1"}, "", 404, {"not found"}, {}},
      {{"/callback?state=x&code=evil", "/callback?code=code_1"}, "", 400, {"state mismatch"}, {}},
      {{"/callback?code=evil&state=", "/callback?code=code_1"}, "", 400, {"state mismatch"}, {}},
      {{"/callback?code="}, "auth: no code in callback URL", 400, {"missing code"}, {}},
      // Only the first of two callbacks counts.
      {{"/callback?code=code_1", "/callback?code=code_2"}, "", 200, {}, {}},
      {{"/callback?code=code_1", "/callback"}, "", 200, {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.targets[0]);
    // Each case gets a fresh fake and an empty visit list, because the checks below count requests
    // and look at the first visit. This reply has no "user" object, and the sign-in must succeed
    // all the same.
    fake_.Reset();
    fake_.Reply("/user_management/authenticate",
                {{200, R"({"access_token":"at_1","refresh_token":"rt_1"})"}});
    visits_.clear();
    browse(c.targets);
    auto t = run();
    if (*c.want == '\0') {
      ASSERT_TRUE(t.has_value()) << t.error().message();
      auto reqs = fake_.Requests("/authenticate");
      ASSERT_EQ(reqs.size(), 1u);
      // Every successful case expects code_1, so "evil" or "code_2" here would mean that the wrong
      // request had decided.
      EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["code"], "code_1");
    } else {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().message(), c.want);
      // An error from the callback ends the sign-in before any code is exchanged.
      EXPECT_TRUE(fake_.Requests("/authenticate").empty());
    }
    auto v = visits();
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v[0].status, c.firstStatus);
    for (const auto& s : c.pageHas) EXPECT_THAT(v[0].body, HasSubstr(s));
    for (const auto& s : c.pageHasNot) EXPECT_THAT(v[0].body, Not(HasSubstr(s)));
  }
}

// Another user on the machine reads the address (with its state) from the
// browser's command line and brings its own code first: refused, and the
// user's own callback still signs in.
TEST_F(Login, OnlyTheUsersOwnConnectionEndsTheSignIn) {
  if (getuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  std::string refused;
  opts_.openBrowser = [this, &refused](const std::string& url) -> base::Result<void> {
    authURL_ = url;
    // url is copied because the reference may end with StartLogin while this thread still runs.
    // refused lives in the test body and is read only after run() has joined the thread.
    browsers_.emplace_back([this, url, &refused] {
      std::string state = base::QueryValue(url.substr(url.find('?') + 1), "state");
      // Carries the genuine state, so the state check would let it pass and only the check of the
      // peer's user can refuse it.
      std::string target = "http://127.0.0.1:" + std::to_string(port_) +
                           "/callback?code=evil&state=" + base::QueryEscape(state);
      // The request has to come from a process that runs as another user. The script prints 200 on
      // success, or else the HTTP status held by the exception, or the exception itself if it has
      // none.
      std::string cmd =
          "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c 'import sys, "
          "urllib.request as r\ntry: r.urlopen(sys.argv[1], timeout=10); print(200)\n"
          "except Exception as e: print(getattr(e, \"code\", e))' '" +
          target + "'";
      // Reading the output and closing the pipe waits for the foreign request to finish, so it
      // always comes before the user's own callback below.
      if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256] = {};
        if (fgets(buf, sizeof buf, p)) refused = buf;
        pclose(p);
      }
      httplib::Client c("127.0.0.1", port_);
      c.set_read_timeout(5, 0);
      c.Get("/callback?code=mine&state=" + base::QueryEscape(state));
    });
    return base::Ok();
  };
  testsupport::LogCapture log;
  auto t = run();
  ASSERT_TRUE(t.has_value()) << t.error().message();
  // fgets keeps the line end that print wrote.
  EXPECT_EQ(refused, "403\n");
  auto reqs = fake_.Requests("/authenticate");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["code"], "mine");
  EXPECT_TRUE(log.Has("auth: ignored a sign-in callback: it came from another user"));
}

TEST(TcpPeerUid, FindsTheRowOfThePeersSocketOnly) {
  // 127.0.0.1:40000 -> 127.0.0.1:54321 owned by uid 1000; the server's own
  // end of it by 0; a listener; and rows that are not rows.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:D431 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0   "
      "     0 11 1 0\n"
      "   1: 0100007F:D431 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0   "
      "     0 12 1 0\n"
      "   2: 0100007F:9C40 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000   "
      "     0 13 1 0\n"
      "   3: 0100007F:9C41 0100007F:D431 01\n"
      "   4: 0100007F:9C42 0100007F:D431 01 0:0 0:0 0 x\n"
      "garbage\n";
  const uint32_t lo = 0x7F000001;
  // The peer's socket has the peer as its local end and the server as its remote end, which is row
  // 2. Swapping the two ends, as in the next check, finds row 1, the server's own side.
  EXPECT_EQ(TcpPeerUid(table, lo, 40000, lo, 54321), std::optional<uid_t>(1000));
  EXPECT_EQ(TcpPeerUid(table, lo, 54321, lo, 40000), std::optional<uid_t>(0));
  // 40001 is 9C41, a row that stops before the uid column; 40002 is 9C42, whose uid column holds
  // "x". Both must give no user rather than a wrong one such as 0.
  EXPECT_EQ(TcpPeerUid(table, lo, 40001, lo, 54321), std::nullopt);
  EXPECT_EQ(TcpPeerUid(table, lo, 40002, lo, 54321), std::nullopt);
  // The port matches row 2 but the address does not, so a match on ports alone would fail here.
  EXPECT_EQ(TcpPeerUid(table, 0x7F000002, 40000, lo, 54321), std::nullopt);
  EXPECT_EQ(TcpPeerUid("", lo, 40000, lo, 54321), std::nullopt);
}

TEST_F(Login, PortAlreadyTaken) {
  // Stays open for the whole test, so the bind inside StartLogin finds the port in use.
  Listener other;
  port_ = other.Port();
  bool opened = false;
  opts_.openBrowser = [&](const std::string&) -> base::Result<void> {
    opened = true;
    return base::Ok();
  };
  auto t = run();
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "auth: start redirect server on port " + std::to_string(port_) +
                                     " (already in use?): Address already in use");
  // The server is started before the browser is opened, so a taken port never sends the user to a
  // page whose redirect could not arrive.
  EXPECT_FALSE(opened);
}

TEST_F(Login, FailuresAfterTheCallback) {
  struct Case {
    const char* name;
    HttpResponse workos;
    bool saveFails;
    const char* want;
    // Whether the error still matches ErrUnauthorized after wrapping; of these cases only the 401
    // does.
    bool unauthorized;
  } cases[] = {
      {"WorkOS 401",
       {401, R"({"error":"invalid_grant","error_description":"bad code"})"},
       false,
       "auth: unauthorized: workos: authenticate: status 401 (invalid_grant: bad code)",
       true},
      {"WorkOS 500",
       {500, "<html>"},
       false,
       "auth: server error: workos: authenticate: status 500",
       false},
      {"WorkOS 400", {400, "{}"}, false, "workos: authenticate: status 400", false},
      {"keyring refuses",
       {200, R"({"access_token":"a","refresh_token":"r"})"},
       true,
       "auth: persist refresh token: keychain save \"refresh_token\": the keyring is locked",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Reset();
    fake_.Reply("/user_management/authenticate", {c.workos});
    opts_.saveRefreshToken = [&](const std::string&) -> base::Result<void> {
      if (c.saveFails) {
        return base::Fail(base::Error("keychain save \"refresh_token\": the keyring is locked"));
      }
      return base::Ok();
    };
    browse({"/callback?code=c"});
    auto t = run();
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message(), c.want);
    EXPECT_EQ(base::Is(t.error(), ErrUnauthorized), c.unauthorized);
  }
}

TEST_F(Login, EndsWithoutACallback) {
  // Nothing for five minutes: the time-out fires on the injected timing.
  opts_.openBrowser = [](const std::string&) { return base::Ok(); };
  std::chrono::nanoseconds waited{};
  // Returning true reports that the full time has passed, so the time-out fires at once. It runs
  // on the timer thread, which StartLogin joins before it returns, so waited can be read safely
  // afterwards.
  opts_.timing.sleep = [&](const base::Context&, std::chrono::nanoseconds d) {
    waited = d;
    return true;
  };
  auto t = run();
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "auth: login timed out after 5m0s");
  EXPECT_EQ(waited, std::chrono::minutes(5));

  // The caller gives up.
  opts_.timing = Timing{};
  auto [ctx, cancelCtx] = base::WithCancel(base::Context::Background());
  // A plain variable, because a C++17 lambda cannot capture a structured binding.
  base::CancelFunc cancel = cancelCtx;
  opts_.openBrowser = [&cancel](const std::string&) {
    // Cancels before StartLogin has begun to wait, so the wait must also notice a context that is
    // already done.
    cancel();
    return base::Ok();
  };
  t = run(ctx);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "context canceled");

  // No browser opens: the log gives the address, and the user who opens it
  // by hand still signs in.
  testsupport::LogCapture log;
  browse({"/callback?code=by_hand"});
  // Keeps the function browse() installed and wraps it: the request is still made, but StartLogin
  // is told that the browser failed.
  auto byHand = opts_.openBrowser;
  opts_.openBrowser = [&byHand](const std::string& url) -> base::Result<void> {
    static_cast<void>(byHand(url));
    return base::Fail(base::Error("exit status 3"));
  };
  t = run();
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_TRUE(
      log.Has("auth: the browser did not open (exit status 3); to sign in, open " + authURL_))
      << log.Text();

  // After every outcome the port is free again: nothing listens on it.
  httplib::Client c("127.0.0.1", port_);
  c.set_connection_timeout(2, 0);
  EXPECT_FALSE(c.Get("/callback?code=late"));
}

TEST(OpenBrowser, PassesTheURLAsOneArgumentWithoutAShell) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("kelo-browser-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path args = dir / "args";
  {
    std::ofstream s(dir / "xdg-open");
    // Stands in for xdg-open. It writes its argument count and first argument to the args file,
    // exits with 4 if the URL contains "fail", and sleeps for two seconds if it contains "stay".
    // The paths of sh and sleep are absolute because PATH will hold nothing but this directory.
    s << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << args.string()
      << "'\ncase \"$1\" in *fail*) exit 4;; *stay*) exec /bin/sleep 2;; esac\n";
  }
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  // Copied into a string, since setenv may invalidate the pointer getenv returned.
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", dir.c_str(), 1);

  // A shell would run the touch command and create "pwned", or split the text at spaces, "&" and
  // ";". Passed as a single argument, the URL reaches the script unchanged.
  const std::string url =
      "http://127.0.0.1:1/a?x=1&y=$(touch " + (dir / "pwned").string() + ");z 'q' \"r\"";
  auto r = openBrowser(url);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  std::ifstream in(args);
  std::string n, got;
  std::getline(in, n);
  std::getline(in, got);
  EXPECT_EQ(n, "1");
  EXPECT_EQ(got, url);
  EXPECT_FALSE(fs::exists(dir / "pwned"));

  // A browser that stays open is not waited for.
  r = openBrowser("http://stay");
  EXPECT_TRUE(r.has_value()) << r.error().message();

  r = openBrowser("http://fail");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "exit status 4");

  // With no xdg-open to be found, the exec itself fails, which must be reported differently from a
  // program that ran and returned a status.
  setenv("PATH", (dir / "none").c_str(), 1);
  r = openBrowser("http://x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "exec: xdg-open: No such file or directory");
  setenv("PATH", oldPath.c_str(), 1);
  fs::remove_all(dir);
}

// A browser's idle preconnection, a body over the limit and bytes that are not
// HTTP: none reaches the handler, and none keeps the real callback waiting.
TEST(CallbackServer, HostileClientsNeitherBlockNorReachTheHandler) {
  Listener free;
  const int port = free.Port();
  free.Close();
  // Atomic because the handler counts on the server's side while the test reads it here.
  std::atomic<int> calls{0};
  auto srv = CallbackServer::Start(port, [&](const CallbackRequest& r) {
    ++calls;
    return CallbackResponse{200, "text/plain", r.Param("code")};
  });
  ASSERT_TRUE(srv) << srv.error().message();

  // Opens a bare TCP connection, sends the bytes if there are any, and leaves it open; the caller
  // must close the descriptor. An empty string gives a connection that never says anything.
  auto rawSend = [&](const std::string& bytes) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (!bytes.empty()) {
      EXPECT_EQ(send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    return fd;
  };
  int idle = rawSend("");
  int junk = rawSend("\x16\x03\x01 not http at all\r\n\r\n");

  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(2, 0);
  c.set_read_timeout(2, 0);  // under the server's own 5 s: an idle peer must not hold it up
  // The server may answer with an error or drop the connection in the middle of the upload; both
  // are fine as long as it is not a 200.
  auto big = c.Post("/callback?code=big", std::string(size_t{70} * 1024, 'x'), "text/plain");
  EXPECT_TRUE(!big || big->status != 200);
  auto r = c.Get("/callback?code=c%201");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "c 1");
  // Only the well-formed GET was counted: the idle connection, the junk and the oversized body
  // never got to the handler.
  EXPECT_EQ(calls, 1);

  (*srv)->Stop();
  close(idle);
  close(junk);
  httplib::Client after("127.0.0.1", port);
  after.set_connection_timeout(2, 0);
  EXPECT_FALSE(after.Get("/callback?code=late"));
  EXPECT_EQ(calls, 1);
}

// Holds count idle connections to port from a process of its own, which may
// open more descriptors than we do; ends with the object.
class Flood {
 public:
  // Two pipes link parent and child. On ready the child sends one byte, 'y' if all connections
  // were made and 'n' if not. On done nothing is ever written: the child sleeps on it until the
  // parent closes its end.
  Flood(int port, int count) {
    int ready[2], done[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(done, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here on.
      close(ready[0]);
      // If the child kept its own copy of the write end, the pipe would never hang up and the poll
      // below would last its full minute.
      close(done[1]);
      rlimit lim{};
      getrlimit(RLIMIT_NOFILE, &lim);
      // The child inherits the test's lowered soft limit, which is too small for 2,000 sockets,
      // and raises its own to the hard limit.
      lim.rlim_cur = lim.rlim_max;
      setrlimit(RLIMIT_NOFILE, &lim);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      timeval limit{5, 0};
      int opened = 0;
      for (int i = 0; i < count; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) break;
        // On Linux the send time-out also bounds connect, so a full accept queue cannot hold up
        // one attempt for more than five seconds.
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        // The descriptors are not stored anywhere; they stay open until the child exits, and that
        // is what holds the connections.
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ++opened;
      }
      char c = opened == count ? 'y' : 'n';
      static_cast<void>(write(ready[1], &c, 1));
      pollfd p{done[0], POLLIN, 0};
      poll(&p, 1, 60'000);
      // Leaves without running the exit handlers or flushing the stdio buffers copied from the
      // test process.
      _exit(0);
    }
    // With the parent's copy closed, a child that dies early shows up as end of file on ready_, so
    // Ready() returns false instead of waiting.
    close(ready[1]);
    close(done[0]);
    ready_ = ready[0];
    done_ = done[1];
  }
  ~Flood() {
    // Must come before waitpid, because closing this end is what tells the child to exit.
    if (done_ >= 0) close(done_);
    if (ready_ >= 0) close(ready_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  // Whether every connection was made, waiting at most limit.
  bool Ready(int limitMs) {
    // A dead child also wakes the poll, but then the read returns 0 bytes and the result is false.
    // The byte is consumed, so a second call cannot return true.
    pollfd p{ready_, POLLIN, 0};
    char c = 0;
    return poll(&p, 1, limitMs) == 1 && read(ready_, &c, 1) == 1 && c == 'y';
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1, done_ = -1;
};

// A flood of idle connections during a sign-in, under the usual limit of
// 1,024 descriptors: the process keeps descriptors of its own, and the
// browser's redirect, arriving after the flood, still signs in.
TEST_F(Login, AFloodOfIdleConnectionsNeitherStarvesTheProcessNorKeepsTheRedirectOut) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Lowers the soft limit to 1,024 but never raises one that is already smaller. The hard limit
  // stays, so that the flood's process can go above it.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 1024);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Puts the limit back on every way out, including a failed ASSERT, which returns from the test
  // early.
  struct Restore {
    rlimit lim;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &lim); }
  } restore{saved};

  bool flooded = false, ownFd = false;
  size_t mostFds = 0;
  std::unique_ptr<Flood> flood;
  opts_.openBrowser = [&](const std::string& url) -> base::Result<void> {
    authURL_ = url;
    std::string state = base::QueryValue(url.substr(url.find('?') + 1), "state");
    browsers_.emplace_back([&, state] {
      flood = std::make_unique<Flood>(port_, 2000);
      flooded = flood->Ready(60'000);
      // While the server works through the flood, descriptors stay to be had.
      ownFd = true;
      // Fifty rounds with a 10 ms pause watch the process for at least half a second. One failed
      // open is enough to leave ownFd false.
      for (int i = 0; i < 50; ++i) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) ownFd = false;
        if (fd >= 0) close(fd);
        size_t n = 0;
        for ([[maybe_unused]] const auto& e :
             std::filesystem::directory_iterator("/proc/self/fd")) {
          ++n;
        }
        mostFds = std::max(mostFds, n);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      httplib::Client c("127.0.0.1", port_);
      c.set_connection_timeout(10, 0);
      c.set_read_timeout(10, 0);
      auto r = c.Get("/callback?code=code_1&state=" + base::QueryEscape(state));
      std::lock_guard l(mu_);
      visits_.push_back(r ? Visit{r->status, "", r->body}
                          : Visit{-1, "", httplib::to_string(r.error())});
    });
    return base::Ok();
  };
  auto t = run();
  // The flood is let go only once the sign-in is over.
  flood.reset();
  EXPECT_TRUE(flooded);
  EXPECT_TRUE(ownFd);
  // Far below both the 2,000 connections and the limit of 1,024, so the server cannot have been
  // holding a descriptor for each connection of the flood.
  EXPECT_LT(mostFds, 400u);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->AccessToken, "at_1");
  auto v = visits();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].status, 200) << v[0].body;
}

}  // namespace
}  // namespace auth
