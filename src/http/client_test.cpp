#include "http/client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace http {
namespace {

using namespace std::chrono_literals;

// A loopback server whose handlers the tests set; it remembers the last request.
class TestServer {
 public:
  TestServer() {
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~TestServer() {
    Release();
    srv_.stop();
    thread_.join();
  }
  httplib::Server& srv() { return srv_; }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Handlers that hold the answer wait here (at most 10 s) until released.
  bool Hold() {
    std::unique_lock<std::mutex> l(m_);
    held_ = true;
    cv_.notify_all();
    return cv_.wait_for(l, 10s, [&] { return released_; });
  }
  void WaitHeld() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, 10s, [&] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(m_);
    released_ = true;
    cv_.notify_all();
  }

  httplib::Request last;

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false, released_ = false;
};

TEST(HttpClient, PostSendsBodyAndHeadersAndReturnsAnyStatus) {
  TestServer s;
  std::string gotBody, gotAuth, gotType;
  s.srv().Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
    gotBody = req.body;
    gotAuth = req.get_header_value("authorization");
    gotType = req.get_header_value("content-type");
    int status = std::stoi(req.get_header_value("x-status"));
    res.status = status;
    res.set_content("answer " + std::to_string(status), "application/json");
  });
  for (int status : {200, 401, 429, 500}) {
    Request req{.method = "POST",
                .url = s.URL("/echo"),
                .headers = {{"authorization", "Bearer sk-1"},
                            {"content-type", "application/json"},
                            {"x-status", std::to_string(status)}},
                .body = "{\"a\":\"\xC3\xA9\\n\"}"};
    auto r = Do(base::Context::Background(), req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, "answer " + std::to_string(status));
    EXPECT_EQ(r->contentType, "application/json");
    EXPECT_EQ(gotBody, req.body);
    EXPECT_EQ(gotAuth, "Bearer sk-1");
    EXPECT_EQ(gotType, "application/json");
  }
}

TEST(HttpClient, StreamHandsOverPiecesAndKeepsErrorBodies) {
  TestServer s;
  s.srv().Get("/sse", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
      for (const char* piece : {"data: a\n\n", "data: b\n", "\n"}) {
        sink.write(piece, strlen(piece));
        std::this_thread::sleep_for(5ms);
      }
      sink.done();
      return true;
    });
  });
  s.srv().Get("/denied", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content(R"({"error":{"message":"bad key"}})", "application/json");
  });

  std::string got;
  int calls = 0;
  auto collect = [&](std::string_view b) {
    got.append(b);
    ++calls;
    return true;
  };
  auto r = Stream(base::Context::Background(), {.url = s.URL("/sse")}, collect);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(got, "data: a\n\ndata: b\n\n");
  EXPECT_EQ(r->body, "");
  EXPECT_GE(calls, 2);  // pieces arrive as they are sent, not all at the end

  got.clear();
  r = Stream(base::Context::Background(), {.url = s.URL("/denied")}, collect);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, R"({"error":{"message":"bad key"}})");
  EXPECT_EQ(got, "");
}

TEST(HttpClient, StreamThatBreaksOffIsAnErrorAfterThePiecesSent) {
  TestServer s;
  s.srv().Get("/sse", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
      sink.write("data: a\n\n", 9);
      return false;  // the connection ends without the closing chunk
    });
  });
  std::string got;
  auto r = Stream(base::Context::Background(), {.url = s.URL("/sse")}, [&](std::string_view b) {
    got.append(b);
    return true;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(got, "data: a\n\n");
}

TEST(HttpClient, ContextEndsAWaitingRequest) {
  struct Case {
    const char* name;
    bool deadline;
    const base::Sentinel& want;
  };
  for (const Case& c : {Case{"cancel", false, base::ErrCanceled},
                        Case{"deadline", true, base::ErrDeadlineExceeded}}) {
    SCOPED_TRACE(c.name);
    TestServer s;
    s.srv().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(s.Hold() ? "late" : "timed out", "text/plain");
    });
    auto [ctx, cancel] = c.deadline ? base::WithTimeout(base::Context::Background(), 200ms)
                                    : base::WithCancel(base::Context::Background());
    std::thread canceller;
    if (!c.deadline) {
      canceller = std::thread([&, cancel = cancel] {
        s.WaitHeld();
        cancel();
      });
    }
    auto r = Do(ctx, {.url = s.URL("/slow")});
    s.Release();  // only now: an uncancelled call would have waited for this
    if (canceller.joinable()) canceller.join();
    cancel();
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), c.want)) << r.error().message();
    EXPECT_EQ(r.error().message(), "GET " + s.URL("/slow") + ": " + c.want.message());
  }
}

TEST(HttpClient, StreamReaderCanStopAndBodiesAreBounded) {
  TestServer s;
  s.srv().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100000, 'x'), "text/plain");
  });
  auto r = Stream(base::Context::Background(), {.url = s.URL("/big")},
                  [](std::string_view) { return false; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrStopped));

  r = Do(base::Context::Background(), {.url = s.URL("/big"), .maxBody = 1000});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrTooLarge));
}

TEST(HttpClient, RefusesBadRequestsAndHidesCredentialsInErrors) {
  TestServer s;
  std::atomic<int> hits{0};
  s.srv().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("ok", "text/plain");
  });
  const std::string base = s.URL("/");
  struct Case {
    Request req;
    std::string want;
  };
  const Case cases[] = {
      {{.url = base, .headers = {{"authorization", "Bearer k\r\nx-injected: yes"}}},
       "GET " + base + ": invalid header \"authorization\""},
      {{.url = base, .headers = {{"x\nbad", "v"}}}, "GET " + base + ": invalid header \"x\\nbad\""},
      {{.method = "GE T", .url = base}, "GE T " + base + ": invalid method"},
      {{.url = "file:///etc/passwd"},
       "GET file:///etc/passwd: only http and https URLs are allowed"},
  };
  for (const auto& c : cases) {
    auto r = Do(base::Context::Background(), c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(hits, 0);

  // Nothing listens on port 1: the error names the URL without its password.
  auto r = Do(base::Context::Background(), {.url = "http://user:secret@127.0.0.1:1/x"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("GET http://***@127.0.0.1:1/x: "))
      << r.error().message();
  EXPECT_EQ(r.error().message().find("secret"), std::string::npos);
}

// libcurl is loaded on the first request: TLS must still be spoken, and an
// untrusted certificate refused before anything is sent.
TEST(HttpClient, HttpsHandshakesAndRefusesAnUntrustedCertificate) {
  char tmpl[] = "/tmp/kelo-http-tls-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  ASSERT_EQ(std::system(("timeout 30 openssl req -x509 -newkey rsa:2048 -nodes -days 1 "
                         "-subj /CN=127.0.0.1 -keyout " +
                         key + " -out " + cert + " >/dev/null 2>&1")
                            .c_str()),
            0);
  httplib::SSLServer srv(cert.c_str(), key.c_str());
  ASSERT_TRUE(srv.is_valid());
  std::atomic<int> hits{0};
  srv.Post("/", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("ok", "text/plain");
  });
  const int port = srv.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { srv.listen_after_bind(); });

  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  auto r = Do(base::Context::Background(),
              {.method = "POST", .url = url, .body = "secret", .timeout = 10s});
  srv.stop();
  serving.join();
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("POST " + url + ": ")) << r.error().message();
  EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
  EXPECT_EQ(hits, 0);
}

}  // namespace
}  // namespace http
